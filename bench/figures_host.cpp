// The process that bench_figures starts for the figures that need a process of their own:
// cold start, first login, exit and idle. It links neither libcurl nor the component: both are
// loaded with dlopen, as a host application would load the component, so their loading is part
// of what is measured.
//
//   figures_host cold|first|exit|idle  <libKyAccount.so> <config folder>
//   figures_host session|keylogin <libKyAccount.so> <config folder> <settle ms>
//   figures_host cold-bare|first-bare|exit-bare <url> <host:port:address> <CA bundle> <body file>
//   figures_host three-bare <https://host:port> <host:port:address> <CA bundle> <body prefix>
//
// session: Init, `settle ms` of pumping (0: none), then Login, the user information and Logout;
// prints the login's and the whole session's milliseconds, from the Login call. keylogin: the
// same wait, then KeyLogin of the name a session saved a key for; prints its milliseconds.
// three-bare: one handle posting <prefix>login.body, getuserinfo.body and logout.body to their
// paths; prints the first POST's and the three's milliseconds.
//
// Prints one line: a figure in milliseconds (cold, first and their bare forms; cold adds its
// parts: dlopen, object and Init, first login), the monotonic
// time in nanoseconds just before the last Release (exit forms: the parent times the rest up to
// the process's end; a second line, written by the last exit handler, holds the time the exit
// handlers were done, so the rest is the process's end itself), or "ready" once logged in (idle:
// then it pumps until killed).
// Endpoints come from KYACCOUNT_ENDPOINTS. Exit status 0 on success.
#include <curl/curl.h>
#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "kyaccount/KyAccount.h"

namespace {

// Monotonic, so a clock adjustment during a run cannot distort a difference. 2 s and 500000000 ns
// give 2500.0.
double NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Kept in integers so no nanosecond is lost to rounding. CLOCK_MONOTONIC is shared by the
// processes of one machine, which lets the parent subtract this value from its own reading.
long long NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Entry points taken from the loaded component. decltype only reads the header's declarations, so
// naming the functions here creates no link dependency.
struct Lib {
    void* handle = nullptr;
    decltype(&DllGetClassObject) getClassObject = nullptr;
    decltype(&KyAccount_PumpMessages) pump = nullptr;
    decltype(&SysAllocString) alloc = nullptr;
    decltype(&SysFreeString) free = nullptr;

    bool Load(const char* path) {
        // RTLD_NOW binds every symbol during dlopen, so that cost falls in the loading figure and
        // not in the first calls.
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!handle) return false;
        getClassObject = reinterpret_cast<decltype(getClassObject)>(dlsym(handle, "DllGetClassObject"));
        pump = reinterpret_cast<decltype(pump)>(dlsym(handle, "KyAccount_PumpMessages"));
        alloc = reinterpret_cast<decltype(alloc)>(dlsym(handle, "SysAllocString"));
        free = reinterpret_cast<decltype(free)>(dlsym(handle, "SysFreeString"));
        return getClassObject && pump && alloc && free;
    }
};

Lib g_lib;

// Owns one string from the component's allocator, so g_lib must be loaded first. Do not copy it:
// both destructors would free the same string. As a temporary argument it lives until the whole
// call expression ends.
struct Bstr {
    explicit Bstr(const char* s) {
        // Each char becomes one UTF-16 unit, so the text has to be ASCII.
        std::u16string w(s, s + std::strlen(s));
        b = g_lib.alloc(reinterpret_cast<const OLECHAR*>(w.c_str()));
    }
    ~Bstr() { g_lib.free(b); }
    operator BSTR() const { return b; }
    BSTR b;
};

