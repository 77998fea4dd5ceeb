// kyaccount: drives the account component from the command line through its public ABI.
//
//   kyaccount [options] STEP [STEP...]
//
// Steps run in order in one process, each waiting for the events it causes. Secrets come from
// the environment or from a prompt that does not echo, and are never printed.
#include <dlfcn.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kyaccount/KyAccount.h"

namespace {

// Exit statuses.
enum Status {
    kOk = 0,
    kUsage = 1,
    kLibrary = 2,     // the library or the object could not be loaded or created
    kRefused = 3,     // the account object refused a call
    kServiceError = 4,
    kRequestError = 5,  // HTTP or transport failure
    kTimedOut = 6,
};

const char kUsageText[] =
    "usage: kyaccount [options] STEP [STEP...]\n"
    "\n"
    "steps (run in order, in one session):\n"
    "  login USER            password login (password: $KYACCOUNT_PASSWORD or a prompt)\n"
    "  key-login NAME        login with the key saved for NAME by an earlier login\n"
    "  session-login USERID  login with an existing session ($KYACCOUNT_SESSION_ID or a prompt)\n"
    "  token-login TYPE ID   login with an external account's token ($KYACCOUNT_THIRD_TOKEN or a\n"
    "                        prompt; signature $KYACCOUNT_THIRD_SIG, may be empty)\n"
    "  userinfo [VASID...]   print the identity, the profile and the VIP entries (default: the\n"
    "                        VAS id of --vas-id)\n"
    "  logout                log out and wait for the answer\n"
    "  wait SECONDS          keep pumping (channel messages, kick-outs) for SECONDS\n"
    "\n"
    "options:\n"
    "  --config DIR          configuration folder (default $XDG_CONFIG_HOME/kyaccount)\n"
    "  --business-type N     business type (default 1)\n"
    "  --client-version V    client version (default 1.0.0)\n"
    "  --package NAME        package name (default com.example.kyaccount-cli)\n"
    "  --vas-id N            value-added-service id (default 2)\n"
    "  --sign-key-env VAR    environment variable holding the sign key (default\n"
    "                        KYACCOUNT_SIGN_KEY); without it the key is asked for\n"
    "  --md5                 the password given is already its MD5 digest\n"
    "  --verify-code CODE    verification code for the next login\n"
    "  --session-type N      session type for session-login (default 0)\n"
    "  --origin-business N   business type of the session's origin (default 0)\n"
    "  --timeout SECONDS     longest wait for the events of one step (default 30)\n"
    "  --trace LEVEL         component trace level (5: everything), to standard error\n"
    "  --trace-file PATH     component trace lines appended to PATH\n"
    "  --library PATH        the component library (default $KYACCOUNT_LIBRARY, else beside\n"
    "                        the build tree, else the system search path)\n"
    "\n"
    "exit status: 0 success, 1 usage, 2 library or object not available, 3 call refused,\n"
    "4 the service answered with an error, 5 HTTP or transport failure, 6 no answer in time\n";

// ---- UTF-8 <-> UTF-16 ---------------------------------------------------------------------

std::u16string ToUtf16(const std::string& s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp = 0xFFFD;
        std::size_t n = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 6 && i + 1 < s.size()) {
            cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu), n = 2;
        } else if ((c >> 4) == 14 && i + 2 < s.size()) {
            cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu), n = 3;
        } else if ((c >> 3) == 30 && i + 3 < s.size()) {
            cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
                 (s[i + 3] & 0x3Fu),
            n = 4;
        }
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string ToUtf8(const char16_t* s, std::size_t len) {
    std::string out;
    for (std::size_t i = 0; i < len; ++i) {
        char32_t cp = s[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < len && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
        else if (cp >= 0xD800 && cp < 0xE000)
            cp = 0xFFFD;
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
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

    template <class F>
    bool Sym(F& fn, const char* name) {
        fn = reinterpret_cast<F>(dlsym(handle, name));
        if (!fn) std::fprintf(stderr, "kyaccount: %s is missing from the library\n", name);
        return fn != nullptr;
    }

    bool Load(const std::string& path) {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::fprintf(stderr, "kyaccount: cannot load %s: %s\n", path.c_str(), dlerror());
            return false;
        }
        return Sym(DllGetClassObject, "DllGetClassObject") &&
               Sym(DllCanUnloadNow, "DllCanUnloadNow") &&
               Sym(PumpMessages, "KyAccount_PumpMessages") &&
               Sym(SetTraceLevel, "KyAccount_SetTraceLevel") &&
               Sym(SetTraceFile, "KyAccount_SetTraceFile") &&
               Sym(SysAllocString, "SysAllocString") && Sym(SysFreeString, "SysFreeString") &&
               Sym(SysStringLen, "SysStringLen");
    }
};

Library g_lib;

// A BSTR argument that lives for one call.
class Bstr {
public:
    explicit Bstr(const std::string& utf8) {
        const std::u16string w = ToUtf16(utf8);
        m_b = g_lib.SysAllocString(w.c_str());
    }
    ~Bstr() { g_lib.SysFreeString(m_b); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return m_b; }

private:
    BSTR m_b;
};

std::string FromBstr(BSTR b) { return b ? ToUtf8(b, g_lib.SysStringLen(b)) : std::string(); }

// Reads an out BSTR and frees it.
std::string TakeBstr(BSTR b) {
    std::string s = FromBstr(b);
    if (b) g_lib.SysFreeString(b);
    return s;
}

// ---- Events ---------------------------------------------------------------------------------

struct Events {
    int loginResults = 0, userInfoResults = 0, logoutResults = 0, requestErrors = 0;
    int sessionEnds = 0;
    LONG lastCode = 0;
};

class EventSink final : public IKyUserEvents {
public:
    explicit EventSink(Events& events) : m_events(events) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IKyUserEvents) {
            *ppv = static_cast<IKyUserEvents*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { return --m_refs; }  // lives on main's stack

    HRESULT OnRequestError(LONG code) override {
        std::printf("event OnRequestError: code=%d\n", code);
        ++m_events.requestErrors;
        m_events.lastCode = code;
        return S_OK;
    }
    HRESULT OnLoginResult(LONG code, BSTR desc, BSTR url, BOOL retry) override {
        Print("OnLoginResult", code, desc, url, retry);
        ++m_events.loginResults;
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
        return S_OK;
    }
    HRESULT OnKickOut() override {
        std::printf("event OnKickOut\n");
        ++m_events.sessionEnds;
        return S_OK;
    }
    HRESULT OnChannelOffline() override {
        std::printf("event OnChannelOffline\n");
        ++m_events.sessionEnds;
        return S_OK;
    }
    HRESULT OnSessionTimeout() override {
        std::printf("event OnSessionTimeout\n");
        ++m_events.sessionEnds;
        return S_OK;
    }
    HRESULT OnChannelMessage(BSTR type, BSTR message) override {
        // The message is decrypted channel content: only its size is shown.
        std::printf("event OnChannelMessage: type=\"%s\" message=%zu bytes\n",
                    FromBstr(type).c_str(), FromBstr(message).size());
        return S_OK;
    }
    HRESULT OnReserved(LONG value) override {
        std::printf("event OnReserved: %d\n", value);
        return S_OK;
    }

private:
    static void Print(const char* name, LONG code, BSTR desc, BSTR url, BOOL retry) {
        std::printf("event %s: errorCode=%d errorDesc=\"%s\" errorUrl=\"%s\" retry=%d\n", name,
                    code, FromBstr(desc).c_str(), FromBstr(url).c_str(), retry);
        std::fflush(stdout);
    }

    Events& m_events;
    std::atomic<ULONG> m_refs{1};
};

// ---- Helpers --------------------------------------------------------------------------------

// A secret from the environment, or typed at the terminal without echo.
std::optional<std::string> Secret(const char* envName, const std::string& prompt) {
    if (const char* v = std::getenv(envName)) return std::string(v);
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
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::fprintf(tty, "%s", prompt.c_str());
    std::fflush(tty);
    char line[1024];
    std::string value;
    if (std::fgets(line, sizeof line, tty)) value = line;
    if (isTerm) tcsetattr(fd, TCSAFLUSH, &old);
    std::fprintf(tty, "\n");
    std::fclose(tty);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    return value;
}

std::string ExecutableFolder() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string DefaultLibrary() {
    if (const char* v = std::getenv("KYACCOUNT_LIBRARY")) return v;
    const std::string beside = ExecutableFolder() + "/../../" KY_CLI_LIBRARY_NAME;
    if (access(beside.c_str(), R_OK) == 0) return beside;
    return KY_CLI_LIBRARY_NAME;
}

std::string DefaultConfigFolder() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x) + "/kyaccount";
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config/kyaccount";
    return "./kyaccount-config";
}

