/// \file kyaccount.hpp
/// \brief KyAccount for C++17: a header-only layer over the COM-style ABI of KyAccount.h.
///
///     kyaccount::Events events;
///     events.onLoginResult = [](const kyaccount::Result& r) { ... };
///     kyaccount::Account account(std::move(events));
///     account.Init({.signKey = key, .vasId = 2, .configFolder = dir});
///     account.Login("demo", password);
///     while (...) kyaccount::Pump(100);
///     account.LogoutAndWait(5000);  // a logout still on its way is dropped with the object
///
/// (kyaccount_glib.hpp and kyaccount_qt.hpp pump from a GLib or Qt loop instead.)
///
/// - Interface pointers are owned (Ptr releases what it holds); strings are UTF-8 std::string in
///   and out, converted to and from BSTRs here.
/// - An Account belongs to the thread that created it: call it there, and pump that thread with
///   kyaccount::Pump. Every callback of Events runs on that thread, inside Pump, never elsewhere.
/// - Nothing thrown crosses into the library: an exception thrown by a callback is caught at the
///   ABI, kept, and rethrown by the Pump call that delivered the event. The wrapper itself throws
///   only std::bad_alloc.
/// - Methods return the library's HRESULT: S_OK (0) accepted, S_FALSE (1) refused (wrong state,
///   nothing to act on), a negative code on an error. The outcome of an accepted call arrives
///   as an event.
///
/// Link the library (CMake: KyAccount::KyAccount; pkg-config: kyaccount).
#ifndef KYACCOUNT_KYACCOUNT_HPP
#define KYACCOUNT_KYACCOUNT_HPP

#if __cplusplus < 201703L
#error "kyaccount.hpp needs C++17; KyAccount.h serves C++11 and C"
#endif

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "KyAccount.h"