class Sink final : public IKyUserEvents {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (std::memcmp(&riid, &IID_IUnknown, sizeof riid) == 0 ||
            std::memcmp(&riid, &IID_IKyUserEvents, sizeof riid) == 0) {
            *ppv = static_cast<IKyUserEvents*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT OnRequestError(LONG) override { ++errors; return S_OK; }
    HRESULT OnLoginResult(LONG code, BSTR, BSTR, BOOL) override {
        loginAt = NowMs();
        ++logins;
        if (code) ++errors;
        return S_OK;
    }
    HRESULT OnUserInfoResult(LONG, BSTR, BSTR, BOOL) override { ++infos; return S_OK; }
    HRESULT OnLogoutResult(LONG, BSTR, BSTR, BOOL) override {
        logoutAt = NowMs();
        ++logouts;
        return S_OK;
    }
    HRESULT OnVerifyCodePicture(BOOL, BSTR) override { return S_OK; }
    HRESULT OnKickOut() override { return S_OK; }
    HRESULT OnChannelOffline() override { return S_OK; }
    HRESULT OnSessionTimeout() override { return S_OK; }
    HRESULT OnChannelMessage(BSTR, BSTR) override { return S_OK; }
    HRESULT OnReserved(LONG) override { return S_OK; }
    int logins = 0, infos = 0, logouts = 0, errors = 0;
    double loginAt = 0, logoutAt = 0;
};

// Tests the condition before the clock, so one that already holds succeeds without pumping. The
// deadline is looked at only between pump calls, so the last call can run past it.
template <typename Done>
bool Pump(Done done, double ms = 20000) {
    const double end = NowMs() + ms;
    while (!done()) {
        if (NowMs() > end) return false;
        g_lib.pump(50);
    }
    return true;
}

int Component(const std::string& mode, const char* lib, const char* config, double settleMs) {
    const double t0 = NowMs();
    if (!g_lib.Load(lib)) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    const double loaded = NowMs();
    IClassFactory* factory = nullptr;
    IKyUser* user = nullptr;
    IConnectionPointContainer* container = nullptr;
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
    Sink sink;
    if (g_lib.getClassObject(CLSID_KyUser, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK)
        return 2;
    factory->CreateInstance(nullptr, IID_IKyUser, reinterpret_cast<void**>(&user));
    factory->Release();
    user->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    container->FindConnectionPoint(IID_IKyUserEvents, &point);
    container->Release();
    point->Advise(&sink, &cookie);
    if (user->Init(7, Bstr("3.1.4"), Bstr("com.example.bench"), Bstr("demo-sign-key"), 2,
                   Bstr(config)) != S_OK)
        return 3;
    if (mode == "session" || mode == "keylogin") {
        if (settleMs > 0) Pump([] { return false; }, settleMs);
        const double s0 = NowMs();
        if (mode == "keylogin") {
            if (user->KeyLogin(Bstr("demo")) != S_OK) return 3;
            if (!Pump([&] { return sink.logins > 0; }) || sink.errors) return 4;
            std::printf("%.3f\n", sink.loginAt - s0);
        } else {
            if (user->Login(Bstr("demo"), Bstr("demo-password"), Bstr(""), 1, 0) != S_OK) return 3;
            if (!Pump([&] { return sink.infos > 0 || sink.errors; }) || sink.errors) return 4;
            user->Logout();
            if (!Pump([&] { return sink.logouts > 0; })) return 4;
            std::printf("%.3f %.3f\n", sink.loginAt - s0, sink.logoutAt - s0);
        }
        std::fflush(stdout);
        point->Unadvise(cookie);
        point->Release();
        user->Release();
        dlclose(g_lib.handle);
        return 0;
    }
    const double t1 = NowMs();
    if (user->Login(Bstr("demo"), Bstr("demo-password"), Bstr(""), 1, 0) != S_OK) return 3;
    if (!Pump([&] { return sink.logins > 0; }) || sink.errors) return 4;
    // The total, then its parts: dlopen, object and Init, first login.
    if (mode == "cold")
        std::printf("%.3f %.3f %.3f %.3f\n", sink.loginAt - t0, loaded - t0, t1 - loaded,
                    sink.loginAt - t1);
    if (mode == "first") std::printf("%.3f\n", sink.loginAt - t1);
    if (!Pump([&] { return sink.infos > 0 || sink.errors; }) || sink.errors) return 4;
    if (mode == "idle") {
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;) g_lib.pump(3600 * 1000);
    }
    if (mode == "exit") {
        user->Logout();
        if (!Pump([&] { return sink.logouts > 0; })) return 4;
        // The figure is the teardown's: the login key's durable write (an fsync or two, which a
        // loaded disk may take milliseconds for) and the statistics are let finish first.
        Pump([] { return false; }, 200);
    }
    point->Unadvise(cookie);
    point->Release();
    if (mode == "exit") {
        std::printf("%lld\n", NowNs());
        std::fflush(stdout);
    }
    user->Release();
    dlclose(g_lib.handle);
    return 0;
}

// Claims the whole block, since libcurl aborts a transfer when fewer bytes are reported. Without a
// callback the body would go to stdout and mix with the figure.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// libcurl loaded at run time, as a host application loads a library it does not link.
struct Curl {
    void* handle = nullptr;  // dlclose'd by the caller, whose exit that is part of
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;

    bool Load() {
        void* h = handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!h) return false;
        Sym(h, "curl_global_init", global_init);
        Sym(h, "curl_easy_init", easy_init);
        Sym(h, "curl_easy_setopt", easy_setopt);
        Sym(h, "curl_easy_perform", easy_perform);
        Sym(h, "curl_easy_getinfo", easy_getinfo);
        Sym(h, "curl_easy_cleanup", easy_cleanup);
        Sym(h, "curl_slist_append", slist_append);
        Sym(h, "curl_slist_free_all", slist_free_all);
        return true;
    }

private:
    template <class F>
    static void Sym(void* h, const char* name, F& f) {
        f = reinterpret_cast<F>(dlsym(h, name));
    }
};

