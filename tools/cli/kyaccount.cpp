// kyaccount: drives the account component from the command line through its public ABI.
//
//   kyaccount [options] STEP [ARG...] [STEP [ARG...]...]
//
// Steps run in order in one process, each waiting for the events it causes. The whole command
// line is checked before the library is loaded, so a mistake never leaves half a session behind.
// Secrets come from the environment (taken out of it at start) or from a prompt that does not
// echo; they are never printed, and the client's own copies are overwritten when it is done.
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
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kyaccount/KyAccount.h"
// Only the wrapper's text conversions: the library is loaded at run time, never linked.
#include "kyaccount/kyaccount.hpp"
#include "kyaccount_args.h"
#include "kyaccount_output.h"

namespace {

using namespace kycli;
using Clock = std::chrono::steady_clock;

// Exit statuses (ExitStatuses() in kyaccount_args.cpp gives their words).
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
    // 128 + the signal number after SIGHUP, SIGINT, SIGQUIT or SIGTERM.
};

// The channel's own poll period: a queued post goes out with the next poll.
constexpr auto kChannelPollPeriod = std::chrono::seconds(300);

// ---- Signals --------------------------------------------------------------------------------

// SIGINT, SIGTERM, SIGQUIT and SIGHUP end the run between two pumps (the session is logged out
// first); a second signal ends it at once. The terminal is restored either way.
volatile sig_atomic_t g_signal = 0;
// Not negative only while Secret has a prompt open; -1 tells RestoreTerminal that there is nothing
// to restore.
volatile sig_atomic_t g_ttyFd = -1;  // a terminal whose echo is off, with its saved modes
// Has to be filled before g_ttyFd is set, because the signal handler trusts it from that moment
// on.
termios g_ttySaved{};

// The verification pictures the library fetched for this run: they are removed when the run
// ends (normally or after a signal), so no picture outlives the client in the temporary folder.
std::vector<std::string>& FetchedPictures() {
    // Never destroyed: the atexit handler reads it after static destructors may have run.
    static auto* pictures = new std::vector<std::string>;
    return *pictures;
}

void RemoveFetchedPictures() {
    for (const std::string& path : FetchedPictures()) unlink(path.c_str());
    FetchedPictures().clear();
}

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
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// The line printed when a signal ends the run.
void SignalFailure(int sig) {
    const char* what = sig == SIGINT    ? "interrupted"
                       : sig == SIGTERM ? "terminated"
                       : sig == SIGQUIT ? "quit"
                                        : "hung up";
    const char* name = sig == SIGINT    ? "SIGINT"
                       : sig == SIGTERM ? "SIGTERM"
                       : sig == SIGQUIT ? "SIGQUIT"
                                        : "SIGHUP";
    Out().Failure("kyaccount", what, Fields().Text("signal", name));
}

// Thrown by the pump loop when a signal arrived; caught by the step runner.
struct Interrupted {};

// ---- Secrets --------------------------------------------------------------------------------

// A text overwritten when it goes; never copied or moved, so no stray copy is left behind.
struct SecretText {
    std::string text;
    SecretText() = default;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { Scrub(text); }
};

// The secrets the client reads from its environment, taken out of it at start.
std::map<std::string, SecretText> g_environmentSecrets;

void TakeFromEnvironment(const std::string& name) {
    char* value = std::getenv(name.c_str());
    if (!value) return;
    g_environmentSecrets[name].text = value;
    // The whole "NAME=value" entry, so not even the name says a secret was handed over.
    char* entry = value - name.size() - 1;
    explicit_bzero(entry, name.size() + 1 + std::strlen(value));
    unsetenv(name.c_str());
}

// ---- The library's exports ------------------------------------------------------------------

struct Library {
    void* handle = nullptr;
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
    std::string missing;  // the export that is missing, or why the library did not load

    template <class F>
    bool Sym(F& fn, const char* name) {
        fn = reinterpret_cast<F>(dlsym(handle, name));
        if (!fn) missing = std::string(name) + " is missing from the library";
        return fn != nullptr;
    }

    bool Load(const std::string& path) {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            missing = "cannot load " + path + ": " + dlerror();
            return false;
        }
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

    std::string Describe(LONG code) {
        const char* words = DescribeError(code);
        return words ? words : "";
    }

    // Frees a BSTR, overwriting it first when it held a secret.
    void Free(BSTR b, bool secret) {
        if (!b) return;
        if (secret) explicit_bzero(b, SysStringLen(b) * sizeof(OLECHAR));
        SysFreeString(b);
    }
};

// Shared by the string helpers, the sink and the session. It must be loaded before the first Bstr
// is built; Secret does not use it and can therefore run earlier.
Library g_lib;