/// The C++17 wrapper of the component.
namespace kyaccount {

// ---- Strings ----------------------------------------------------------------------------------

/// UTF-8 to UTF-16 (an invalid sequence becomes U+FFFD).
/// \param s UTF-8 text
/// \return the same text as UTF-16
inline std::u16string Utf16(const std::string& s) {
    std::u16string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
        bool ok = n != 0 && i + n <= s.size();
        for (std::size_t k = 1; ok && k < n; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            ok = (d >> 6) == 2;
            cp = (cp << 6) | (d & 0x3Fu);
        }
        if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
            out += u'\uFFFD';
            i += 1;
            continue;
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

/// UTF-16 to UTF-8 (a lone surrogate becomes U+FFFD).
/// \param s the units
/// \param len how many
/// \return the same text as UTF-8
inline std::string Utf8(const char16_t* s, std::size_t len) {
    std::string out;
    out.reserve(len);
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

/// A BSTR as UTF-8; the BSTR stays the caller's.
/// \param b the string, or NULL (the empty text)
/// \return the text as UTF-8
inline std::string Utf8(BSTR b) { return b ? Utf8(b, SysStringLen(b)) : std::string(); }

/// A BSTR argument for the length of one call.
class Bstr {
public:
    /// Allocates the BSTR; throws std::bad_alloc when memory is short.
    /// \param utf8 the text
    explicit Bstr(const std::string& utf8) {
        const std::u16string w = Utf16(utf8);
        m_b = SysAllocStringLen(w.data(), static_cast<unsigned int>(w.size()));
        if (!m_b) throw std::bad_alloc();
    }
    ~Bstr() { SysFreeString(m_b); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    /// The BSTR, valid while this object lives.
    operator BSTR() const { return m_b; }

private:
    BSTR m_b = nullptr;
};

/// An out BSTR the caller owns, read as UTF-8 and freed.
/// \param b the string (freed here)
/// \return its text as UTF-8
inline std::string Take(BSTR b) {
    std::string s = Utf8(b);
    SysFreeString(b);
    return s;
}

// ---- Owning interface pointer -------------------------------------------------------------

/// An owning interface pointer: releases what it holds.
/// \tparam T the interface
template <class T>
class Ptr {
public:
    Ptr() = default;
    ~Ptr() { Reset(); }
    /// Shares the interface (adds a reference).
    /// \param o the pointer copied
    Ptr(const Ptr& o) : m_p(o.m_p) {
        if (m_p) m_p->AddRef();
    }
    /// Takes the interface over.
    /// \param o the pointer emptied
    Ptr(Ptr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    /// Holds what `o` held, releasing what this held.
    /// \param o the pointer taken
    /// \return this pointer
    Ptr& operator=(Ptr o) noexcept {
        std::swap(m_p, o.m_p);
        return *this;
    }

    /// Takes over a reference the caller holds.
    /// \param p the interface, or NULL
    /// \return the owning pointer
    static Ptr Adopt(T* p) {
        Ptr r;
        r.m_p = p;
        return r;
    }
    /// Releases what is held.
    void Reset() {
        if (m_p) std::exchange(m_p, nullptr)->Release();
    }
    /// For out arguments: releases what is held and gives the slot.
    /// \return the slot
    T** Put() {
        Reset();
        return &m_p;
    }
    /// Put() for QueryInterface-style out arguments.
    /// \return the slot
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }

    /// \return the interface, or NULL; still owned here
    T* Get() const { return m_p; }
    /// \return the interface, for calls
    T* operator->() const { return m_p; }
    /// \return whether an interface is held
    explicit operator bool() const { return m_p != nullptr; }

    /// The same object asked for another interface.
    /// \tparam U the interface wanted
    /// \param iid its identifier
    /// \return the interface; empty when the object has none
    template <class U>
    Ptr<U> As(REFIID iid) const {
        Ptr<U> r;
        if (m_p && m_p->QueryInterface(iid, r.PutVoid()) != S_OK) r.Reset();
        return r;
    }

private:
    T* m_p = nullptr;
};

// ---- Records --------------------------------------------------------------------------------

/// The arguments of IKyUser::Init. The configuration folder is created when missing (0700); the
/// library saves the login keys and the server list there.
struct InitOptions {
    uint32_t businessType = 1;            ///< the application's business type
    std::string clientVersion = "1.0.0";  ///< the application's version text
    std::string packageName;              ///< the application's package name
    std::string signKey;                  ///< the signing key the service gave (a secret)
    uint32_t vasId = 0;                   ///< the VAS id the plain VIP getters answer for
    std::string configFolder;             ///< the configuration folder (login keys, server list)
};

/// The answer of a login, user-information or logout request.
struct Result {
    int32_t code = 0;         ///< 0: success; else the service's code (DescribeError has words)
    std::string description;  ///< the service's words
    std::string url;          ///< for some failures, a page that explains or resolves them
    bool retry = false;       ///< the service says the same request may succeed when tried again
};

/// Who is logged in (IKyLoginResult).
struct Identity {
    uint64_t userId = 0;    ///< the user ID
    std::string userName;   ///< the user name
    uint64_t userNewNo = 0; ///< the user's number
    std::string nickName;   ///< the nickname
    int32_t account = 0;    ///< the account kind the service gave
};

/// The profile of the user-information answer (IKyUserInfo). Members the service did not send
/// keep their defaults.
struct Profile {
    int32_t rank = 0;            ///< the rank
    int32_t order = 0;           ///< the order
    int32_t role = 0;            ///< the role
    int32_t todayScore = 0;      ///< today's score
    bool subAccount = false;     ///< the account is a sub-account
    bool specialNumber = false;  ///< the user's number is a special one
    std::string country;         ///< the country
    std::string province;        ///< the province
    std::string city;            ///< the city
    std::string birthday;        ///< the birthday, as the service writes it
    std::string sex;             ///< the sex, as the service writes it
    std::string personalSign;    ///< the personal signature
    std::string avatarUrl;       ///< the address of the avatar picture
    std::string mobile;          ///< the mobile number, as the service masks it
};

/// The VIP entry of one value-added service (IKyUserVipInfo).
struct Vip {
    bool isVip = false;                       ///< the user is a VIP of the service
    bool yearly = false;                      ///< the membership is a yearly one
    int32_t level = 0;                        ///< the VIP level
    int32_t vasType = 0;                      ///< the VAS type
    int32_t payId = 0;                        ///< the payment plan's id
    int64_t growth = 0;                       ///< the VIP growth points
    std::string expireDate;                   ///< the membership's end date
    std::string payName;                      ///< the payment plan's name
    std::optional<int32_t> dayGrowth;         ///< today's growth points (not in every answer)
    std::optional<bool> autoDeduct;           ///< renews by automatic payment (not always sent)
    std::optional<bool> remind;               ///< reminded before it ends (not always sent)
    std::optional<std::string> registerTime;  ///< when it began (not always sent)
};

/// Callbacks for the events of one Account; any may be left empty. They run on the account's
/// owner thread, inside Pump; they may call the account, pump, or destroy it. An exception they
/// throw is rethrown by the Pump that delivered the event.
struct Events {
    /// A request got no usable answer; the code's words come from DescribeError.
    std::function<void(int32_t code)> onRequestError;
    /// The answer to a login; after a success GetIdentity serves it and onUserInfoResult follows.
    std::function<void(const Result&)> onLoginResult;
    /// The user information after a login (or a profile change); GetProfile and GetVip serve it.
    std::function<void(const Result&)> onUserInfoResult;
    /// The answer to Logout (or its failure); the login is forgotten either way.
    std::function<void(const Result&)> onLogoutResult;
    /// The verification picture GetVerifyCodePicture asked for: whether it came, and its file.
    std::function<void(bool ok, const std::string& picturePath)> onVerifyCodePicture;
    /// The user logged in elsewhere: the session has ended.
    std::function<void()> onKickOut;
    /// The session's message channel got no answer for three polls in a row.
    std::function<void()> onChannelOffline;
    /// The service ended the session.
    std::function<void()> onSessionTimeout;
    /// A message of another type arrived on the session's channel.
    std::function<void(const std::string& type, const std::string& message)> onChannelMessage;
};

// ---- Functions of the library ---------------------------------------------------------------

namespace detail {
inline std::exception_ptr& PendingException() {
    static thread_local std::exception_ptr pending;
    return pending;
}
}  // namespace detail

/// Delivers this thread's events and timers, waiting up to `timeoutMs` for more. Rethrows the
/// first exception a callback threw during the call. May be called from inside a callback.
/// \param timeoutMs the longest wait in milliseconds; 0 delivers only what is ready
/// \return how many messages and timers were delivered
inline int Pump(uint32_t timeoutMs) {
    const int n = KyAccount_PumpMessages(timeoutMs);
    if (std::exception_ptr e = std::exchange(detail::PendingException(), nullptr))
        std::rethrow_exception(e);
    return n;
}

/// Pumps until `done()` holds or `timeoutMs` passed.
/// \param done checked before each pump
/// \param timeoutMs the longest wait in milliseconds
/// \return true when `done()` held, false when the time ran out
inline bool PumpUntil(const std::function<bool()>& done, uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        Pump(left.count() < 100 ? static_cast<uint32_t>(left.count()) : 100);
    }
    return true;
}

/// A descriptor readable while this thread has events waiting: poll it in the application's own
/// loop, then Pump(0). Do not read from it or close it.
/// \return the descriptor
inline int MessageFd() { return KyAccount_GetMessageFd(); }

/// Words for a code of the component (KyAccount_DescribeError): the code of onRequestError
/// ("connection refused", "network unreachable", "certificate not trusted", ...) and the outcome
/// codes of the trace and the statistics. Any thread.
/// \param code the code of onRequestError, or an outcome code
/// \return the words
inline std::string DescribeError(int32_t code) { return KyAccount_DescribeError(code); }

/// Words for the code of a service answer (KyAccount_DescribeServiceError): success, web
/// verification required, or a refusal whose reason is the answer's description. Any thread.
/// \param code the code of a Result
/// \return the words
inline std::string DescribeServiceError(int32_t code) {
    return KyAccount_DescribeServiceError(code);
}

/// Where the endpoints come from, with a line that says which and why. Any thread.
/// \param[out] text optional: the line
/// \return 1 the file KYACCOUNT_ENDPOINTS names, 0 the built-in ones, -1 the built-in ones
///         because that file is unusable
inline int EndpointsStatus(std::string* text = nullptr) {
    char buf[1024];
    const int status = KyAccount_GetEndpointsStatus(buf, sizeof buf);
    if (text) *text = buf;
    return status;
}

// ---- The account ----------------------------------------------------------------------------

namespace detail {

// A loop adapter's pass: pumps what is ready and never lets a callback's exception into the
// loop; it goes to the handler, or the first one is kept until RethrowPending.
class LoopPass {
public:
    explicit LoopPass(std::function<void(std::exception_ptr)> onException)
        : m_onException(std::move(onException)) {}

    void Run() noexcept {
        try {
            Pump(0);
        } catch (...) {
            Keep(std::current_exception());
        }
    }
    void RethrowPending() {
        if (std::exception_ptr e = std::exchange(m_pending, nullptr)) std::rethrow_exception(e);
    }

private:
    void Keep(std::exception_ptr e) noexcept {
        if (m_onException) {
            try {
                m_onException(e);
            } catch (...) {
            }
        } else if (!m_pending) {
            m_pending = e;
        }
    }

    std::function<void(std::exception_ptr)> m_onException;
    std::exception_ptr m_pending;
};

// The IKyUserEvents sink: turns calls into callbacks and keeps exceptions on this side.
class Sink final : public IKyUserEvents {
public:
    explicit Sink(Events events) : m_events(std::move(events)) {}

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
    ULONG Release() override {
        const ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }

    HRESULT OnRequestError(LONG code) override { return Call(m_events.onRequestError, code); }
    HRESULT OnLoginResult(LONG code, BSTR desc, BSTR url, BOOL retry) override {
        return CallResult(m_events.onLoginResult, code, desc, url, retry);
    }
    HRESULT OnUserInfoResult(LONG code, BSTR desc, BSTR url, BOOL retry) override {
        return CallResult(m_events.onUserInfoResult, code, desc, url, retry);
    }
    HRESULT OnLogoutResult(LONG code, BSTR desc, BSTR url, BOOL retry) override {
        return Guard([&] {
            m_lastLogout = Result{code, Utf8(desc), Utf8(url), retry != 0};
            ++m_logoutAnswers;
            if (m_events.onLogoutResult) m_events.onLogoutResult(m_lastLogout);
        });
    }
    // Logout answers so far, and the last one (owner thread only).
    uint64_t LogoutAnswers() const { return m_logoutAnswers; }
    const Result& LastLogout() const { return m_lastLogout; }
    HRESULT OnVerifyCodePicture(BOOL ok, BSTR path) override {
        return Guard([&] {
            if (m_events.onVerifyCodePicture) m_events.onVerifyCodePicture(ok != 0, Utf8(path));
        });
    }
    HRESULT OnKickOut() override { return Call(m_events.onKickOut); }
    HRESULT OnChannelOffline() override { return Call(m_events.onChannelOffline); }
    HRESULT OnSessionTimeout() override { return Call(m_events.onSessionTimeout); }
    HRESULT OnChannelMessage(BSTR type, BSTR message) override {
        return Guard([&] {
            if (m_events.onChannelMessage) m_events.onChannelMessage(Utf8(type), Utf8(message));
        });
    }
    HRESULT OnReserved(LONG) override { return S_OK; }

private:
    template <class F>
    static HRESULT Guard(F&& f) noexcept {
        try {
            f();
        } catch (...) {
            if (!PendingException()) PendingException() = std::current_exception();
        }
        return S_OK;
    }
    template <class Fn, class... A>
    static HRESULT Call(const Fn& fn, A... args) noexcept {
        return Guard([&] {
            if (fn) fn(args...);
        });
    }
    static HRESULT CallResult(const std::function<void(const Result&)>& fn, LONG code, BSTR desc,
                              BSTR url, BOOL retry) noexcept {
        return Guard([&] {
            if (fn) fn(Result{code, Utf8(desc), Utf8(url), retry != 0});
        });
    }

    Events m_events;
    std::atomic<ULONG> m_refs{1};
    uint64_t m_logoutAnswers = 0;
    Result m_lastLogout;
};

}  // namespace detail

/// One account object: it belongs to the thread that created it, where every method is called
/// and every event runs (inside Pump). Destroying it drops requests still running without their
/// events and without logging out: pump until onLogoutResult first.
class Account {
public:
    /// Creates the account object on this thread and connects `events`. Status() says whether
    /// that worked; every method of an account that failed to start returns E_UNEXPECTED.
    /// \param events the callbacks
    explicit Account(Events events = {}) {
        Ptr<IClassFactory> factory;
        m_status = DllGetClassObject(CLSID_KyUser, IID_IClassFactory, factory.PutVoid());
        if (m_status != S_OK) return;
        m_status = factory->CreateInstance(nullptr, IID_IKyUser, m_user.PutVoid());
        if (m_status != S_OK) return;
        Ptr<IConnectionPointContainer> container =
            m_user.As<IConnectionPointContainer>(IID_IConnectionPointContainer);
        if (!container) {
            m_status = E_NOINTERFACE;
            return;
        }
        m_status = container->FindConnectionPoint(IID_IKyUserEvents, m_point.Put());
        if (m_status != S_OK) return;
        m_sink = Ptr<detail::Sink>::Adopt(new detail::Sink(std::move(events)));
        m_status = m_point->Advise(m_sink.Get(), &m_cookie);
    }
    ~Account() {
        if (m_point && m_cookie) m_point->Unadvise(m_cookie);
    }
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    /// \return S_OK when the object exists and its events are connected
    HRESULT Status() const { return m_status; }

    /// Creates the configuration folder when missing and initialises the object (IKyUser::Init).
    /// \param o the options
    /// \return S_OK; E_INVALIDARG without a folder; an error when the folder cannot be made
    HRESULT Init(const InitOptions& o) {
        if (m_status != S_OK) return E_UNEXPECTED;
        std::string folder = o.configFolder;
        if (folder.empty()) return E_INVALIDARG;
        if (folder.back() != '/') folder += '/';
        for (std::size_t pos = 1; pos < folder.size(); ++pos) {
            if (folder[pos] != '/') continue;
            if (mkdir(folder.substr(0, pos).c_str(), 0700) != 0 && errno != EEXIST)
                return HRESULT_FROM_WIN32(5);  // the folder cannot be made: access denied
        }
        return m_user->Init(o.businessType, Bstr(o.clientVersion), Bstr(o.packageName),
                            Bstr(o.signKey), o.vasId, Bstr(folder));
    }
    /// IKyUser::Uninit. \return S_OK
    HRESULT Uninit() { return Run([&] { return m_user->Uninit(); }); }

    /// Starts a password login (IKyUser::Login); onLoginResult or onRequestError follows.
    /// \param user the user name
    /// \param password the password (or its MD5 digest in hex with `md5Password`)
    /// \param verifyCode the code of the last verification picture, or empty
    /// \param savePassword keep the login key for a later KeyLogin
    /// \param md5Password `password` is the digest
    /// \return S_OK when the request went out, S_FALSE while another login runs
    HRESULT Login(const std::string& user, const std::string& password,
                  const std::string& verifyCode = "", bool savePassword = true,
                  bool md5Password = false) {
        return Run([&] {
            return m_user->Login(Bstr(user), Bstr(password), Bstr(verifyCode), savePassword,
                                 md5Password);
        });
    }
    /// Starts a login with the login key saved for `name` (IKyUser::KeyLogin).
    /// \param name the user name
    /// \return S_OK, or S_FALSE when no key is saved or a login runs
    HRESULT KeyLogin(const std::string& name) {
        return Run([&] { return m_user->KeyLogin(Bstr(name)); });
    }
    /// Starts a login with a login key the application kept (IKyUser::KeyLoginEx).
    /// \param userId the key's user ID
    /// \param loginKey the key (a secret)
    /// \return S_OK, or S_FALSE while a login runs
    HRESULT KeyLogin(uint64_t userId, const std::string& loginKey) {
        return Run([&] { return m_user->KeyLoginEx(userId, Bstr(loginKey)); });
    }
    /// Starts a login with an existing session (IKyUser::SessionLogin).
    /// \param userId the session's user ID
    /// \param sessionId the session ID (a secret)
    /// \param sessionType the session's type
    /// \param originBusinessType the business type of the application that made it
    /// \return S_OK, or S_FALSE while a login runs
    HRESULT SessionLogin(uint64_t userId, const std::string& sessionId, uint32_t sessionType = 0,
                         uint32_t originBusinessType = 0) {
        return Run([&] {
            return m_user->SessionLogin(userId, Bstr(sessionId), sessionType, originBusinessType);
        });
    }
    /// Starts a login with an external account's token (IKyUser::TokenLogin).
    /// \param thirdType the external account's kind
    /// \param thirdId its ID
    /// \param token its token (a secret)
    /// \param signature the token's signature, or empty
    /// \return S_OK, or S_FALSE while a login runs
    HRESULT TokenLogin(const std::string& thirdType, const std::string& thirdId,
                       const std::string& token, const std::string& signature = "") {
        return Run([&] {
            return m_user->TokenLogin(Bstr(thirdType), Bstr(thirdId), Bstr(token),
                                      Bstr(signature));
        });
    }
    /// Ends the session (IKyUser::Logout); onLogoutResult follows while the thread pumps. A
    /// request still on its way when the Account is destroyed is dropped unanswered, so the
    /// service keeps that session open until it expires: pump until the answer, or use
    /// LogoutAndWait.
    /// \return S_OK, or S_FALSE when nobody is logged in
    HRESULT Logout() { return Run([&] { return m_user->Logout(); }); }
    /// Logs out and pumps this thread until the logout's answer arrived or `timeoutMs` passed;
    /// every other event of the thread is delivered meanwhile, as by Pump. Owner thread only;
    /// not from inside a callback of this account.
    /// \param timeoutMs the longest wait, in milliseconds
    /// \param answer receives the answer when it arrived (its code 0: the service ended the
    ///        session); may be null
    /// \return S_OK when the answer arrived; S_FALSE when nobody is logged in or a login is still
    ///         running (nothing sent); HRESULT_FROM_WIN32(ERROR_TIMEOUT) when no answer came in
    ///         time (a logout whose request failed brings none)
    HRESULT LogoutAndWait(uint32_t timeoutMs, Result* answer = nullptr) {
        if (m_status != S_OK) return E_UNEXPECTED;
        const uint64_t before = m_sink->LogoutAnswers();
        const HRESULT hr = m_user->Logout();
        if (hr != S_OK) return hr;
        if (!PumpUntil([&] { return m_sink->LogoutAnswers() != before; }, timeoutMs))
            return HRESULT_FROM_WIN32(1460);  // ERROR_TIMEOUT
        if (answer) *answer = m_sink->LastLogout();
        return S_OK;
    }
    /// Forgets a login still running (IKyUser::ResetLogin). \return S_OK
    HRESULT ResetLogin() { return Run([&] { return m_user->ResetLogin(); }); }
    /// Fetches a verification picture (IKyUser::GetVerifyCodePicture); onVerifyCodePicture
    /// follows. \return S_OK when the download started, else S_FALSE
    HRESULT GetVerifyCodePicture() { return Run([&] { return m_user->GetVerifyCodePicture(); }); }

    /// A jump key for a web page (a secret).
    /// \param param the page's parameter
    /// \return the key; empty while nobody is logged in
    std::optional<std::string> JumpKey(uint32_t param = 0) {
        BSTR key = nullptr;
        if (m_status != S_OK || m_user->GetJumpKeyNew(param, &key) != S_OK) return std::nullopt;
        return Take(key);
    }

    /// Queues a channel message of the application's own.
    /// \param type the message's type
    /// \param data its data, JSON text
    /// \param urgent send it at once rather than with the next poll
    /// \param needAck the service is to acknowledge it
    /// \param createTime seconds since 1970
    /// \param overdueTime seconds since 1970 after which it is void; 0 for none
    /// \return its sequence number; empty while nobody is logged in
    std::optional<int32_t> PostChannelMessage(const std::string& type, const std::string& data,
                                              bool urgent = false, bool needAck = false,
                                              int64_t createTime = std::time(nullptr),
                                              int64_t overdueTime = 0) {
        LONG sequence = 0;
        if (m_status != S_OK ||
            m_user->PostChannelMessage(Bstr(type), needAck, createTime, overdueTime, Bstr(data),
                                       urgent, &sequence) != S_OK)
            return std::nullopt;
        return sequence;
    }

    /// \return who is logged in; empty while nobody is
    std::optional<Identity> GetIdentity() const {
        Ptr<IKyLoginResult> r = Results<IKyLoginResult>(IID_IKyLoginResult);
        BSTR session = nullptr;
        if (!r || r->GetSessionID(&session) != S_OK) return std::nullopt;
        SysFreeString(session);
        Identity id;
        BSTR name = nullptr, nick = nullptr;
        r->GetUserID(&id.userId);
        r->GetUserNewNo(&id.userNewNo);
        r->GetAccount(&id.account);
        if (r->GetUserName(&name) == S_OK) id.userName = Take(name);
        if (r->GetNickName(&nick) == S_OK) id.nickName = Take(nick);
        return id;
    }

    /// \return the session ID of the login, a secret: hand it on, never show or log it; empty
    ///         while nobody is logged in
    std::optional<std::string> SessionId() const {
        Ptr<IKyLoginResult> r = Results<IKyLoginResult>(IID_IKyLoginResult);
        BSTR session = nullptr;
        if (!r || r->GetSessionID(&session) != S_OK) return std::nullopt;
        return Take(session);
    }

    /// \return the profile of the user-information answer; empty before it arrived
    std::optional<Profile> GetProfile() const {
        Ptr<IKyUserInfo> r = Results<IKyUserInfo>(IID_IKyUserInfo);
        Profile p;
        if (!r || r->GetRank(&p.rank) != S_OK) return std::nullopt;
        BOOL sub = 0, special = 0;
        r->GetOrder(&p.order);
        r->GetRole(&p.role);
        r->GetTodayScore(&p.todayScore);
        r->GetIsSubAccount(&sub);
        r->GetIsSpecialNum(&special);
        p.subAccount = sub != 0;
        p.specialNumber = special != 0;
        Text(r, &IKyUserInfo::GetCountry, p.country);
        Text(r, &IKyUserInfo::GetProvince, p.province);
        Text(r, &IKyUserInfo::GetCity, p.city);
        Text(r, &IKyUserInfo::GetBirthday, p.birthday);
        Text(r, &IKyUserInfo::GetSex, p.sex);
        Text(r, &IKyUserInfo::GetPersonalSign, p.personalSign);
        Text(r, &IKyUserInfo::GetAvatarUrl, p.avatarUrl);
        Text(r, &IKyUserInfo::GetMobile, p.mobile);
        return p;
    }

    /// The VIP entry of one value-added service.
    /// \param vasId the service
    /// \return the entry; empty when the answer has none
    std::optional<Vip> GetVip(int32_t vasId) const {
        Ptr<IKyUserVipInfo> r = Results<IKyUserVipInfo>(IID_IKyUserVipInfo);
        Vip v;
        BOOL flag = 0;
        if (!r || r->GetIsVipEx(vasId, &flag) != S_OK) return std::nullopt;
        v.isVip = flag != 0;
        if (r->GetIsYearEx(vasId, &flag) == S_OK) v.yearly = flag != 0;
        r->GetVipLevelEx(vasId, &v.level);
        r->GetVasTypeEx(vasId, &v.vasType);
        r->GetPayIdEx(vasId, &v.payId);
        r->GetVipGrowEx(vasId, &v.growth);
        BSTR b = nullptr;
        if (r->GetExpireDateEx(vasId, &b) == S_OK) v.expireDate = Take(b);
        if (r->GetPayNameEx(vasId, &b) == S_OK) v.payName = Take(b);
        LONG day = 0;
        if (r->GetDayGrowEx(vasId, &day) == S_OK) v.dayGrowth = day;
        if (r->GetIsAutoDeductEx(vasId, &flag) == S_OK) v.autoDeduct = flag != 0;
        if (r->GetIsRemindEx(vasId, &flag) == S_OK) v.remind = flag != 0;
        if (r->GetRegisterTimeEx(vasId, &b) == S_OK) v.registerTime = Take(b);
        return v;
    }

    /// \return the object itself, for what the wrapper does not cover (the result interfaces
    ///         come from QueryInterface on it); still owned here
    IKyUser* Raw() const { return m_user.Get(); }

private:
    template <class F>
    HRESULT Run(F&& f) {
        return m_status == S_OK ? f() : E_UNEXPECTED;
    }
    template <class I>
    Ptr<I> Results(REFIID iid) const {
        return m_status == S_OK ? m_user.As<I>(iid) : Ptr<I>();
    }
    static void Text(const Ptr<IKyUserInfo>& r, HRESULT (IKyUserInfo::*get)(BSTR*),
                     std::string& out) {
        BSTR b = nullptr;
        if (((r.Get())->*get)(&b) == S_OK) out = Take(b);
    }

    HRESULT m_status = E_UNEXPECTED;
    Ptr<IKyUser> m_user;
    Ptr<IConnectionPoint> m_point;
    Ptr<detail::Sink> m_sink;
    DWORD m_cookie = 0;
};

}  // namespace kyaccount

#endif  // KYACCOUNT_KYACCOUNT_HPP
