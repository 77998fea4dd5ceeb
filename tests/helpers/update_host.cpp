// A host application for the self-update's end-to-end test, through the public ABI only:
//   update_host LIBRARY CONFIG_DIR TRACE_FILE STEP...
// loads LIBRARY, creates an account object, initialises it with CONFIG_DIR (the trace at level
// 4 into TRACE_FILE), then runs the steps in order, pumping messages:
//   wait-replaced        until the file at LIBRARY is no longer the one loaded (30 s at most)
//   wait-trace TEXT      until TRACE_FILE holds TEXT (30 s at most)
//   login USER           a password login ($KYACCOUNT_PASSWORD); prints "login CODE"
//   loaded-version       prints "loaded VERSION", the version marker of the code in memory
// Exit status 0 when every step succeeded, 1 otherwise.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "kyaccount/KyAccount.h"

namespace {

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using PumpFn = int (*)(std::uint32_t);
using AllocFn = BSTR (*)(const OLECHAR*);
using FreeFn = void (*)(BSTR);
using SetTraceFileFn = int (*)(const char*);
using SetTraceLevelFn = void (*)(int);

// These pointers stay null until main fills them from the loaded library with dlsym, so no Text
// may be built and PumpUntil may not run before that. The library opened at run time then supplies
// both the allocator and the matching free.
AllocFn g_alloc;
FreeFn g_free;
PumpFn g_pump;

// Owns one BSTR for as long as the object lives. Used as a temporary argument, it frees the string
// only when the full expression ends, so the string stays valid throughout the call it is passed
// to.
struct Text {
    explicit Text(const std::string& s) {
        // Each byte becomes one UTF-16 unit with no decoding: "1.0.0" gives five units.
        std::u16string w(s.begin(), s.end());  // ASCII arguments
        b = g_alloc(reinterpret_cast<const OLECHAR*>(w.c_str()));
    }
    ~Text() { g_free(b); }
    operator BSTR() const { return b; }
    BSTR b;
};

// Receives the account object's events and keeps just the login outcome, which the login step
// polls through PumpUntil. The other events are accepted and dropped.
class Sink final : public IKyUserEvents {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IKyUserEvents) {
            *ppv = static_cast<IKyUserEvents*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The sink lives on main's stack, so the counts are constants and no Release may ever delete
    // it.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT OnRequestError(LONG code) override {
        // The offset tells a failed request from a login answer in the printed line: request error
        // 7 shows as "login 100007", login result 7 as "login 7".
        loginCode = 100000 + code;
        return S_OK;
    }
    HRESULT OnLoginResult(LONG code, BSTR, BSTR, BOOL) override {
        loginCode = code;
        return S_OK;
    }
    HRESULT OnUserInfoResult(LONG, BSTR, BSTR, BOOL) override { return S_OK; }
    HRESULT OnLogoutResult(LONG, BSTR, BSTR, BOOL) override { return S_OK; }
    HRESULT OnVerifyCodePicture(BOOL, BSTR) override { return S_OK; }
    HRESULT OnKickOut() override { return S_OK; }
    HRESULT OnChannelOffline() override { return S_OK; }
    HRESULT OnSessionTimeout() override { return S_OK; }
    HRESULT OnChannelMessage(BSTR, BSTR) override { return S_OK; }
    HRESULT OnReserved(LONG) override { return S_OK; }

    // -1 means no outcome yet.
    long loginCode = -1;
};

// Tests the condition before the deadline, so one that already holds returns without pumping, and
// one that becomes true during the last pump still counts.
bool PumpUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_pump(50);
    }
    return true;
}

