// Login, user information and logout over and over in one process, through the public ABI,
// against a running sandbox (KYACCOUNT_ENDPOINTS names it). Samples the process's resident
// memory, threads, descriptors and live commands, and fails when any of them keeps growing.
//
//   ky_soak_driver CONFIG_DIR CYCLES
//
// Exit status: 0 flat, 1 growth, 2 a cycle failed, 3 usage or set-up.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kyaccount/KyAccount.h"
#include "protocol/KyUserCmdBase.h"
#include "support/account_fakes.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KY_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KY_SOAK_SANITIZED 1
#endif
#endif

namespace {

struct Sample {
    long rssKiB = 0;
    long threads = 0;
    long fds = 0;
    std::size_t commands = 0;
};

long StatusField(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == name) {
            in >> value;
            return value;
        }
        in.ignore(1 << 16, '\n');
    }
    return -1;
}

long OpenDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    long n = 0;
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n - 1;  // the folder's own descriptor
}

Sample Take() {
    return {StatusField("VmRSS:"), StatusField("Threads:"), OpenDescriptors(),
            ky::CKyUserCmdBase::LiveCountForTesting()};
}

bool PumpUntil(const std::function<bool()>& done, int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (done()) return true;
        KyAccount_PumpMessages(10);
    }
    return done();
}

// Lets transfer workers and queued removals finish, so a sample sees the resting state.
Sample Settled(const Sample& rest) {
    Sample s = Take();
    PumpUntil([&] {
        s = Take();
        return s.threads <= rest.threads && s.fds <= rest.fds && s.commands == 0;
    }, 3000);
    return s;
}

struct Bstr {
    explicit Bstr(const char16_t* text) : b(SysAllocString(text)) {}
    ~Bstr() { SysFreeString(b); }
    BSTR b;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::atoi(argv[2]) < 4) {
        std::fprintf(stderr, "usage: ky_soak_driver CONFIG_DIR CYCLES (at least 4)\n");
        return 3;
    }
    std::string config = argv[1];
    if (config.back() != '/') config += '/';
    const int cycles = std::atoi(argv[2]);

    IClassFactory* factory = nullptr;
    IKyUser* user = nullptr;
    IConnectionPointContainer* container = nullptr;
    IConnectionPoint* point = nullptr;
    if (DllGetClassObject(CLSID_KyUser, IID_IClassFactory, reinterpret_cast<void**>(&factory)) ||
        factory->CreateInstance(nullptr, IID_IKyUser, reinterpret_cast<void**>(&user)) ||
        user->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)) ||
        container->FindConnectionPoint(IID_IKyUserEvents, &point)) {
        std::fprintf(stderr, "soak: cannot create the account object\n");
        return 3;
    }
    ky::testing::RecordingUserEvents events;
    DWORD cookie = 0;
    if (point->Advise(&events, &cookie) != S_OK) return 3;

    std::u16string wconfig(config.begin(), config.end());
    if (user->Init(7, Bstr(u"1.0.0").b, Bstr(u"com.example.soak").b, Bstr(u"demo-sign-key").b, 2,
                   Bstr(wconfig.c_str()).b) != S_OK) {
        std::fprintf(stderr, "soak: Init failed\n");
        return 3;
    }

    auto waitFor = [&](const std::string& prefix) {
        return PumpUntil([&] {
            for (const std::string& e : events.events)
                if (e.rfind(prefix, 0) == 0) return true;
            return false;
        }, 20000);
    };
    auto cycle = [&](int i) {
        events.Clear();
        if (user->Login(Bstr(u"demo").b, Bstr(u"demo-password").b, Bstr(u"").b, 0, 0) != S_OK ||
            !waitFor("OnLoginResult(0,") || !waitFor("OnUserInfoResult(0,")) {
            std::fprintf(stderr, "soak: cycle %d: login failed: %s\n", i, events.Joined().c_str());
            return false;
        }
        events.Clear();
        if (user->Logout() != S_OK || !waitFor("OnLogoutResult(")) {
            std::fprintf(stderr, "soak: cycle %d: logout failed: %s\n", i, events.Joined().c_str());
            return false;
        }
        return true;
    };

    // Warm-up: caches, the TLS trust store, the services' threads reach their resting state.
    const int warm = cycles / 4;
    for (int i = 0; i < warm; ++i)
        if (!cycle(i)) return 2;
    Sample rest = Take();
    rest = Settled(rest);
    std::vector<Sample> samples{rest};
    for (int i = warm; i < cycles; ++i) {
        if (!cycle(i)) return 2;
        if ((i + 1 - warm) % ((cycles - warm + 2) / 3) == 0 || i + 1 == cycles)
            samples.push_back(Settled(rest));
    }
    for (std::size_t k = 0; k < samples.size(); ++k)
        std::printf("soak: sample %zu: rss %ld KiB, threads %ld, descriptors %ld, commands %zu\n", k,
                    samples[k].rssKiB, samples[k].threads, samples[k].fds, samples[k].commands);

    point->Unadvise(cookie);
    point->Release();
    container->Release();
    user->Uninit();
    user->Release();
    factory->Release();

    const Sample& first = samples.front();
    const Sample& last = samples.back();
    bool flat = last.threads <= first.threads && last.fds <= first.fds && last.commands == 0;
#ifndef KY_SOAK_SANITIZED
    // Allocator noise after the warm-up is a few pages; a leak of one body per cycle is not.
    const long allowance = 512 + (cycles - warm) / 4;
    flat = flat && last.rssKiB - first.rssKiB <= allowance;
#else
    // AddressSanitizer's quarantine holds freed memory and ThreadSanitizer's shadow grows with
    // every address it sees: resident size says nothing here (LeakSanitizer judges leaks at
    // exit instead).
    std::printf("soak: resident memory not judged under a sanitizer\n");
#endif
    std::printf("soak: %d cycles, %s\n", cycles, flat ? "flat" : "GROWTH");
    return flat ? 0 : 1;
}