// The options every bare POST of the figures uses: verified TLS against `ca`, the pinned
// address, the JSON content type, the answer discarded.
void SetUpPost(const Curl& c, CURL* h, const char* ca, curl_slist* headers, curl_slist* pins) {
    c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
    c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    c.easy_setopt(h, CURLOPT_CAINFO, ca);
    c.easy_setopt(h, CURLOPT_CAPATH, nullptr);
    c.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    c.easy_setopt(h, CURLOPT_RESOLVE, pins);
}

int Bare(const std::string& mode, const char* url, const char* pin, const char* ca,
         const char* bodyFile) {
    const double t0 = NowMs();
    const std::string body = ReadAll(bodyFile);
    Curl c;
    if (!c.Load()) return 2;
    c.global_init(CURL_GLOBAL_ALL);
    const double t1 = NowMs();
    CURL* h = c.easy_init();
    curl_slist* headers = c.slist_append(nullptr, "Content-Type:application/json;charset=UTF-8");
    curl_slist* pins = c.slist_append(nullptr, pin);
    c.easy_setopt(h, CURLOPT_URL, url);
    SetUpPost(c, h, ca, headers, pins);
    c.easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    const CURLcode rc = c.easy_perform(h);
    long status = 0;
    c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    c.easy_cleanup(h);
    c.slist_free_all(headers);
    c.slist_free_all(pins);
    const double t2 = NowMs();
    if (rc != CURLE_OK || status != 200) return 4;
    // The total, then its parts: dlopen and global set-up, the POST.
    if (mode == "cold-bare") std::printf("%.3f %.3f %.3f\n", t2 - t0, t1 - t0, t2 - t1);
    if (mode == "first-bare") std::printf("%.3f\n", t2 - t1);
    if (mode == "exit-bare") {
        std::printf("%lld\n", NowNs());
        std::fflush(stdout);
    }
    dlclose(c.handle);
    return 0;
}

// A bare process doing a session's three POSTs on one handle, libcurl loaded as in Bare.
int ThreeBare(const char* base, const char* pin, const char* ca, const char* prefix) {
    Curl c;
    if (!c.Load()) return 2;
    c.global_init(CURL_GLOBAL_ALL);
    const char* paths[] = {"login", "getuserinfo", "logout"};
    std::string bodies[3];
    for (int i = 0; i < 3; ++i) bodies[i] = ReadAll(std::string(prefix) + paths[i] + ".body");
    CURL* h = c.easy_init();
    curl_slist* headers = c.slist_append(nullptr, "Content-Type:application/json;charset=UTF-8");
    curl_slist* pins = c.slist_append(nullptr, pin);
    SetUpPost(c, h, ca, headers, pins);
    const double t0 = NowMs();
    double first = 0;
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
        const std::string url = std::string(base) + "/" + paths[i];
        c.easy_setopt(h, CURLOPT_URL, url.c_str());
        c.easy_setopt(h, CURLOPT_POSTFIELDS, bodies[i].data());
        c.easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodies[i].size()));
        long status = 0;
        ok = c.easy_perform(h) == CURLE_OK &&
             c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
        if (i == 0) first = NowMs() - t0;
    }
    const double all = NowMs() - t0;
    c.easy_cleanup(h);
    c.slist_free_all(headers);
    c.slist_free_all(pins);
    if (!ok) return 4;
    std::printf("%.3f %.3f\n", first, all);
    std::fflush(stdout);
    dlclose(c.handle);
    return 0;
}

}  // namespace

// Registered before anything is loaded, so it runs after every other exit handler (the
// libraries' static objects and OpenSSL's clean-up among them).
void AtLastExitHandler() {
    std::printf("%lld\n", NowNs());
    std::fflush(stdout);
}

int main(int argc, char** argv) {
    if (argc < 4) return 1;
    const std::string mode = argv[1];
    if (mode == "exit" || mode == "exit-bare") std::atexit(AtLastExitHandler);
    if (mode == "three-bare") return argc == 6 ? ThreeBare(argv[2], argv[3], argv[4], argv[5]) : 1;
    if (mode.size() > 5 && mode.compare(mode.size() - 5, 5, "-bare") == 0)
        return argc == 6 ? Bare(mode, argv[2], argv[3], argv[4], argv[5]) : 1;
    return Component(mode, argv[2], argv[3], argc > 4 ? std::atof(argv[4]) : 0);
}