// The library's own notices ("Tracing enabled for Level 5") are printed on standard output;
// they are diagnostics, so they go to standard error with ours.
template <class F>
void WithStdoutOnStderr(F call) {
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    if (saved >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
    call();
    std::fflush(stdout);
    if (saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
}

// A BSTR argument that lives for one call; a secret one is overwritten before it is freed.
class Bstr {
public:
    explicit Bstr(const std::string& utf8, bool secret = false) : m_secret(secret) {
        std::u16string w = kyaccount::Utf16(utf8);
        m_b = g_lib.SysAllocString(w.c_str());
        if (!w.empty()) explicit_bzero(w.data(), w.size() * sizeof(char16_t));
    }
    ~Bstr() { g_lib.Free(m_b, m_secret); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return m_b; }

private:
    BSTR m_b;
    bool m_secret;
};

// Borrows the string and does not free it, which suits event arguments; TakeBstr is the one for
// strings this program owns. A null BSTR is a valid empty string, and the stored length keeps
// embedded NULs.
std::string FromBstr(BSTR b) {
    return b ? kyaccount::Utf8(b, g_lib.SysStringLen(b)) : std::string();
}

// Reads an out BSTR and frees it (overwritten first when it held a secret).
std::string TakeBstr(BSTR b, bool secret = false) {
    std::string s = FromBstr(b);
    g_lib.Free(b, secret);
    return s;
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

// Writes `content` to `path` readable by the user only, through a new file renamed over it: a
// reader never sees half a file, and a link or file planted at `path` is replaced, never
// followed. "" on success, else what went wrong.
std::string WritePrivateFile(const std::string& path, const std::string& content) {
    std::string temporary = path + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return "cannot create a file beside " + path + ": " + std::strerror(errno);
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    int err = done == content.size() ? 0 : errno;
    if (err == 0 && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && rename(temporary.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        unlink(temporary.c_str());
        return "cannot write " + path + ": " + std::strerror(err ? err : EIO);
    }
    return "";
}

// ---- Events ---------------------------------------------------------------------------------

struct Events {
    int loginResults = 0, userInfoResults = 0, logoutResults = 0, requestErrors = 0;
    int sessionEnds = 0;
    int kickOuts = 0, sessionTimeouts = 0, channelOffline = 0, channelMessages = 0;
    LONG lastCode = 0;
    bool verifyCodeAsked = false;  // the last login answer asks for a verification code
    SecretText loginUrl;           // the last login answer's address (may hold a token)
    int pictures = 0;              // OnVerifyCodePicture events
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
        const std::string words = g_lib.Describe(code);
        Out().Event("OnRequestError", Fields().Int("code", code).Text("words", words),
                    "code=" + std::to_string(code) + " (" + words + ")");
        ++m_events.requestErrors;
        m_events.lastCode = code;
        return S_OK;
    }
    HRESULT OnLoginResult(LONG code, BSTR desc, BSTR url, BOOL retry) override {
        Print("OnLoginResult", code, desc, url, retry);
        ++m_events.loginResults;
        m_events.verifyCodeAsked = code != 0 && MentionsVerifyCode(FromBstr(desc));
        m_events.lastCode = code;
        Scrub(m_events.loginUrl.text);
        m_events.loginUrl.text = FromBstr(url);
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
        Out().Event("OnVerifyCodePicture", Fields().Bool("success", ok != 0).Text("path", FromBstr(path)));
        ++m_events.pictures;
        m_events.pictureOk = ok != 0;
        m_events.picturePath = FromBstr(path);
        if (!m_events.picturePath.empty()) FetchedPictures().push_back(m_events.picturePath);
        return S_OK;
    }
    HRESULT OnKickOut() override {
        Out().Event("OnKickOut", Fields());
        ++m_events.sessionEnds;
        ++m_events.kickOuts;
        return S_OK;
    }
    HRESULT OnChannelOffline() override {
        Out().Event("OnChannelOffline", Fields());
        ++m_events.sessionEnds;
        ++m_events.channelOffline;
        return S_OK;
    }
    HRESULT OnSessionTimeout() override {
        Out().Event("OnSessionTimeout", Fields());
        ++m_events.sessionEnds;
        ++m_events.sessionTimeouts;
        return S_OK;
    }
    HRESULT OnChannelMessage(BSTR type, BSTR message) override {
        // The message is decrypted channel content: only its size is shown.
        const std::string t = FromBstr(type);
        std::string text = FromBstr(message);
        const std::size_t bytes = text.size();
        Scrub(text);
        Out().Event("OnChannelMessage",
                    Fields().Text("type", t).Int("bytes", static_cast<long long>(bytes)),
                    "type=\"" + t + "\" message=" + std::to_string(bytes) + " bytes");
        ++m_events.channelMessages;
        return S_OK;
    }
    HRESULT OnReserved(LONG value) override {
        Out().Event("OnReserved", Fields().Int("value", value));
        return S_OK;
    }

private:
    static void Print(const char* name, LONG code, BSTR desc, BSTR url, BOOL retry) {
        std::string address = FromBstr(url);
        Out().Event(name, Fields()
                              .Int("errorCode", code)
                              .Text("errorDesc", FromBstr(desc))
                              .Text("errorUrl", MaskedUrl(address))
                              .Bool("retry", retry != 0));
        Scrub(address);
    }

    Events& m_events;
    // Starts at 1 for main's own hold on the object. Reaching 0 has no effect, because the stack
    // and not the count decides when the sink ends.
    std::atomic<ULONG> m_refs{1};
};

// ---- Helpers --------------------------------------------------------------------------------

enum class Asked { kGot, kNoTerminal, kEndOfInput, kInterrupted };

// A secret taken from the environment at start, or typed at the terminal without echo into
// `out`. The typed bytes are overwritten once copied.
Asked Secret(const char* envName, const std::string& prompt, std::string& out) {
    if (auto it = g_environmentSecrets.find(envName); it != g_environmentSecrets.end()) {
        out = it->second.text;
        return Asked::kGot;
    }
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Asked::kNoTerminal;
    termios old{};
    const bool isTerm = tcgetattr(fd, &old) == 0;
    if (isTerm) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        g_ttySaved = old;
        g_ttyFd = fd;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    if (write(fd, prompt.data(), prompt.size()) < 0) {
        // Nothing to do: the read below still works on a terminal that takes no output.
    }
    // Byte by byte, so no buffer of the C library keeps a copy.
    char line[1024];
    std::size_t n = 0;
    bool ended = false;
    while (g_signal == 0 && n < sizeof line) {
        char c = 0;
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR && g_signal == 0) continue;
        if (got <= 0) {
            ended = got == 0;
            break;
        }
        if (c == '\n') break;
        line[n++] = c;
    }
    if (isTerm) {
        RestoreTerminal();
        g_ttyFd = -1;
    }
    if (write(fd, "\n", 1) < 0) {
        // As above.
    }
    close(fd);
    if (g_signal != 0) {
        explicit_bzero(line, sizeof line);
        return Asked::kInterrupted;
    }
    while (n > 0 && line[n - 1] == '\r') --n;
    if (ended && n == 0) return Asked::kEndOfInput;
    out.assign(line, n);
    explicit_bzero(line, sizeof line);
    return Asked::kGot;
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
    Session(const Options& options, IKyUser* user, Events& events, bool endpointsUsed)
        : m_opt(options), m_user(user), m_events(events), m_endpointsUsed(endpointsUsed) {}

    // Pumps until `done` or the time-out (false). A signal ends the wait with Interrupted.
    bool PumpUntil(const std::function<bool()>& done, long long seconds) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (g_signal != 0) throw Interrupted{};
            if (Clock::now() >= deadline) return false;
            g_lib.PumpMessages(50);
        }
        return true;
    }

    // A secret for a step into `out`; false (after saying why) when there is none. A signal at
    // the prompt ends the run.
    bool AskSecret(const char* step, const char* what, const char* envName,
                   const std::string& prompt, std::string& out) {
        const Asked asked = Secret(envName, prompt, out);
        if (asked == Asked::kInterrupted || g_signal != 0) throw Interrupted{};
        if (asked == Asked::kNoTerminal)
            Out().Failure(step, std::string("no ") + what + ": set " + envName +
                                    " (there is no terminal to ask on)");
        if (asked == Asked::kEndOfInput)
            Out().Failure(step, std::string("no ") + what +
                                    " was typed (end of input at the prompt, Ctrl-D): type it, "
                                    "or set " + envName);
        return asked == Asked::kGot;
    }

    bool LoggedIn() {
        IKyLoginResult* login = nullptr;
        if (m_user->QueryInterface(IID_IKyLoginResult, reinterpret_cast<void**>(&login)) != S_OK)
            return false;
        BSTR session = nullptr;
        const bool live = login->GetSessionID(&session) == S_OK;
        g_lib.Free(session, true);  // a secret: only its presence matters
        login->Release();
        return live;
    }

    // Waits for the outcome of a login call that was accepted: the login answer and, after a
    // success, the user information.
    int AwaitLogin(HRESULT hr, const char* what) {
        if (hr != S_OK) {
            Out().Failure(what, "refused by the account object (hr=" + std::to_string(hr) + ")");
            return kRefused;
        }
        const int logins = m_events.loginResults, errors = m_events.requestErrors;
        const int infos = m_events.userInfoResults;
        if (!PumpUntil([&] { return m_events.loginResults > logins || m_events.requestErrors > errors; },
                       m_opt.timeoutSeconds)) {
            Out().Failure(what, "no answer within " + std::to_string(m_opt.timeoutSeconds) + " s");
            m_user->ResetLogin();
            return kTimedOut;
        }
        if (m_events.requestErrors > errors) return RequestFailed(what);
        if (m_events.lastCode != 0) {
            m_loginFailed = true;
            SaveWebVerify(what);
            return kServiceError;
        }
        // A new session: what the last one left queued is accounted for at its end.
        m_channelStart = Clock::now();
        m_queued.clear();
        if (!PumpUntil([&] { return m_events.userInfoResults > infos || m_events.requestErrors > errors; },
                       m_opt.timeoutSeconds)) {
            Out().Failure(what, "no user information within " +
                                    std::to_string(m_opt.timeoutSeconds) + " s");
            return kTimedOut;
        }
        PrintIdentity();
        return m_events.requestErrors > errors ? RequestFailed(what) : kOk;
    }

    // A login error with a web-verification address (the object adds its code for the errors
    // 17 to 25): the address holds a token, so it goes to a file of the user's own.
    void SaveWebVerify(const char* what) {
        const std::string& url = m_events.loginUrl.text;
        if (m_events.lastCode < 17 || m_events.lastCode > 25 || url.empty()) return;
        const std::string file = m_opt.config + "webverify";
        SecretText content;
        content.text = url + "\n";
        if (const std::string bad = WritePrivateFile(file, content.text); !bad.empty()) {
            Out().Failure(what, bad);
            return;
        }
        Out().Result("webverify",
                     Fields().Int("errorCode", m_events.lastCode).Text("file", file),
                     "web verification: open the address saved in " + file +
                         " (errorCode " + std::to_string(m_events.lastCode) + ")");
    }

    // Says what a transport or HTTP failure means and where the request went.
    int RequestFailed(const char* what) {
        std::string message = g_lib.Describe(m_events.lastCode) + " (code " +
                              std::to_string(m_events.lastCode) + ")\n  " + g_lib.Endpoints();
        if (!m_endpointsUsed)
            message += "\n  (the endpoints file was not used, see the warning above: the request "
                       "went to the built-in servers)";
        Out().Failure(what, message, Fields().Int("code", m_events.lastCode));
        return kRequestError;
    }

    void PrintIdentity() {
        IKyLoginResult* login = nullptr;
        if (m_user->QueryInterface(IID_IKyLoginResult, reinterpret_cast<void**>(&login)) != S_OK)
            return;
        ULONGLONG id = 0, newNo = 0;
        LONG account = 0;
        BSTR name = nullptr, nick = nullptr, session = nullptr;
        if (login->GetSessionID(&session) == S_OK) {
            // The session ID is a secret: only its presence is shown.
            g_lib.Free(session, true);
            login->GetUserID(&id);
            login->GetUserNewNo(&newNo);
            login->GetAccount(&account);
            login->GetUserName(&name);
            login->GetNickName(&nick);
            const Fields f = Fields()
                                 .Int("userID", static_cast<long long>(id))
                                 .Text("userName", TakeBstr(name))
                                 .Int("userNewNo", static_cast<long long>(newNo))
                                 .Text("nickName", TakeBstr(nick))
                                 .Int("account", account);
            Out().Result("identity", f, "logged in: " + f.Words());
        }
        login->Release();
    }

    // ---- Step handlers ----

    int StepLogin(const Args& a) {
        SecretText password;
        if (!AskSecret("login", "password", "KYACCOUNT_PASSWORD", "Password for " + a[0] + ": ",
                       password.text))
            return kUsage;
        m_lastLoginUser = a[0];
        Scrub(m_lastPassword.text);
        m_lastPassword.text = password.text;
        // --verify-code is the captcha step's: a first login carries no code.
        const int status = AwaitLogin(m_user->Login(Bstr(a[0]), Bstr(password.text, true),
                                                    Bstr(""), 1, m_opt.md5 ? 1 : 0),
                                      "login");
        if (status == kServiceError && m_events.verifyCodeAsked)
            Out().Hint("the service wants a verification code: add the captcha step after this "
                       "login (kyaccount login " + a[0] + " captcha ...), see kyaccount --help");
        return status;
    }

    int StepKeyLogin(const Args& a) {
        const HRESULT hr = m_user->KeyLogin(Bstr(a[0]));
        if (hr == S_FALSE) {
            // The object refuses a key login exactly when it holds no key for the name.
            Out().Failure("key-login", "no login key saved for \"" + a[0] + "\" in " +
                                           m_opt.config + " (a password login saves one)");
            return kRefused;
        }
        return AwaitLogin(hr, "key-login");
    }

    int StepSessionLogin(const Args& a) {
        SecretText session;
        if (!AskSecret("session-login", "session ID", "KYACCOUNT_SESSION_ID", "Session ID: ",
                       session.text))
            return kUsage;
        return AwaitLogin(m_user->SessionLogin(static_cast<ULONGLONG>(Number(a[0])),
                                               Bstr(session.text, true),
                                               static_cast<DWORD>(m_opt.sessionType),
                                               static_cast<DWORD>(m_opt.originBusiness)),
                          "session-login");
    }

    int StepTokenLogin(const Args& a) {
        SecretText token, sig;
        if (!AskSecret("token-login", "token", "KYACCOUNT_THIRD_TOKEN", "Token: ", token.text))
            return kUsage;
        if (auto it = g_environmentSecrets.find("KYACCOUNT_THIRD_SIG");
            it != g_environmentSecrets.end())
            sig.text = it->second.text;
        return AwaitLogin(m_user->TokenLogin(Bstr(a[0]), Bstr(a[1]), Bstr(token.text, true),
                                             Bstr(sig.text, true)),
                          "token-login");
    }

    int StepUserInfo(const Args& a) {
        if (!LoggedIn()) {
            Out().Failure("userinfo", "not logged in (put a login step first)");
            return kRefused;
        }
        std::vector<long long> vasIds;
        for (const std::string& w : a) vasIds.push_back(Number(w));
        if (vasIds.empty()) vasIds.push_back(m_opt.vasId);
        PrintIdentity();
        return PrintProfile(vasIds);
    }

    // Fetches the picture the last login answer asked for, shows where it lies, and repeats that
    // password login with the code of --verify-code or read from standard input.
    int StepCaptcha(const Args&) {
        if (m_lastLoginUser.empty()) {
            Out().Failure("captcha", "put a password login step before it");
            return kRefused;
        }
        const int before = m_events.pictures;
        const HRESULT hr = m_user->GetVerifyCodePicture();
        if (hr != S_OK) {
            Out().Failure("captcha", "the service asked for no verification code (hr=" +
                                         std::to_string(hr) + ")");
            return kRefused;
        }
        if (!PumpUntil([&] { return m_events.pictures > before; }, m_opt.timeoutSeconds)) {
            Out().Failure("captcha",
                          "no picture within " + std::to_string(m_opt.timeoutSeconds) + " s");
            return kTimedOut;
        }
        if (!m_events.pictureOk) {
            Out().Failure("captcha", "the verification picture could not be fetched\n  " +
                                         g_lib.Endpoints());
            return kRequestError;
        }
        Out().Result("picture", Fields().Text("path", m_events.picturePath),
                     "verification picture: " + m_events.picturePath);
        std::string code = m_opt.verifyCode;
        if (code.empty()) {
            // Not a secret: the code is read as typed, from the terminal or standard input.
            if (isatty(STDIN_FILENO)) {
                std::fprintf(stderr, "Code shown in the picture: ");
                std::fflush(stderr);
            }
            char line[256];
            if (!std::fgets(line, sizeof line, stdin)) {
                if (g_signal != 0) throw Interrupted{};
                Out().Failure("captcha", "no code was typed (end of input): type the code the "
                                         "picture shows, or give it with --verify-code");
                return kUsage;
            }
            code = line;
            while (!code.empty() && (code.back() == '\n' || code.back() == '\r' || code.back() == ' '))
                code.pop_back();
        }
        const int status = AwaitLogin(m_user->Login(Bstr(m_lastLoginUser),
                                                    Bstr(m_lastPassword.text, true), Bstr(code), 1,
                                                    m_opt.md5 ? 1 : 0),
                                      "captcha");
        if (status == kServiceError)
            Out().Hint("the code was not accepted; another captcha step fetches a new picture");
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
            Out().Failure("jumpkey", "refused by the account object (hr=" + std::to_string(hr) +
                                         "): not logged in");
            return kRefused;
        }
        SecretText text, content;
        text.text = TakeBstr(key, true);
        const std::string base = JumpBase();
        content.text = "jumpkey " + text.text + "\n" +
                       (base.empty() ? "" : "jumpurl " + base + "?jk=" + text.text + "\n");
        const std::string file = m_opt.config + "jumpkey";
        if (const std::string bad = WritePrivateFile(file, content.text); !bad.empty()) {
            Out().Failure("jumpkey", bad);
            return kUsage;
        }
        const std::size_t dot = text.text.rfind('.');
        const std::string prefix = text.text.substr(0, dot + 1);
        const std::size_t digits = text.text.size() - dot - 1;
        Fields f;
        f.Int("argument", param).Text("file", file).Text("prefix", prefix).Int(
            "hexDigits", static_cast<long long>(digits));
        if (!base.empty()) f.Text("jumpAddress", base + "?jk=<the key>");
        Out().Result("jumpkey", f,
                     "jump key: " + prefix + "<" + std::to_string(digits) + " hex digits> (argument " +
                         std::to_string(param) + "), saved in " + file +
                         (base.empty() ? ""
                                       : "\njump address: " + base +
                                             "?jk=<the key> (in the same file, as jumpurl)"));
        return kOk;
    }

    // Prints the channel's events until the session ends or the time runs out.
    int StepWatch(const Args& a) {
        if (!LoggedIn()) {
            Out().Failure("watch", "not logged in (put a login step first)");
            return kRefused;
        }
        const long long seconds = a.empty() ? 600 : Number(a[0]);
        const int ends = m_events.sessionEnds;
        Out().Result("watching", Fields().Int("seconds", seconds),
                     "watching the message channel for " + std::to_string(seconds) + " s");
        // The channel itself polls every 300 s; an urgent post makes it ask at once.
        auto nextPoll = Clock::now();
        auto ended = [&] {
            if (m_events.sessionEnds > ends) return true;
            if (m_opt.channelPoll > 0 && Clock::now() >= nextPoll) {
                nextPoll += std::chrono::seconds(m_opt.channelPoll);
                LONG seq = 0;
                if (m_user->PostChannelMessage(Bstr("watch"), 0,
                                               static_cast<LONGLONG>(std::time(nullptr)), 0,
                                               Bstr("{}"), 1, &seq) == S_OK)
                    m_queued.clear();  // an urgent post takes the queue along
            }
            return false;
        };
        if (!PumpUntil(ended, seconds)) {
            Out().Result("watched", Fields().Int("seconds", seconds).Bool("loggedIn", true),
                         "watch: " + std::to_string(seconds) + " s passed, still logged in");
            return kOk;
        }
        ForgetQueued();
        if (m_events.kickOuts > 0) return kKickedOut;
        if (m_events.sessionTimeouts > 0) return kSessionTimedOut;
        return kChannelLost;
    }

    int StepPost(const Args& a) {
        const bool urgent = a.size() > 2;
        LONG sequence = 0;
        const HRESULT hr = m_user->PostChannelMessage(
            Bstr(a[0]), 0, static_cast<LONGLONG>(std::time(nullptr)), 0, Bstr(a[1]),
            urgent ? 1 : 0, &sequence);
        if (hr != S_OK) {
            Out().Failure("post", "refused by the account object (hr=" + std::to_string(hr) +
                                      "): not logged in");
            return kRefused;
        }
        if (urgent) {
            m_queued.clear();  // an urgent post takes what waits with it
        } else {
            m_queued.push_back({sequence, a[0], Clock::now()});
            if (m_queued.size() >= kChannelBatch) m_queued.clear();  // a full batch goes at once
        }
        Out().Result("posted",
                     Fields().Text("type", a[0]).Int("sequence", sequence).Bool("urgent", urgent),
                     "posted: type=\"" + a[0] + "\" sequence=" + std::to_string(sequence) +
                         (urgent ? " (urgent: sent now)" : " (queued: goes with the next poll)"));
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
        Fields profile;
        auto text = [&](const char* key, HRESULT (IKyUserInfo::*get)(BSTR*)) {
            BSTR b = nullptr;
            const bool ok = (info->*get)(&b) == S_OK;
            profile.TextOrNull(key, ok, ok ? TakeBstr(b) : std::string());
        };
        auto number = [&](const char* key, HRESULT (IKyUserInfo::*get)(LONG*)) {
            LONG v = 0;
            const bool ok = (info->*get)(&v) == S_OK;
            profile.IntOrNull(key, ok, v);
        };
        auto flag = [&](const char* key, HRESULT (IKyUserInfo::*get)(BOOL*)) {
            BOOL v = 0;
            const bool ok = (info->*get)(&v) == S_OK;
            profile.BoolOrNull(key, ok, v != 0);
        };
        number("rank", &IKyUserInfo::GetRank);
        number("order", &IKyUserInfo::GetOrder);
        flag("subAccount", &IKyUserInfo::GetIsSubAccount);
        text("country", &IKyUserInfo::GetCountry);
        text("province", &IKyUserInfo::GetProvince);
        text("city", &IKyUserInfo::GetCity);
        text("birthday", &IKyUserInfo::GetBirthday);
        text("sex", &IKyUserInfo::GetSex);
        flag("specialNumber", &IKyUserInfo::GetIsSpecialNum);
        number("role", &IKyUserInfo::GetRole);
        number("todayScore", &IKyUserInfo::GetTodayScore);
        text("personalSign", &IKyUserInfo::GetPersonalSign);
        text("avatar", &IKyUserInfo::GetAvatarUrl);
        text("mobile", &IKyUserInfo::GetMobile);
        Out().Result("profile", profile, "profile:\n" + profile.Table(14));

        for (long long vas : vasIds) {
            const LONG id = static_cast<LONG>(vas);
            BOOL isVip = 0;
            if (info->GetIsVipEx(id, &isVip) != S_OK) {
                Out().Result("vip", Fields().Int("vasId", id).Bool("entry", false),
                             "vip " + std::to_string(id) + ": no entry");
                continue;
            }
            LONG level = 0, type = 0, payId = 0, dayGrow = 0;
            LONGLONG grow = 0;
            BOOL autoDeduct = 0, remind = 0, year = 0;
            BSTR expire = nullptr, payName = nullptr, reg = nullptr;
            info->GetVipLevelEx(id, &level);
            info->GetVasTypeEx(id, &type);
            info->GetPayIdEx(id, &payId);
            info->GetVipGrowEx(id, &grow);
            info->GetIsYearEx(id, &year);
            info->GetExpireDateEx(id, &expire);
            info->GetPayNameEx(id, &payName);
            const bool hasDay = info->GetDayGrowEx(id, &dayGrow) == S_OK;
            const bool hasDeduct = info->GetIsAutoDeductEx(id, &autoDeduct) == S_OK;
            const bool hasRemind = info->GetIsRemindEx(id, &remind) == S_OK;
            const bool hasReg = info->GetRegisterTimeEx(id, &reg) == S_OK;
            Fields vip;
            vip.Bool("vip", isVip != 0)
                .Int("level", level)
                .Text("expires", TakeBstr(expire))
                .Int("vasType", type)
                .Int("payId", payId)
                .Text("payName", TakeBstr(payName))
                .Int("growth", static_cast<long long>(grow))
                .Bool("yearly", year != 0)
                .IntOrNull("dayGrowth", hasDay, dayGrow)
                .BoolOrNull("autoDeduct", hasDeduct, autoDeduct != 0)
                .BoolOrNull("remind", hasRemind, remind != 0)
                .TextOrNull("registered", hasReg, hasReg ? TakeBstr(reg) : std::string());
            Fields json;
            json.Int("vasId", id).Bool("entry", true).Append(vip);
            Out().Result("vip", json,
                         "vip " + std::to_string(id) + ":\n" + vip.Table(14));
        }
        info->Release();
        return kOk;
    }

    int Logout(long long seconds = -1) {
        const HRESULT hr = m_user->Logout();
        if (hr != S_OK) {
            Out().Failure("logout", "refused by the account object (hr=" + std::to_string(hr) + ")");
            return kRefused;
        }
        m_queued.clear();  // the logout takes what waits along: it is posted before the logout
        const int before = m_events.logoutResults;
        if (seconds < 0) seconds = m_opt.timeoutSeconds;
        if (!PumpUntil([&] { return m_events.logoutResults > before; }, seconds)) {
            Out().Failure("logout", "no answer within " + std::to_string(seconds) + " s");
            return kTimedOut;
        }
        return m_events.lastCode == 0 ? kOk : kServiceError;
    }

    int Run(const std::vector<PlannedStep>& plan) {
        for (std::size_t i = 0; i < plan.size(); ++i) {
            const PlannedStep& p = plan[i];
            Out().Step(p.step->name, p.args);
            m_loginFailed = false;
            int status = kOk;
            try {
                status = (this->*Handler(p.step->id))(p.args);
            } catch (const Interrupted&) {
                return Interrupt();
            }
            const bool nextActsOnFailure = status == kServiceError && m_loginFailed &&
                                           i + 1 < plan.size() && plan[i + 1].step->afterFailedLogin;
            if (status != kOk && !nextActsOnFailure) {
                // A logout still to come is done now, so a failure leaves no live session.
                for (std::size_t j = i + 1; j < plan.size(); ++j) {
                    if (plan[j].step->id == StepId::kLogout && LoggedIn()) {
                        Out().Step("logout", {}, "the run stops here");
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
    // The channel sends at most this many messages in one post; a full queue goes at once.
    static constexpr std::size_t kChannelBatch = 10;

    struct QueuedPost {
        LONG sequence;
        std::string type;
        Clock::time_point at;
    };

public:
    // The session or the run ends: a queued post that no poll of the channel took along was
    // never sent.
    void ForgetQueued(const char* when = "the session ended") {
        const auto now = Clock::now();
        for (const QueuedPost& q : m_queued) {
            // The channel polls every period from the login on.
            const auto polls = [&](Clock::time_point t) { return (t - m_channelStart) / kChannelPollPeriod; };
            if (polls(now) > polls(q.at)) continue;
            Out().Failure("post",
                          "message " + std::to_string(q.sequence) + " (type \"" + q.type +
                              "\") was never sent: it was still queued for the channel's next "
                              "poll when " + when + " (post --urgent sends at once)",
                          Fields().Int("sequence", q.sequence).Text("type", q.type).Bool("sent", false));
        }
        m_queued.clear();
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

    // After a signal: log a live session out (a second signal ends at once).
    int Interrupt() {
        const int sig = g_signal;
        SignalFailure(sig);
        if (LoggedIn()) {
            Out().Step("logout", {}, "interrupted");
            g_signal = 0;
            try {
                Logout(5);
            } catch (const Interrupted&) {
            }
        }
        return 128 + sig;
    }

    const Options& m_opt;
    IKyUser* m_user;
    Events& m_events;
    const bool m_endpointsUsed;
    bool m_loginFailed = false;
    std::string m_lastLoginUser;
    SecretText m_lastPassword;  // for the captcha step's repeated login
    Clock::time_point m_channelStart{};
    std::vector<QueuedPost> m_queued;
};

int Usage(const std::string& problem) {
    if (Out().Json()) {
        Out().Failure("usage", problem);
        Out().Exit(kUsage);
    } else {
        std::fprintf(stderr, "kyaccount: %s\n(kyaccount --help lists the steps and options)\n",
                     problem.c_str());
    }
    return kUsage;
}

// A failure before the session starts, with its exit status.
int Fail(int status, const std::string& where, const std::string& message) {
    Out().Failure(where, message);
    if (Out().Json()) Out().Exit(status);
    return status;
}

// The trace the command line or KYACCOUNT_TRACE asks for, and what it does when it is none.
// The client applies the variable itself (the library would read it at load), so it can say
// what a value that traces nothing means.
void ApplyTrace(const Options& opt, const std::optional<std::string>& variable) {
    long long level = opt.traceLevel;  // --trace-file alone has set it to 5
    std::string file;                  // --trace-file is already open
    if (level < 0 && variable) {
        const std::size_t colon = variable->find(':');
        const std::string levelText = variable->substr(0, colon);
        file = colon == std::string::npos ? "" : variable->substr(colon + 1);
        const std::string shown = "KYACCOUNT_TRACE=\"" + *variable + "\"";
        const char* todo = "KYACCOUNT_TRACE=5 (or 5:FILE) traces every line";
        if (levelText.empty()) {
            Out().Warning(shown + " names no level, so nothing is traced: " + todo);
            return;
        }
        if (!CheckNumber(levelText, "the level", 0, 255).empty()) {
            Out().Warning(shown + " is not a trace level (a number from 0 to 255), so nothing "
                          "is traced: " + todo);
            return;
        }
        level = Number(levelText);
        if (level == 0) return;
        if (level < 4) {
            Out().Warning(shown + " traces nothing: the component writes every line at level 4; " +
                          todo);
            return;
        }
    }
    if (level < 0) return;
    if (!file.empty() && !g_lib.SetTraceFile(file.c_str())) {
        Out().Warning("cannot open the trace file " + file + ", so nothing is traced");
        return;
    }
    WithStdoutOnStderr([&] { g_lib.SetTraceLevel(static_cast<int>(level)); });
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line = ParseCommandLine(argc, argv);
    Out().SetJson(line.options.json);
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
    InstallSignalHandlers();
    std::atexit(RemoveFetchedPictures);

    // The secrets leave the environment at once: no later reader of it (a core dump,
    // /proc/PID/environ) finds them. Steps take them from here.
    for (const std::string& name : {std::string("KYACCOUNT_PASSWORD"), opt.signKeyEnv,
                                    std::string("KYACCOUNT_SESSION_ID"),
                                    std::string("KYACCOUNT_THIRD_TOKEN"),
                                    std::string("KYACCOUNT_THIRD_SIG")})
        TakeFromEnvironment(name);
    std::optional<std::string> traceVariable;
    if (const char* t = std::getenv("KYACCOUNT_TRACE")) {
        traceVariable = t;
        unsetenv("KYACCOUNT_TRACE");
    }

    if (opt.config.empty()) opt.config = DefaultConfigFolder();
    if (!MakeFolders(opt.config))
        return Fail(kUsage, "kyaccount",
                    "cannot create " + opt.config + ": " + std::strerror(errno));
    // The component names its files by appending to the folder.
    if (opt.config.back() != '/') opt.config += '/';
    SecretText signKey;
    switch (Secret(opt.signKeyEnv.c_str(), "Sign key: ", signKey.text)) {
        case Asked::kGot: break;
        case Asked::kInterrupted:
            SignalFailure(g_signal);
            if (Out().Json()) Out().Exit(128 + g_signal);
            return 128 + g_signal;
        case Asked::kNoTerminal:
            return Fail(kUsage, "kyaccount",
                        "no sign key: set " + opt.signKeyEnv + " (there is no terminal to ask on)");
        case Asked::kEndOfInput:
            return Fail(kUsage, "kyaccount",
                        "no sign key was typed (end of input at the prompt, Ctrl-D): type it, or "
                        "set " + opt.signKeyEnv);
    }

    if (!g_lib.Load(opt.library.empty() ? DefaultLibrary() : opt.library))
        return Fail(kLibrary, "kyaccount", g_lib.missing);
    if (!opt.traceFile.empty() && !g_lib.SetTraceFile(opt.traceFile.c_str()))
        return Fail(kUsage, "kyaccount", "cannot open the trace file " + opt.traceFile);
    ApplyTrace(opt, traceVariable);
    int endpointsStatus = 0;
    const std::string endpoints = g_lib.Endpoints(&endpointsStatus);
    if (endpointsStatus < 0) Out().Warning(endpoints);

    IClassFactory* factory = nullptr;
    if (g_lib.DllGetClassObject(CLSID_KyUser, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory)) != S_OK ||
        !factory)
        return Fail(kLibrary, "kyaccount", "no class factory for CLSID_KyUser");
    IKyUser* user = nullptr;
    const HRESULT created =
        factory->CreateInstance(nullptr, IID_IKyUser, reinterpret_cast<void**>(&user));
    factory->Release();
    if (created != S_OK || !user)
        return Fail(kLibrary, "kyaccount",
                    "cannot create the account object (hr=" + std::to_string(created) + ")");

    Events events;
    EventSink sink(events);
    IConnectionPointContainer* container = nullptr;
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
    if (user->QueryInterface(IID_IConnectionPointContainer,
                             reinterpret_cast<void**>(&container)) != S_OK ||
        container->FindConnectionPoint(IID_IKyUserEvents, &point) != S_OK ||
        point->Advise(&sink, &cookie) != S_OK) {
        if (point) point->Release();
        if (container) container->Release();
        user->Release();
        return Fail(kLibrary, "kyaccount", "cannot connect the event sink");
    }

    user->Init(static_cast<DWORD>(opt.businessType), Bstr(opt.clientVersion), Bstr(opt.package),
               Bstr(signKey.text, true), static_cast<DWORD>(opt.vasId), Bstr(opt.config));
    Scrub(signKey.text);
    Out().Result("initialised", Fields().Text("config", opt.config),
                 "initialised: configuration folder " + opt.config);

    Session session(opt, user, events, endpointsStatus >= 0);
    const int status = session.Run(plan);
    session.ForgetQueued("the run ended");

    point->Unadvise(cookie);
    point->Release();
    container->Release();
    user->Release();
    Out().Exit(status);
    return status;
}