bool MakeFolders(const std::string& path) {
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        const std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool ParseInt(const char* text, long long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

struct Options {
    std::string library, config;
    long long businessType = 1, vasId = 2, sessionType = 0, originBusiness = 0;
    std::string clientVersion = "1.0.0", package = "com.example.kyaccount-cli";
    std::string signKeyEnv = "KYACCOUNT_SIGN_KEY";
    bool md5 = false;
    std::string verifyCode;
    long long timeoutSeconds = 30;
    long long traceLevel = -1;
    std::string traceFile;
};

// ---- The session ----------------------------------------------------------------------------

class Session {
public:
    Session(const Options& options, IKyUser* user, Events& events)
        : m_opt(options), m_user(user), m_events(events) {}

    // Pumps until `done` or the step's time-out.
    bool PumpUntil(const std::function<bool()>& done, long long seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            g_lib.PumpMessages(50);
        }
        return true;
    }

    // Waits for the outcome of a login call that was accepted: the login answer and, after a
    // success, the user information.
    int AwaitLogin(HRESULT hr, const char* what) {
        if (hr != S_OK) {
            std::printf("%s: refused by the account object (hr=%d)\n", what, hr);
            return kRefused;
        }
        const int logins = m_events.loginResults, errors = m_events.requestErrors;
        const int infos = m_events.userInfoResults;
        if (!PumpUntil([&] { return m_events.loginResults > logins || m_events.requestErrors > errors; },
                       m_opt.timeoutSeconds)) {
            std::printf("%s: no answer within %lld s\n", what, m_opt.timeoutSeconds);
            m_user->ResetLogin();
            return kTimedOut;
        }
        if (m_events.requestErrors > errors) return kRequestError;
        if (m_events.lastCode != 0) return kServiceError;
        if (!PumpUntil([&] { return m_events.userInfoResults > infos || m_events.requestErrors > errors; },
                       m_opt.timeoutSeconds)) {
            std::printf("%s: no user information within %lld s\n", what, m_opt.timeoutSeconds);
            return kTimedOut;
        }
        PrintIdentity();
        return m_events.requestErrors > errors ? kRequestError : kOk;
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
            g_lib.SysFreeString(session);
            login->GetUserID(&id);
            login->GetUserNewNo(&newNo);
            login->GetAccount(&account);
            login->GetUserName(&name);
            login->GetNickName(&nick);
            std::printf("logged in: userID=%llu userName=\"%s\" userNewNo=%llu nickName=\"%s\" "
                        "account=%d\n",
                        static_cast<unsigned long long>(id), TakeBstr(name).c_str(),
                        static_cast<unsigned long long>(newNo), TakeBstr(nick).c_str(), account);
        } else {
            std::printf("not logged in\n");
        }
        login->Release();
    }

    int UserInfo(const std::vector<long long>& vasIds) {
        PrintIdentity();
        IKyUserVipInfo* info = nullptr;
        if (m_user->QueryInterface(IID_IKyUserVipInfo, reinterpret_cast<void**>(&info)) != S_OK)
            return kLibrary;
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

        int status = kOk;
        for (long long vas : vasIds) {
            const LONG id = static_cast<LONG>(vas);
            BOOL isVip = 0;
            if (info->GetIsVipEx(id, &isVip) != S_OK) {
                std::printf("vip %d: no entry\n", id);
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
            std::printf("vip %d:\n", id);
            std::printf("  vip            %s\n", isVip ? "yes" : "no");
            std::printf("  level          %d\n", level);
            std::printf("  expires        %s\n", TakeBstr(expire).c_str());
            std::printf("  VAS type       %d\n", type);
            std::printf("  pay id         %d\n", payId);
            std::printf("  pay name       %s\n", TakeBstr(payName).c_str());
            std::printf("  growth         %lld\n", static_cast<long long>(grow));
            std::printf("  yearly         %s\n", year ? "yes" : "no");
            std::printf("  day growth     %s\n", hasDay ? std::to_string(dayGrow).c_str() : "-");
            std::printf("  auto deduct    %s\n", hasDeduct ? (autoDeduct ? "yes" : "no") : "-");
            std::printf("  remind         %s\n", hasRemind ? (remind ? "yes" : "no") : "-");
            std::printf("  registered     %s\n", hasReg ? TakeBstr(reg).c_str() : "-");
        }
        info->Release();
        return status;
    }

    int Logout() {
        const HRESULT hr = m_user->Logout();
        if (hr != S_OK) {
            std::printf("logout: refused by the account object (hr=%d)\n", hr);
            return kRefused;
        }
        const int before = m_events.logoutResults;
        if (!PumpUntil([&] { return m_events.logoutResults > before; }, m_opt.timeoutSeconds)) {
            std::printf("logout: no answer within %lld s\n", m_opt.timeoutSeconds);
            return kTimedOut;
        }
        return m_events.lastCode == 0 ? kOk : kServiceError;
    }

    int Run(std::vector<std::string> steps) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const std::string& step = steps[i];
            auto arg = [&](const char* what) -> std::optional<std::string> {
                if (i + 1 >= steps.size()) {
                    std::fprintf(stderr, "kyaccount: %s needs %s\n", step.c_str(), what);
                    return std::nullopt;
                }
                return steps[++i];
            };
            std::printf("== %s\n", step.c_str());
            std::fflush(stdout);
            int status = kOk;
            if (step == "login") {
                const auto user = arg("a user name");
                if (!user) return kUsage;
                const auto password = Secret("KYACCOUNT_PASSWORD", "Password for " + *user + ": ");
                if (!password) return kUsage;
                status = AwaitLogin(m_user->Login(Bstr(*user), Bstr(*password),
                                                  Bstr(m_opt.verifyCode), 1, m_opt.md5 ? 1 : 0),
                                    "login");
            } else if (step == "key-login") {
                const auto name = arg("a name");
                if (!name) return kUsage;
                status = AwaitLogin(m_user->KeyLogin(Bstr(*name)), "key-login");
            } else if (step == "session-login") {
                const auto id = arg("a user ID");
                long long userId = 0;
                if (!id || !ParseInt(id->c_str(), userId)) return kUsage;
                const auto session = Secret("KYACCOUNT_SESSION_ID", "Session ID: ");
                if (!session) return kUsage;
                status = AwaitLogin(
                    m_user->SessionLogin(static_cast<ULONGLONG>(userId), Bstr(*session),
                                         static_cast<DWORD>(m_opt.sessionType),
                                         static_cast<DWORD>(m_opt.originBusiness)),
                    "session-login");
            } else if (step == "token-login") {
                const auto type = arg("a third type");
                const auto id = type ? arg("a third ID") : std::nullopt;
                if (!id) return kUsage;
                const auto token = Secret("KYACCOUNT_THIRD_TOKEN", "Token: ");
                if (!token) return kUsage;
                const char* sig = std::getenv("KYACCOUNT_THIRD_SIG");
                status = AwaitLogin(m_user->TokenLogin(Bstr(*type), Bstr(*id), Bstr(*token),
                                                       Bstr(sig ? sig : "")),
                                    "token-login");
            } else if (step == "userinfo") {
                std::vector<long long> ids;
                long long v = 0;
                while (i + 1 < steps.size() && ParseInt(steps[i + 1].c_str(), v)) {
                    ids.push_back(v);
                    ++i;
                }
                if (ids.empty()) ids.push_back(m_opt.vasId);
                status = UserInfo(ids);
            } else if (step == "logout") {
                status = Logout();
            } else if (step == "wait") {
                const auto s = arg("a number of seconds");
                long long seconds = 0;
                if (!s || !ParseInt(s->c_str(), seconds)) return kUsage;
                PumpUntil([] { return false; }, seconds);
            } else {
                std::fprintf(stderr, "kyaccount: unknown step \"%s\"\n%s", step.c_str(), kUsageText);
                return kUsage;
            }
            if (status != kOk) return status;
        }
        return kOk;
    }

