// kyaccount: drives the account component from the command line through its public ABI.
//
//   kyaccount [options] STEP [ARG...] [STEP [ARG...]...]
//
// Steps run in order in one process, each waiting for the events it causes. The whole command
// line is checked before the library is loaded, so a mistake never leaves half a session behind.
// Secrets come from the environment or from a prompt that does not echo, and are never printed.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kyaccount/KyAccount.h"
// Only the wrapper's text conversions: the library is loaded at run time, never linked.
#include "kyaccount/kyaccount.hpp"
#include "kyaccount_args.h"

namespace {

using namespace kycli;

// Exit statuses.
enum Status {
    // These values are the process's exit status, so scripts may depend on the numbers. Run
    // returns the status of the step that stopped it.
    kOk = 0,
    // Covers more than a bad command line: also a secret that was not given, and a configuration
    // folder, trace file or jump key file that cannot be written.
    kUsage = 1,
    kLibrary = 2,     // the library or the object could not be loaded or created
    kRefused = 3,     // the account object refused a call, or there is nothing to act on
    // The service did answer, but with a code other than 0.
    kServiceError = 4,
    kRequestError = 5,  // HTTP or transport failure
    kTimedOut = 6,
    // The awaited event did not come within the time allowed for the step.
    kKickedOut = 7,      // watch: the service kicked the user out
    kSessionTimedOut = 8,  // watch: the service ended the session
    kChannelLost = 9,    // watch: the message channel gave up
    // 128 + the signal number after SIGINT (130) or SIGTERM (143).
};

// ---- Signals --------------------------------------------------------------------------------

// SIGINT and SIGTERM end the run between two pumps (the session is logged out first); a second
// signal ends it at once. The terminal is restored either way.
volatile sig_atomic_t g_signal = 0;
// Not negative only while Secret has a prompt open; -1 tells RestoreTerminal that there is nothing
// to restore.
volatile sig_atomic_t g_ttyFd = -1;  // a terminal whose echo is off, with its saved modes
// Has to be filled before g_ttyFd is set, because the signal handler trusts it from that moment
// on.
termios g_ttySaved{};

// Called from the signal handler as well as from Secret, so it may do no more than a handler is
// allowed to; POSIX lists tcsetattr among those calls. It leaves g_ttyFd alone, and running it
// twice just sets the same modes again.
void RestoreTerminal() {
    if (g_ttyFd >= 0) tcsetattr(g_ttyFd, TCSAFLUSH, &g_ttySaved);
}

// The first signal is just noted, and the pump loop or a prompt acts on it. If one is already
// noted, the process ends here with 128 plus the number, for example 130 for SIGINT (2). The
// terminal comes first because _exit runs no cleanup.
extern "C" void OnSignal(int sig) {
    RestoreTerminal();
    if (g_signal != 0) _exit(128 + sig);
    g_signal = sig;
}

void InstallSignalHandlers() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a prompt's read returns at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Thrown by the pump loop when a signal arrived; caught by the step runner.
struct Interrupted {};

// ---- The library's exports ------------------------------------------------------------------

struct Library {
    // Stays open until the process ends: nothing here closes it, so the pointers below remain
    // valid once they are resolved.
    void* handle = nullptr;
    // These pointers are null until Load has run. main returns when Load fails, so the code after
    // it may call them without a check.
    HRESULT (*DllGetClassObject)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT (*DllCanUnloadNow)() = nullptr;
    int (*PumpMessages)(uint32_t) = nullptr;
    void (*SetTraceLevel)(int) = nullptr;
    int (*SetTraceFile)(const char*) = nullptr;
    BSTR (*SysAllocString)(const OLECHAR*) = nullptr;
    void (*SysFreeString)(BSTR) = nullptr;
    unsigned int (*SysStringLen)(BSTR) = nullptr;
    const char* (*DescribeError)(int32_t) = nullptr;
    int (*GetEndpointsStatus)(char*, uint32_t) = nullptr;

    // F is deduced from the member passed in, so the symbol is cast to exactly that member's type.
    // Nothing compares it with the library's real signature: a wrong declaration above would show
    // up only when the function is called.
    template <class F>
    bool Sym(F& fn, const char* name) {
        fn = reinterpret_cast<F>(dlsym(handle, name));
        if (!fn) std::fprintf(stderr, "kyaccount: %s is missing from the library\n", name);
        return fn != nullptr;
    }

    bool Load(const std::string& path) {
        // RTLD_NOW makes an unresolved function fail here, before a session exists, and not in the
        // middle of one. RTLD_LOCAL keeps the library's symbols from being used to resolve those
        // of other libraries.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::fprintf(stderr, "kyaccount: cannot load %s: %s\n", path.c_str(), dlerror());
            return false;
        }
        // The chain stops at the first missing symbol, so a wrong library gives one message and
        // not a list.
        return Sym(DllGetClassObject, "DllGetClassObject") &&
               Sym(DllCanUnloadNow, "DllCanUnloadNow") &&
               Sym(PumpMessages, "KyAccount_PumpMessages") &&
               Sym(SetTraceLevel, "KyAccount_SetTraceLevel") &&
               Sym(SetTraceFile, "KyAccount_SetTraceFile") &&
               Sym(SysAllocString, "SysAllocString") && Sym(SysFreeString, "SysFreeString") &&
               Sym(SysStringLen, "SysStringLen") &&
               Sym(DescribeError, "KyAccount_DescribeError") &&
               Sym(GetEndpointsStatus, "KyAccount_GetEndpointsStatus");
    }

    // The endpoints line of the library, and whether the endpoints file was used as named.
    std::string Endpoints(int* status = nullptr) {
        char text[1024];
        const int s = GetEndpointsStatus(text, sizeof text);
        // The status matters just to main, which warns when it is negative; callers that want the
        // text alone pass nothing.
        if (status) *status = s;
        return text;
    }
};

// Shared by the string helpers, the sink and the session. It must be loaded before the first Bstr
// is built; Secret does not use it and can therefore run earlier.
Library g_lib;