// A file that cannot be opened reads as empty, so waiting for a trace that does not exist yet
// simply goes on.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The version marker in the memory the library's file is mapped to.
std::string LoadedVersion(void* anySymbol) {
    Dl_info info{};
    if (!dladdr(anySymbol, &info) || !info.dli_fname) return "";
    char real[4096];
    // The maps list shows resolved paths, while the library may have been loaded through a
    // symbolic link or a relative path.
    const std::string path = realpath(info.dli_fname, real) ? real : info.dli_fname;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    static const char kMarker[] = "KYACCOUNT_FILE_VERSION=";
    while (std::getline(maps, line)) {
        unsigned long begin = 0, end = 0;
        char perms[8] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %7s", &begin, &end, perms) != 3 || perms[0] != 'r') continue;
        // The path stands at the end of a maps line. The length test comes first because the
        // subtraction would wrap around on a shorter line.
        if (line.size() < path.size() || line.compare(line.size() - path.size(), path.size(), path) != 0)
            continue;
        // Through /proc/self/mem: a plain read of the image would trip over the address
        // sanitizer's red zones between its globals.
        std::string bytes(end - begin, '\0');
        const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
        // In /proc/self/mem the file offset is the virtual address, so the mapping's start serves
        // as the offset.
        const ssize_t n = mem < 0 ? -1 : pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(begin));
        if (mem >= 0) close(mem);
        if (n <= 0) continue;
        bytes.resize(static_cast<std::size_t>(n));
        // The bare marker can also occur without a version behind it, so the search goes on until
        // a digit follows.
        for (std::size_t at = bytes.find(kMarker); at != std::string::npos; at = bytes.find(kMarker, at + 1)) {
            // sizeof counts the terminating zero: the marker has 23 characters, sizeof gives 24,
            // and the version starts at at + 23.
            const std::size_t v = at + sizeof kMarker - 1;
            // The length is bounded by the bytes read, in case the mapping ends before a
            // terminating zero.
            if (v < bytes.size() && bytes[v] >= '0' && bytes[v] <= '9')
                return std::string(bytes.c_str() + v, strnlen(bytes.c_str() + v, bytes.size() - v));
        }
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 1;
    const std::string library = argv[1], config = argv[2], traceFile = argv[3];
    struct stat loaded{};
    // Taken before the library is loaded and can start an update: wait-replaced compares later
    // inodes with this one.
    if (stat(library.c_str(), &loaded) != 0) return 1;
    // RTLD_LOCAL keeps the library's symbols out of the global scope, so every function is fetched
    // with dlsym below.
    void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "update_host: %s\n", dlerror());
        return 1;
    }
    auto getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(lib, "DllGetClassObject"));
    g_pump = reinterpret_cast<PumpFn>(dlsym(lib, "KyAccount_PumpMessages"));
    g_alloc = reinterpret_cast<AllocFn>(dlsym(lib, "SysAllocString"));
    g_free = reinterpret_cast<FreeFn>(dlsym(lib, "SysFreeString"));
    auto setTraceFile = reinterpret_cast<SetTraceFileFn>(dlsym(lib, "KyAccount_SetTraceFile"));
    auto setTraceLevel = reinterpret_cast<SetTraceLevelFn>(dlsym(lib, "KyAccount_SetTraceLevel"));
    if (!getClassObject || !g_pump || !g_alloc || !g_free || !setTraceFile || !setTraceLevel) return 1;
    // Tracing starts before the object exists, so its creation and Init are already covered.
    setTraceFile(traceFile.c_str());
    setTraceLevel(4);

    IClassFactory* factory = nullptr;
    IKyUser* user = nullptr;
    if (getClassObject(CLSID_KyUser, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK ||
        factory->CreateInstance(nullptr, IID_IKyUser, reinterpret_cast<void**>(&user)) != S_OK)
        return 1;
    factory->Release();
    Sink sink;
    IConnectionPointContainer* container = nullptr;
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
    user->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    container->FindConnectionPoint(IID_IKyUserEvents, &point);
    container->Release();
    // Connected before Init, so that events raised from then on have a receiver.
    point->Advise(&sink, &cookie);
    if (user->Init(1, Text("1.0.0"), Text("com.example.update-host"), Text("update-host-sign-key"), 2,
                   Text(config)) != S_OK)
        return 1;

    int status = 0;
    // The first failing step ends the run. Steps with an operand advance i themselves.
    for (int i = 4; i < argc && status == 0; ++i) {
        const std::string step = argv[i];
        if (step == "wait-replaced") {
            if (!PumpUntil([&] {
                    struct stat now{};
                    // A file renamed into place brings a new inode, while rewriting the old one
                    // would keep it. A failed stat, as when the path is briefly absent, counts as
                    // not yet replaced.
                    return stat(library.c_str(), &now) == 0 && now.st_ino != loaded.st_ino;
                })) {
                std::printf("not replaced\n");
                status = 1;
            } else {
                std::printf("replaced\n");
            }
        } else if (step == "wait-trace" && i + 1 < argc) {
            const std::string text = argv[++i];
            // Searches the whole trace each time, so text written before this step began also
            // satisfies it.
            if (!PumpUntil([&] { return ReadAll(traceFile).find(text) != std::string::npos; })) {
                std::printf("no trace line \"%s\"\n", text.c_str());
                status = 1;
            }
        } else if (step == "login" && i + 1 < argc) {
            const char* password = std::getenv("KYACCOUNT_PASSWORD");
            // Cleared before the call, or the result of an earlier login step would end the wait
            // at once.
            sink.loginCode = -1;
            // A refused Login skips the wait.
            if (user->Login(Text(argv[++i]), Text(password ? password : ""), Text(""), 0, 0) != S_OK ||
                !PumpUntil([&] { return sink.loginCode != -1; }))
                status = 1;
            // Printed on failure too: "login -1" means that no outcome arrived.
            std::printf("login %ld\n", sink.loginCode);
            if (sink.loginCode != 0) status = 1;
        } else if (step == "loaded-version") {
            // Any address inside the library would do; this one only identifies which mapped file
            // to search.
            std::printf("loaded %s\n", LoadedVersion(reinterpret_cast<void*>(getClassObject)).c_str());
        } else {
            // Reached by an unknown step and also by a known one whose operand is missing.
            status = 1;
        }
        // Output to a pipe is fully buffered, so without this a parent process would not see a
        // step's result while the next one runs.
        std::fflush(stdout);
    }
    // Disconnects the sink while it still exists; it is destroyed when main returns.
    point->Unadvise(cookie);
    point->Release();
    user->Release();
    return status;
}