private:
    const Options& m_opt;
    IKyUser* m_user;
    Events& m_events;
};

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    std::vector<std::string> steps;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kyaccount: %s needs a value\n", a.c_str());
                std::exit(kUsage);
            }
            return argv[++i];
        };
        auto number = [&](long long& out) {
            if (!ParseInt(value(), out)) {
                std::fprintf(stderr, "kyaccount: %s needs a number\n", a.c_str());
                std::exit(kUsage);
            }
        };
        if (a == "-h" || a == "--help") {
            std::printf("%s", kUsageText);
            return kOk;
        } else if (a == "--library") opt.library = value();
        else if (a == "--config") opt.config = value();
        else if (a == "--business-type") number(opt.businessType);
        else if (a == "--client-version") opt.clientVersion = value();
        else if (a == "--package") opt.package = value();
        else if (a == "--vas-id") number(opt.vasId);
        else if (a == "--sign-key-env") opt.signKeyEnv = value();
        else if (a == "--md5") opt.md5 = true;
        else if (a == "--verify-code") opt.verifyCode = value();
        else if (a == "--session-type") number(opt.sessionType);
        else if (a == "--origin-business") number(opt.originBusiness);
        else if (a == "--timeout") number(opt.timeoutSeconds);
        else if (a == "--trace") number(opt.traceLevel);
        else if (a == "--trace-file") opt.traceFile = value();
        else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "kyaccount: unknown option %s\n%s", a.c_str(), kUsageText);
            return kUsage;
        } else {
            steps.assign(argv + i, argv + argc);
            break;
        }
    }
    if (steps.empty()) {
        std::fprintf(stderr, "%s", kUsageText);
        return kUsage;
    }
    if (opt.config.empty()) opt.config = DefaultConfigFolder();
    if (!MakeFolders(opt.config)) {
        std::fprintf(stderr, "kyaccount: cannot create %s\n", opt.config.c_str());
        return kUsage;
    }
    // The component names its files by appending to the folder.
    if (opt.config.back() != '/') opt.config += '/';
    const auto signKey = Secret(opt.signKeyEnv.c_str(), "Sign key: ");
    if (!signKey) return kUsage;

    if (!g_lib.Load(opt.library.empty() ? DefaultLibrary() : opt.library)) return kLibrary;
    if (!opt.traceFile.empty()) g_lib.SetTraceFile(opt.traceFile.c_str());
    if (opt.traceLevel >= 0) g_lib.SetTraceLevel(static_cast<int>(opt.traceLevel));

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
    factory->Release();
    if (created != S_OK || !user) {
        std::fprintf(stderr, "kyaccount: cannot create the account object (hr=%d)\n", created);
        return kLibrary;
    }

    Events events;
    EventSink sink(events);
    IConnectionPointContainer* container = nullptr;
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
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

    user->Init(static_cast<DWORD>(opt.businessType), Bstr(opt.clientVersion), Bstr(opt.package),
               Bstr(*signKey), static_cast<DWORD>(opt.vasId), Bstr(opt.config));
    std::printf("initialised: configuration folder %s\n", opt.config.c_str());

    const int status = Session(opt, user, events).Run(steps);

    point->Unadvise(cookie);
    point->Release();
    container->Release();
    user->Release();
    std::printf("exit status %d\n", status);
    return status;
}