// A BSTR argument that lives for one call.
class Bstr {
public:
    // The string comes from the loaded library's own allocator, which is also the one that frees
    // it. SysAllocString reads up to the terminator, so text after an embedded NUL would be
    // dropped.
    explicit Bstr(const std::string& utf8) {
        const std::u16string w = kyaccount::Utf16(utf8);
        m_b = g_lib.SysAllocString(w.c_str());
    }
    ~Bstr() { g_lib.SysFreeString(m_b); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    // Lends the pointer without giving it away. A temporary Bstr in an argument list lives until
    // the full expression ends, so the string is valid during the call it is passed to.
    operator BSTR() const { return m_b; }

private:
    BSTR m_b;
};

// Borrows the string and does not free it, which suits event arguments; TakeBstr is the one for
// strings this program owns. A null BSTR is a valid empty string, and the stored length keeps
// embedded NULs.
std::string FromBstr(BSTR b) {
    return b ? kyaccount::Utf8(b, g_lib.SysStringLen(b)) : std::string();
}

// An error address with its web verification code (a token) left out.
std::string MaskedUrl(std::string url) {
    // The separator is part of the search, so a parameter whose name merely ends in "code" is left
    // alone. In "/p?code=abc&x=1" the text "abc" is replaced and "&x=1" stays.
    for (const char* name : {"?code=", "&code="}) {
        const std::size_t at = url.find(name);
        if (at == std::string::npos) continue;
        const std::size_t from = at + std::strlen(name);
        // Without a further parameter the code runs to the end of the address, and the replacement
        // then covers the whole rest.
        const std::size_t to = url.find('&', from);
        url.replace(from, (to == std::string::npos ? url.size() : to) - from, "<code>");
    }
    return url;
}

// Reads an out BSTR and frees it.
std::string TakeBstr(BSTR b) {
    // The text has to be copied out before the string is freed.
    std::string s = FromBstr(b);
    if (b) g_lib.SysFreeString(b);
    return s;
}

// ---- Events ---------------------------------------------------------------------------------

struct Events {
    // Written by EventSink and read by Session. The counters only grow: a waiting step notes a
    // value first and then waits for a larger one, so events of earlier steps are not taken for
    // its own.
    int loginResults = 0, userInfoResults = 0, logoutResults = 0, requestErrors = 0;
    // Goes up with each of the three ways a session can end, so a watch can wait on one number and
    // look at the separate counters afterwards.
    int sessionEnds = 0;
    int kickOuts = 0, sessionTimeouts = 0, channelOffline = 0, channelMessages = 0;
    // Shared by request errors and by login, user information and logout answers. It belongs to
    // whichever came last, so it has to be read right after the wait for that event.
    LONG lastCode = 0;
    bool verifyCodeAsked = false;  // the last login answer asks for a verification code
    int pictures = 0;              // OnVerifyCodePicture events
    // This and picturePath describe the latest picture event and mean nothing while the pictures
    // counter is 0.
    bool pictureOk = false;
    std::string picturePath;
};

// The application sees no verify type, only the answer's text.
bool MentionsVerifyCode(std::string text) {
    // The cast matters because tolower is undefined for negative values, which the bytes of
    // non-ASCII UTF-8 text can be. "Enter the Verification Code" becomes lower case and matches
    // the first phrase; a text in another language does not match, which costs the user no more
    // than a hint.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text.find("verification code") != std::string::npos ||
           text.find("verify code") != std::string::npos || text.find("captcha") != std::string::npos;
}

// Receives the account object's events, prints them and records the outcome in Events, where the
// waiting step in Session finds it. Most handlers leave decisions to the session and answer S_OK.
class EventSink final : public IKyUserEvents {
public:
    explicit EventSink(Events& events) : m_events(events) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IKyUserEvents) {
            *ppv = static_cast<IKyUserEvents*>(this);
            // COM rule: an interface pointer handed out carries a reference that the receiver
            // releases later.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { return --m_refs; }  // lives on main's stack

    HRESULT OnRequestError(LONG code) override {
        std::printf("event OnRequestError: code=%d (%s)\n", code, g_lib.DescribeError(code));
        ++m_events.requestErrors;
        m_events.lastCode = code;
        return S_OK;
    }
    HRESULT OnLoginResult(LONG code, BSTR desc, BSTR url, BOOL retry) override {
        // The strings stay the caller's, as with any COM in-parameter, so the handlers read them
        // with FromBstr and never free them.
        Print("OnLoginResult", code, desc, url, retry);
        ++m_events.loginResults;
        // Set anew by each login answer: a success clears it even if its text happens to mention a
        // code.
        m_events.verifyCodeAsked = code != 0 && MentionsVerifyCode(FromBstr(desc));
        m_events.lastCode = code;
        return S_OK;
    }
    HRESULT OnUserInfoResult(LONG code, BSTR desc, BSTR url, BOOL retry) override {
        Print("OnUserInfoResult", code, desc, url, retry);
        ++m_events.userInfoResults;
        m_events.lastCode = code;
        return S_OK;
    }
    HRESULT OnLogoutResult(LONG code, BSTR desc, BSTR url, BOOL retry) override {
        Print("OnLogoutResult", code, desc, url, retry);
        ++m_events.logoutResults;
        m_events.lastCode = code;
        return S_OK;
    }
    HRESULT OnVerifyCodePicture(BOOL ok, BSTR path) override {
        std::printf("event OnVerifyCodePicture: success=%d path=\"%s\"\n", ok,
                    FromBstr(path).c_str());
        ++m_events.pictures;
        m_events.pictureOk = ok != 0;
        // Copied, because the string is the caller's and the captcha step reads the path after
        // this call has returned.
        m_events.picturePath = FromBstr(path);
        return S_OK;
    }
    HRESULT OnKickOut() override {
        std::printf("event OnKickOut\n");
        // Flushed at once, so that a program reading the output through a pipe sees the event
        // during a long watch and not at the end.
        std::fflush(stdout);
        // Counted twice on purpose: here to end the wait of a watch, and below to tell which exit
        // status it gets.
        ++m_events.sessionEnds;
        ++m_events.kickOuts;
        return S_OK;
    }
    HRESULT OnChannelOffline() override {
        std::printf("event OnChannelOffline\n");
        std::fflush(stdout);
        ++m_events.sessionEnds;
        ++m_events.channelOffline;
        return S_OK;
    }
    HRESULT OnSessionTimeout() override {
        std::printf("event OnSessionTimeout\n");
        std::fflush(stdout);
        ++m_events.sessionEnds;
        ++m_events.sessionTimeouts;
        return S_OK;
    }
    // The size is that of the text as UTF-8, so a character such as é counts as two bytes.
    HRESULT OnChannelMessage(BSTR type, BSTR message) override {
        // The message is decrypted channel content: only its size is shown.
        std::printf("event OnChannelMessage: type=\"%s\" message=%zu bytes\n",
                    FromBstr(type).c_str(), FromBstr(message).size());
        std::fflush(stdout);
        ++m_events.channelMessages;
        return S_OK;
    }
    // Printed but not counted, so no step waits for it or ends because of it.
    HRESULT OnReserved(LONG value) override {
        std::printf("event OnReserved: %d\n", value);
        return S_OK;
    }

private:
    // Shared by the three answers that carry a code, a text and an address. The address goes
    // through MaskedUrl here, so a new answer event should print through this too.
    static void Print(const char* name, LONG code, BSTR desc, BSTR url, BOOL retry) {
        std::printf("event %s: errorCode=%d errorDesc=\"%s\" errorUrl=\"%s\" retry=%d\n", name,
                    code, FromBstr(desc).c_str(), MaskedUrl(FromBstr(url)).c_str(), retry);
        std::fflush(stdout);
    }

    Events& m_events;
    // Starts at 1 for main's own hold on the object. Reaching 0 has no effect, because the stack
    // and not the count decides when the sink ends.
    std::atomic<ULONG> m_refs{1};
};

// ---- Helpers --------------------------------------------------------------------------------


// A secret from the environment, or typed at the terminal without echo. Empty when neither
// works or a signal ended the prompt.
std::optional<std::string> Secret(const char* envName, const std::string& prompt) {
    // A variable that is set but empty counts as an answer: the result is then an empty secret,
    // not a prompt.
    if (const char* v = std::getenv(envName)) return std::string(v);
    // Opens the controlling terminal directly, so the prompt works even when standard input and
    // output are redirected.
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (!tty) {
        std::fprintf(stderr, "kyaccount: set %s (no terminal to ask on)\n", envName);
        return std::nullopt;
    }
    const int fd = fileno(tty);
    termios old{};
    const bool isTerm = tcgetattr(fd, &old) == 0;
    if (isTerm) {
        termios quiet = old;
        // Just the echo is turned off; the terminal still hands over whole lines, with backspace
        // working as usual.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // The order matters for a signal that arrives between these lines: first the saved modes,
        // then the descriptor that makes the handler use them, and then the change itself.
        g_ttySaved = old;
        g_ttyFd = fd;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::fprintf(tty, "%s", prompt.c_str());
    std::fflush(tty);
    char line[1024];
    std::optional<std::string> value;
    // A signal may have come before the read started, hence the check. One that comes during the
    // read makes fgets fail, because the handlers are installed without SA_RESTART. Either way the
    // value stays unset.
    if (g_signal == 0 && std::fgets(line, sizeof line, tty)) value = std::string(line);
    if (isTerm) {
        RestoreTerminal();
        // Must happen before the file is closed, or a later signal would set modes on a descriptor
        // that is closed or reused.
        g_ttyFd = -1;
    }
    // The Enter key was not echoed, so the cursor is still on the prompt's line.
    std::fprintf(tty, "\n");
    std::fclose(tty);
    // From here on just line-end characters are stripped; trailing spaces stay, as they may belong
    // to the secret.
    if (!value) return std::nullopt;
    while (!value->empty() && (value->back() == '\n' || value->back() == '\r')) value->pop_back();
    return value;
}

std::string ExecutableFolder() {
    char buf[4096];
    // readlink does not terminate what it writes, so the string below is built from the returned
    // length. On failure the current folder stands in.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The environment variable wins over a search. After it come two places relative to this program,
// so the result does not depend on the folder the command is started from.
std::string DefaultLibrary() {
    if (const char* v = std::getenv("KYACCOUNT_LIBRARY")) return v;
    for (const char* relative : {"/../../" KY_CLI_LIBRARY_NAME, "/" KY_CLI_INSTALLED_LIBRARY}) {
        const std::string path = ExecutableFolder() + relative;
        if (access(path.c_str(), R_OK) == 0) return path;
    }
    // Nothing readable was found. Given a name without a slash, dlopen searches the system's
    // library paths itself.
    return KY_CLI_LIBRARY_NAME;
}

// Takes the first that applies: the sandbox's folder, XDG_CONFIG_HOME, HOME, the current folder. A
// variable that is set but empty is treated as not set. The result is never empty, which main
// relies on when it looks at the last character.
std::string DefaultConfigFolder() {
    // Against a sandbox the client's cached server list and login keys belong to that sandbox:
    // its folder (the one holding the endpoints file and its lock) has a configuration folder.
    if (const char* e = std::getenv("KYACCOUNT_ENDPOINTS"); e && *e) {
        std::string dir = e;
        // Keeps everything up to and including the last slash: "/tmp/sb/endpoints" becomes
        // "/tmp/sb/", and a bare file name becomes "", which means the current folder.
        dir.erase(dir.find_last_of('/') == std::string::npos ? 0 : dir.find_last_of('/') + 1);
        // Just the existence of the lock file is tested, not whether it is locked. An endpoints
        // file without one beside it falls through to the user's own folders.
        if (access((dir + "sandbox.lock").c_str(), F_OK) == 0) return dir + "config";
    }
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x) + "/kyaccount";
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config/kyaccount";
    return "./kyaccount-config";
}

// Creates each missing level in turn: for "a/b" the loop makes "a" at position 1 and "a/b" at
// position 3. It starts at 1 so that the leading slash of an absolute path is not taken for an
// empty name. On failure errno is left for the caller's message.
bool MakeFolders(const std::string& path) {
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        const std::string part = path.substr(0, pos);
        // An existing level is fine and keeps its permissions; 0700 applies to new ones.
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// ---- The session ----------------------------------------------------------------------------

class Session {
public:
    // Borrows all three without adding a reference to the user object, so they have to outlive the
    // session.
    Session(const Options& options, IKyUser* user, Events& events)
        : m_opt(options), m_user(user), m_events(events) {}

    // Pumps until `done` or the time-out (false). A signal ends the wait with Interrupted.
    bool PumpUntil(const std::function<bool()>& done, long long seconds) {
        // The steady clock is not affected when the system time is changed during a wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        // The condition is asked first, so an outcome that has already arrived counts even if a
        // signal came or the time ran out in the same turn.
        while (!done()) {
            if (g_signal != 0) throw Interrupted{};
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // Pumps in short slices, because a signal and the deadline are noticed only between
            // two of them.
            g_lib.PumpMessages(50);
        }
        return true;
    }

    // A secret for a step; a signal at the prompt ends the run.
    std::optional<std::string> AskSecret(const char* envName, const std::string& prompt) {
        auto value = Secret(envName, prompt);
        if (g_signal != 0) throw Interrupted{};
        return value;
    }

    // Asks the account object each time and keeps no flag of its own, so the answer is also right
    // after the service has ended the session. A session ID that can be read counts as logged in.
    bool LoggedIn() {
        IKyLoginResult* login = nullptr;
        if (m_user->QueryInterface(IID_IKyLoginResult, reinterpret_cast<void**>(&login)) != S_OK)
            return false;
        BSTR session = nullptr;
        const bool live = login->GetSessionID(&session) == S_OK;
        g_lib.SysFreeString(session);  // a secret: only its presence matters
        login->Release();
        return live;
    }

    // Waits for the outcome of a login call that was accepted: the login answer and, after a
    // success, the user information.
    int AwaitLogin(HRESULT hr, const char* what) {
        // Compared with S_OK and not tested for failure, because S_FALSE is a refusal here
        // although COM counts it as a success.
        if (hr != S_OK) {
            std::printf("%s: refused by the account object (hr=%d)\n", what, hr);
            return kRefused;
        }
        // Noted before the first pump, so that just events caused by this login end the waits
        // below. Request errors are watched too, since a failed request brings no login answer.
        const int logins = m_events.loginResults, errors = m_events.requestErrors;
        const int infos = m_events.userInfoResults;
        if (!PumpUntil([&] { return m_events.loginResults > logins || m_events.requestErrors > errors; },
                       m_opt.timeoutSeconds)) {
            std::printf("%s: no answer within %lld s\n", what, m_opt.timeoutSeconds);
            m_user->ResetLogin();
            return kTimedOut;
        }
        // Has to come before the check of lastCode, which after a request error holds a transport
        // or HTTP code and not the service's answer.
        if (m_events.requestErrors > errors) return RequestFailed(what);
        if (m_events.lastCode != 0) {
            // Tells Run that a login was turned down, as opposed to another service error, so that
            // a following captcha step may still run.
            m_loginFailed = true;
            return kServiceError;
        }
        // The count was noted before the login answer, so user information that arrived in the
        // same pump satisfies this at once.
        if (!PumpUntil([&] { return m_events.userInfoResults > infos || m_events.requestErrors > errors; },
                       m_opt.timeoutSeconds)) {
            std::printf("%s: no user information within %lld s\n", what, m_opt.timeoutSeconds);
            // The login itself succeeded, so unlike the time-out above this one does not reset it.
            return kTimedOut;
        }
        // Printed even when the user information request failed, because the session exists by
        // now.
        PrintIdentity();
        return m_events.requestErrors > errors ? RequestFailed(what) : kOk;
    }

    // Says what a transport or HTTP failure means and where the request went.
    int RequestFailed(const char* what) {
        // Reads lastCode, so it has to be called before another event is pumped.
        std::printf("%s: %s (code %d)\n  %s\n", what, g_lib.DescribeError(m_events.lastCode),
                    m_events.lastCode, g_lib.Endpoints().c_str());
        return kRequestError;
    }

    void PrintIdentity() {
        IKyLoginResult* login = nullptr;
        if (m_user->QueryInterface(IID_IKyLoginResult, reinterpret_cast<void**>(&login)) != S_OK)
            return;
        ULONGLONG id = 0, newNo = 0;
        LONG account = 0;
        BSTR name = nullptr, nick = nullptr, session = nullptr;
        // Without a live session there is no identity to show, and the method then prints nothing.
        if (login->GetSessionID(&session) == S_OK) {
            // The session ID is a secret: only its presence is shown.
            g_lib.SysFreeString(session);
            // The results of these calls are not looked at; the zeros and null strings set above
            // stand in for a value that was not delivered. The two names are owned here and freed
            // by TakeBstr.
            login->GetUserID(&id);
            login->GetUserNewNo(&newNo);
            login->GetAccount(&account);
            login->GetUserName(&name);
            login->GetNickName(&nick);
            std::printf("logged in: userID=%llu userName=\"%s\" userNewNo=%llu nickName=\"%s\" "
                        "account=%d\n",
                        static_cast<unsigned long long>(id), TakeBstr(name).c_str(),
                        static_cast<unsigned long long>(newNo), TakeBstr(nick).c_str(), account);
        }
        login->Release();
    }

    // ---- Step handlers ----

    int StepLogin(const Args& a) {
        const auto password = AskSecret("KYACCOUNT_PASSWORD", "Password for " + a[0] + ": ");
        if (!password) return kUsage;
        // Kept before the outcome is known, because the captcha step needs them precisely when
        // this login fails.
        m_lastLoginUser = a[0];
        m_lastPassword = *password;
        const int status = AwaitLogin(m_user->Login(Bstr(a[0]), Bstr(*password),
                                                    Bstr(m_opt.verifyCode), 1, m_opt.md5 ? 1 : 0),
                                      "login");
        // Just adds advice. The status is passed on unchanged, and it is Run that decides whether
        // the next step may follow.
        if (status == kServiceError && m_events.verifyCodeAsked)
            std::printf("hint: the service wants a verification code: add the captcha step "
                        "after this login (kyaccount login %s captcha ...), see kyaccount --help\n",
                        a[0].c_str());
        return status;
    }

    int StepKeyLogin(const Args& a) {
        // S_FALSE is told apart from other refusals so the user learns that a password login has
        // to come first; other results take the common path through AwaitLogin.
        const HRESULT hr = m_user->KeyLogin(Bstr(a[0]));
        if (hr == S_FALSE) {
            // The object refuses a key login exactly when it holds no key for the name.
            std::printf("key-login: no login key saved for \"%s\" in %s (a password login "
                        "saves one)\n",
                        a[0].c_str(), m_opt.config.c_str());
            return kRefused;
        }
        return AwaitLogin(hr, "key-login");
    }

    int StepSessionLogin(const Args& a) {
        // The user ID may stand on the command line, but the session ID is asked for separately so
        // that it does not appear in the process list.
        const auto session = AskSecret("KYACCOUNT_SESSION_ID", "Session ID: ");
        if (!session) return kUsage;
        return AwaitLogin(m_user->SessionLogin(static_cast<ULONGLONG>(Number(a[0])),
                                               Bstr(*session),
                                               static_cast<DWORD>(m_opt.sessionType),
                                               static_cast<DWORD>(m_opt.originBusiness)),
                          "session-login");
    }

    int StepTokenLogin(const Args& a) {
        const auto token = AskSecret("KYACCOUNT_THIRD_TOKEN", "Token: ");
        if (!token) return kUsage;
        // The signature is optional and is passed as an empty string when not set, whereas a
        // missing token ends the step.
        const char* sig = std::getenv("KYACCOUNT_THIRD_SIG");
        return AwaitLogin(
            m_user->TokenLogin(Bstr(a[0]), Bstr(a[1]), Bstr(*token), Bstr(sig ? sig : "")),
            "token-login");
    }

    int StepUserInfo(const Args& a) {
        if (!LoggedIn()) {
            std::printf("userinfo: not logged in (put a login step first)\n");
            return kRefused;
        }
        std::vector<long long> vasIds;
        for (const std::string& w : a) vasIds.push_back(Number(w));
        // Without arguments the step reports on the service ID from the options; with "1 2" it
        // prints one block for each of the two.
        if (vasIds.empty()) vasIds.push_back(m_opt.vasId);
        PrintIdentity();
        return PrintProfile(vasIds);
    }

    // Fetches the picture the last login answer asked for, shows where it lies, and repeats that
    // password login with the code read from --verify-code or the terminal.
    int StepCaptcha(const Args&) {
        // Filled by StepLogin alone, so after a key, session or token login there is nothing to
        // repeat and the step refuses.
        if (m_lastLoginUser.empty()) {
            std::printf("captcha: put a password login step before it\n");
            return kRefused;
        }
        // Noted before the request, so the picture counts even if its event came before the call
        // returned.
        const int before = m_events.pictures;
        const HRESULT hr = m_user->GetVerifyCodePicture();
        if (hr != S_OK) {
            std::printf("captcha: the service asked for no verification code (hr=%d)\n", hr);
            return kRefused;
        }
        if (!PumpUntil([&] { return m_events.pictures > before; }, m_opt.timeoutSeconds)) {
            std::printf("captcha: no picture within %lld s\n", m_opt.timeoutSeconds);
            return kTimedOut;
        }
        if (!m_events.pictureOk) {
            std::printf("captcha: the verification picture could not be fetched\n  %s\n",
                        g_lib.Endpoints().c_str());
            return kRequestError;
        }
        std::printf("verification picture: %s\n", m_events.picturePath.c_str());
        // A code from the options skips the question, which lets the step run without a person at
        // the terminal.
        std::string code = m_opt.verifyCode;
        if (code.empty()) {
            // Not a secret: the code is read as typed, from the terminal or standard input.
            if (isatty(STDIN_FILENO)) std::printf("Code shown in the picture: ");
            // The prompt has no line end, so without this it could stay in the buffer while the
            // program already waits for input.
            std::fflush(stdout);
            char line[256];
            if (!std::fgets(line, sizeof line, stdin)) {
                // fgets fails for a signal as well as at the end of input; only the first should
                // end in an interrupted run.
                if (g_signal != 0) throw Interrupted{};
                std::printf("captcha: no code was typed\n");
                return kUsage;
            }
            // Trailing spaces are removed here too, unlike for secrets. An empty line leaves an
            // empty code, which is still sent.
            code = line;
            while (!code.empty() && (code.back() == '\n' || code.back() == '\r' || code.back() == ' '))
                code.pop_back();
        }
        // Goes through AwaitLogin like a first login, so a rejected code sets m_loginFailed again
        // and a further captcha step in the plan can follow.
        const int status = AwaitLogin(m_user->Login(Bstr(m_lastLoginUser), Bstr(m_lastPassword),
                                                    Bstr(code), 1, m_opt.md5 ? 1 : 0),
                                      "captcha");
        if (status == kServiceError)
            std::printf("hint: the code was not accepted; another captcha step fetches a new "
                        "picture\n");
        return status;
    }

    int StepLogout(const Args&) { return Logout(); }

    int StepWait(const Args& a) {
        // The condition is never true, so running into the time limit is the normal end and the
        // result is ignored. Events that arrive meanwhile are printed by the sink.
        PumpUntil([] { return false; }, Number(a[0]));
        return kOk;
    }

    // The key is a token: it goes to a file readable by the user only, never to the output.
    int StepJumpKey(const Args& a) {
        const long long param = a.empty() ? 0 : Number(a[0]);
        BSTR key = nullptr;
        const HRESULT hr = m_user->GetJumpKeyNew(static_cast<DWORD>(param), &key);
        if (hr != S_OK) {
            std::printf("jumpkey: refused by the account object (hr=%d): not logged in\n", hr);
            return kRefused;
        }
        const std::string text = TakeBstr(key);
        const std::string base = JumpBase();
        const std::string url = base.empty() ? std::string() : base + "?jk=" + text;
        // Plain joining works because main made sure that the folder ends in a slash.
        const std::string file = m_opt.config + "jumpkey";
        // The mode given here applies only when the file is created. An existing file keeps its
        // old mode, which is why fchmod follows before the key is written.
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // One line holds the key and, when the jump page is known, a second holds the complete
        // address.
        const std::string content = "jumpkey " + text + "\n" + (url.empty() ? "" : "jumpurl " + url + "\n");
        const bool saved = fd >= 0 && fchmod(fd, 0600) == 0 &&
                           write(fd, content.data(), content.size()) ==
                               static_cast<ssize_t>(content.size());
        if (fd >= 0) close(fd);
        if (!saved) {
            std::printf("jumpkey: cannot write %s: %s\n", file.c_str(), std::strerror(errno));
            return kUsage;
        }
        // Shows the part up to the last dot and just the length of the rest: "12.abcd" prints
        // "12." and 4 digits. Without a dot, rfind gives npos, and the unsigned sums below wrap
        // round to an empty prefix and the full length, so nothing of the key is shown.
        const std::size_t dot = text.rfind('.');
        std::printf("jump key: %s<%zu hex digits> (argument %lld), saved in %s\n",
                    text.substr(0, dot + 1).c_str(), text.size() - dot - 1, param, file.c_str());
        if (!url.empty())
            std::printf("jump address: %s?jk=<the key> (in the same file, as jumpurl)\n",
                        base.c_str());
        return kOk;
    }

    // Prints the channel's events until the session ends or the time runs out.
    int StepWatch(const Args& a) {
        if (!LoggedIn()) {
            std::printf("watch: not logged in (put a login step first)\n");
            return kRefused;
        }
        const long long seconds = a.empty() ? 600 : Number(a[0]);
        // Noted now, so that just a session end from here on finishes the watch.
        const int ends = m_events.sessionEnds;
        std::printf("watching the message channel for %lld s\n", seconds);
        std::fflush(stdout);
        // The channel itself polls every 300 s; an urgent post makes it ask at once.
        auto nextPoll = std::chrono::steady_clock::now();
        // Serves as the stop condition and as the timer for extra polls, since PumpUntil calls it
        // before each slice. The first poll goes out at once because nextPoll starts at the
        // current time.
        auto ended = [&] {
            if (m_events.sessionEnds > ends) return true;
            if (m_opt.channelPoll > 0 && std::chrono::steady_clock::now() >= nextPoll) {
                // Moves on from the planned time and not from now, so delays do not add up: with
                // an interval of 10 the posts are due at 0, 10 and 20 seconds. An interval of 0 or
                // less turns them off.
                nextPoll += std::chrono::seconds(m_opt.channelPoll);
                LONG seq = 0;
                // The result is ignored because the end of a session is reported by an event,
                // which the check above sees.
                m_user->PostChannelMessage(Bstr("watch"), 0, static_cast<LONGLONG>(std::time(nullptr)),
                                           0, Bstr("{}"), 1, &seq);
            }
            return false;
        };
        // Reaching the end of the time still logged in is the good outcome here, not a time-out
        // error.
        if (!PumpUntil(ended, seconds)) {
            std::printf("watch: %lld s passed, still logged in\n", seconds);
            return kOk;
        }
        // A kick-out is looked at first, then a session time-out. The sink raises sessionEnds for
        // just one other event, the channel going offline, so that is what remains.
        if (m_events.kickOuts > 0) return kKickedOut;
        if (m_events.sessionTimeouts > 0) return kSessionTimedOut;
        return kChannelLost;
    }

    int StepPost(const Args& a) {
        // The mere presence of a third word makes the post urgent.
        const bool urgent = a.size() > 2;
        LONG sequence = 0;
        const HRESULT hr = m_user->PostChannelMessage(
            Bstr(a[0]), 0, static_cast<LONGLONG>(std::time(nullptr)), 0, Bstr(a[1]),
            urgent ? 1 : 0, &sequence);
        if (hr != S_OK) {
            std::printf("post: refused by the account object (hr=%d): not logged in\n", hr);
            return kRefused;
        }
        std::printf("posted: type=\"%s\" sequence=%d%s\n", a[0].c_str(), sequence,
                    urgent ? " (urgent: sent now)" : " (queued: goes with the next poll)");
        return kOk;
    }

    // The sandbox's jump page: $KYACCOUNT_JUMP_URL, else what the sandbox wrote beside the
    // endpoints file ("jump-url").
    static std::string JumpBase() {
        // An empty result means that no jump page is known, and StepJumpKey then saves the key
        // without an address. A variable that is set but empty counts as not set.
        if (const char* v = std::getenv("KYACCOUNT_JUMP_URL"); v && *v) return v;
        const char* endpoints = std::getenv("KYACCOUNT_ENDPOINTS");
        if (!endpoints) return {};
        std::string path = endpoints;
        const std::size_t slash = path.rfind('/');
        // Replaces the file name: "/tmp/sb/endpoints" leads to "/tmp/sb/jump-url", and a name
        // without a slash to "./jump-url".
        path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/jump-url";
        FILE* f = std::fopen(path.c_str(), "r");
        if (!f) return {};
        char line[1024] = {};
        // Just the first line is used, and an empty file gives the same result as a missing one.
        std::string out = std::fgets(line, sizeof line, f) ? line : "";
        std::fclose(f);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    int PrintProfile(const std::vector<long long>& vasIds) {
        IKyUserVipInfo* info = nullptr;
        if (m_user->QueryInterface(IID_IKyUserVipInfo, reinterpret_cast<void**>(&info)) != S_OK)
            return kLibrary;
        // This lambda and the two after it take the getter as a member pointer, so that a value
        // the object does not deliver prints as "-" and can be told from an empty text, a 0 or a
        // "no".
        auto text = [&](HRESULT (IKyUserInfo::*get)(BSTR*)) {
            BSTR b = nullptr;
            return (info->*get)(&b) == S_OK ? TakeBstr(b) : std::string("-");
        };
        auto number = [&](HRESULT (IKyUserInfo::*get)(LONG*)) {
            LONG v = 0;
            return (info->*get)(&v) == S_OK ? std::to_string(v) : std::string("-");
        };
        auto flag = [&](HRESULT (IKyUserInfo::*get)(BOOL*)) {
            BOOL v = 0;
            return (info->*get)(&v) == S_OK ? std::string(v ? "yes" : "no") : std::string("-");
        };
        std::printf("profile:\n");
        std::printf("  rank           %s\n", number(&IKyUserInfo::GetRank).c_str());
        std::printf("  order          %s\n", number(&IKyUserInfo::GetOrder).c_str());
        std::printf("  sub-account    %s\n", flag(&IKyUserInfo::GetIsSubAccount).c_str());
        std::printf("  country        %s\n", text(&IKyUserInfo::GetCountry).c_str());
        std::printf("  province       %s\n", text(&IKyUserInfo::GetProvince).c_str());
        std::printf("  city           %s\n", text(&IKyUserInfo::GetCity).c_str());
        std::printf("  birthday       %s\n", text(&IKyUserInfo::GetBirthday).c_str());
        std::printf("  sex            %s\n", text(&IKyUserInfo::GetSex).c_str());
        std::printf("  special number %s\n", flag(&IKyUserInfo::GetIsSpecialNum).c_str());
        std::printf("  role           %s\n", number(&IKyUserInfo::GetRole).c_str());
        std::printf("  today's score  %s\n", number(&IKyUserInfo::GetTodayScore).c_str());
        std::printf("  personal sign  %s\n", text(&IKyUserInfo::GetPersonalSign).c_str());
        std::printf("  avatar         %s\n", text(&IKyUserInfo::GetAvatarUrl).c_str());
        std::printf("  mobile         %s\n", text(&IKyUserInfo::GetMobile).c_str());

        for (long long vas : vasIds) {
            const LONG id = static_cast<LONG>(vas);
            BOOL isVip = 0;
            // Doubles as the test whether the service ID has an entry at all; the other getters
            // are called only once it has succeeded.
            if (info->GetIsVipEx(id, &isVip) != S_OK) {
                std::printf("vip %d: no entry\n", id);
                continue;
            }
            LONG level = 0, type = 0, payId = 0, dayGrow = 0;
            LONGLONG grow = 0;
            BOOL autoDeduct = 0, remind = 0, year = 0;
            BSTR expire = nullptr, payName = nullptr, reg = nullptr;
            // The results of these calls are not looked at, so a value that is not delivered shows
            // the 0 or null set above.
            info->GetVipLevelEx(id, &level);
            info->GetVasTypeEx(id, &type);
            info->GetPayIdEx(id, &payId);
            info->GetVipGrowEx(id, &grow);
            info->GetIsYearEx(id, &year);
            info->GetExpireDateEx(id, &expire);
            info->GetPayNameEx(id, &payName);
            // From here four results are kept, because these values may be absent from an entry
            // and then print as "-".
            const bool hasDay = info->GetDayGrowEx(id, &dayGrow) == S_OK;
            const bool hasDeduct = info->GetIsAutoDeductEx(id, &autoDeduct) == S_OK;
            const bool hasRemind = info->GetIsRemindEx(id, &remind) == S_OK;
            const bool hasReg = info->GetRegisterTimeEx(id, &reg) == S_OK;
            std::printf("vip %d:\n", id);
            std::printf("  vip            %s\n", isVip ? "yes" : "no");
            std::printf("  level          %d\n", level);
            std::printf("  expires        %s\n", TakeBstr(expire).c_str());
            std::printf("  VAS type       %d\n", type);
            std::printf("  pay id         %d\n", payId);
            std::printf("  pay name       %s\n", TakeBstr(payName).c_str());
            std::printf("  growth         %lld\n", static_cast<long long>(grow));
            std::printf("  yearly         %s\n", year ? "yes" : "no");
            // The temporary string lives until printf has returned, so passing its c_str() is
            // valid.
            std::printf("  day growth     %s\n", hasDay ? std::to_string(dayGrow).c_str() : "-");
            std::printf("  auto deduct    %s\n", hasDeduct ? (autoDeduct ? "yes" : "no") : "-");
            std::printf("  remind         %s\n", hasRemind ? (remind ? "yes" : "no") : "-");
            std::printf("  registered     %s\n", hasReg ? TakeBstr(reg).c_str() : "-");
        }
        // Balances the QueryInterface at the top. An ID without an entry just continues the loop,
        // so it gets here too.
        info->Release();
        return kOk;
    }

    // A negative time means the one from the options; Interrupt passes a short one of its own.
    int Logout(long long seconds = -1) {
        const HRESULT hr = m_user->Logout();
        if (hr != S_OK) {
            std::printf("logout: refused by the account object (hr=%d)\n", hr);
            return kRefused;
        }
        // Noted before pumping starts, so that the answer to an earlier logout step is not taken
        // for this one.
        const int before = m_events.logoutResults;
        if (seconds < 0) seconds = m_opt.timeoutSeconds;
        if (!PumpUntil([&] { return m_events.logoutResults > before; }, seconds)) {
            std::printf("logout: no answer within %lld s\n", seconds);
            return kTimedOut;
        }
        return m_events.lastCode == 0 ? kOk : kServiceError;
    }

    // Stops at the first step that fails and returns its status. The exception is a login the
    // service turned down when the next step is marked to follow a failed login.
    int Run(const std::vector<PlannedStep>& plan) {
        for (std::size_t i = 0; i < plan.size(); ++i) {
            const PlannedStep& p = plan[i];
            std::printf("== %s\n", p.step->name);
            std::fflush(stdout);
            // Cleared for each step, so that the check below speaks of the step just run.
            m_loginFailed = false;
            int status = kOk;
            try {
                status = (this->*Handler(p.step->id))(p.args);
            } catch (const Interrupted&) {
                return Interrupt();
            }
            // In "login captcha" a rejected login gives status 4 with the flag set, and the loop
            // goes on; the captcha step's own status then counts. With "userinfo" next, or after a
            // transport error, the run stops.
            const bool nextActsOnFailure = status == kServiceError && m_loginFailed &&
                                           i + 1 < plan.size() && plan[i + 1].step->afterFailedLogin;
            if (status != kOk && !nextActsOnFailure) {
                // A logout still to come is done now, so a failure leaves no live session.
                for (std::size_t j = i + 1; j < plan.size(); ++j) {
                    // Asks first whether a session is live, so a failed login is not followed by a
                    // pointless logout. The loop ends after the first one, and its result is
                    // ignored: the status of the failed step is what the caller gets.
                    if (plan[j].step->id == StepId::kLogout && LoggedIn()) {
                        std::printf("== logout (the run stops here)\n");
                        try {
                            Logout();
                        } catch (const Interrupted&) {
                            return Interrupt();
                        }
                        break;
                    }
                }
                return status;
            }
        }
        return kOk;
    }

private:
    using StepHandler = int (Session::*)(const Args& args);
    // Each handler gets its step's words, already checked, and returns an exit status.
    static StepHandler Handler(StepId id) {
        // Has no default case, so the compiler can warn when a new StepId has no handler.
        switch (id) {
            case StepId::kLogin: return &Session::StepLogin;
            case StepId::kKeyLogin: return &Session::StepKeyLogin;
            case StepId::kSessionLogin: return &Session::StepSessionLogin;
            case StepId::kTokenLogin: return &Session::StepTokenLogin;
            case StepId::kUserInfo: return &Session::StepUserInfo;
            case StepId::kCaptcha: return &Session::StepCaptcha;
            case StepId::kLogout: return &Session::StepLogout;
            case StepId::kWait: return &Session::StepWait;
            case StepId::kJumpKey: return &Session::StepJumpKey;
            case StepId::kWatch: return &Session::StepWatch;
            case StepId::kPost: return &Session::StepPost;
        }
        return &Session::StepLogout;  // not reached: the switch names every step
    }

    // After SIGINT or SIGTERM: log a live session out (a second signal ends at once).
    int Interrupt() {
        // Copied first, because g_signal is cleared below while the exit status still needs the
        // number.
        const int sig = g_signal;
        std::printf("kyaccount: %s\n", sig == SIGINT ? "interrupted" : "terminated");
        if (LoggedIn()) {
            std::printf("== logout (interrupted)\n");
            // PumpUntil would otherwise throw at its first check and the logout would never get
            // its answer. A new signal sets it again and breaks off the wait through the empty
            // catch below.
            g_signal = 0;
            try {
                // A short limit instead of the one from the options, since the user has asked the
                // program to stop.
                Logout(5);
            } catch (const Interrupted&) {
            }
        }
        return 128 + sig;
    }

    const Options& m_opt;
    // Borrowed: main holds the reference and releases it after Run has returned.
    IKyUser* m_user;
    Events& m_events;
    bool m_loginFailed = false;
    std::string m_lastLoginUser, m_lastPassword;  // for the captcha step's repeated login
};

// Writes to standard error and returns the status, so a caller can report and leave in one
// statement.
int Usage(const std::string& problem) {
    std::fprintf(stderr, "kyaccount: %s\n(kyaccount --help lists the steps and options)\n",
                 problem.c_str());
    return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line = ParseCommandLine(argc, argv);
    switch (line.action) {
        case CommandLine::kHelp:
            std::printf("%s", UsageText().c_str());
            return kOk;
        case CommandLine::kVersion:
            std::printf("kyaccount %s\n", KY_CLI_VERSION);
            return kOk;
        case CommandLine::kRefuse:
            return Usage(line.problem);
        case CommandLine::kRun:
            break;
    }
    Options& opt = line.options;
    const std::vector<PlannedStep>& plan = line.plan;
    // Before the first prompt, so that Ctrl-C while the sign key is typed turns the echo back on.
    InstallSignalHandlers();

    if (opt.config.empty()) opt.config = DefaultConfigFolder();
    if (!MakeFolders(opt.config)) {
        std::fprintf(stderr, "kyaccount: cannot create %s: %s\n", opt.config.c_str(),
                     std::strerror(errno));
        return kUsage;
    }
    // The component names its files by appending to the folder.
    if (opt.config.back() != '/') opt.config += '/';
    // The option holds the name of the environment variable, not the key itself, which keeps the
    // key off the command line. It is asked for before the library is loaded.
    const auto signKey = Secret(opt.signKeyEnv.c_str(), "Sign key: ");
    // Must come before the test for a missing key: a signal at the prompt also leaves the key
    // unset, but should end with 128 plus its number and not as a usage error.
    if (g_signal != 0) return 128 + g_signal;
    if (!signKey) return kUsage;

    if (!g_lib.Load(opt.library.empty() ? DefaultLibrary() : opt.library)) return kLibrary;
    if (!opt.traceFile.empty() && !g_lib.SetTraceFile(opt.traceFile.c_str())) {
        std::fprintf(stderr, "kyaccount: cannot open the trace file %s\n", opt.traceFile.c_str());
        return kUsage;
    }
    // A negative level means none was asked for, and the library's own setting is left as it is.
    if (opt.traceLevel >= 0) g_lib.SetTraceLevel(static_cast<int>(opt.traceLevel));
    int endpointsStatus = 0;
    const std::string endpoints = g_lib.Endpoints(&endpointsStatus);
    // Just a warning: the run goes on with whatever endpoints the library reports in this line.
    if (endpointsStatus < 0) std::fprintf(stderr, "kyaccount: warning: %s\n", endpoints.c_str());

    IClassFactory* factory = nullptr;
    if (g_lib.DllGetClassObject(CLSID_KyUser, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory)) != S_OK ||
        !factory) {
        std::fprintf(stderr, "kyaccount: no class factory for CLSID_KyUser\n");
        return kLibrary;
    }
    IKyUser* user = nullptr;
    const HRESULT created =
        factory->CreateInstance(nullptr, IID_IKyUser, reinterpret_cast<void**>(&user));
    // The factory has done its work once CreateInstance returns, whether or not it succeeded, so
    // it is released before the result is checked.
    factory->Release();
    if (created != S_OK || !user) {
        std::fprintf(stderr, "kyaccount: cannot create the account object (hr=%d)\n", created);
        return kLibrary;
    }

    // Declared before the sink, which keeps a reference to it. Both stay on the stack until after
    // Unadvise.
    Events events;
    EventSink sink(events);
    IConnectionPointContainer* container = nullptr;
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
    // The chain stops at the first failure. Both pointers start as null, so the cleanup below can
    // release just what was obtained.
    if (user->QueryInterface(IID_IConnectionPointContainer,
                             reinterpret_cast<void**>(&container)) != S_OK ||
        container->FindConnectionPoint(IID_IKyUserEvents, &point) != S_OK ||
        point->Advise(&sink, &cookie) != S_OK) {
        std::fprintf(stderr, "kyaccount: cannot connect the event sink\n");
        if (point) point->Release();
        if (container) container->Release();
        user->Release();
        return kLibrary;
    }

    // Comes after Advise, so the sink is already connected for events raised from here on.
    user->Init(static_cast<DWORD>(opt.businessType), Bstr(opt.clientVersion), Bstr(opt.package),
               Bstr(*signKey), static_cast<DWORD>(opt.vasId), Bstr(opt.config));
    std::printf("initialised: configuration folder %s\n", opt.config.c_str());

    // The session is a temporary that ends with this statement, before the objects it borrows are
    // released below.
    const int status = Session(opt, user, events).Run(plan);

    // The sink lives on this stack, so the object has to let go of it before main returns, and
    // this has to happen while the connection point is still held.
    point->Unadvise(cookie);
    point->Release();
    container->Release();
    user->Release();
    std::printf("exit status %d\n", status);
    return status;
}
