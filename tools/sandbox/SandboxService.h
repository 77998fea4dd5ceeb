// The account, portal and statistics services of the sandbox, as plain request handlers, so
// they can be served by any loopback server and exercised directly.
//
// Accounts come from a JSON document (see README.md); without one a demo account is used.
// Sessions and login keys are issued here and checked on later requests. Thread-safe: every
// handler may run on any server thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

namespace ky::sandbox {

struct Reply {
    Reply() = default;
    Reply(int status_, std::string body_, std::string contentType_ = "application/json;charset=UTF-8")
        : status(status_), body(std::move(body_)), contentType(std::move(contentType_)) {}

    int status = 200;
    std::string body;
    std::string contentType = "application/json;charset=UTF-8";
    std::vector<std::pair<std::string, std::string>> headers;  // further answer headers
};

// The service's own error codes (besides 0 and the web-verification range 17..25).
enum ServiceError {
    kBadRequest = 1,
    kUnknownUser = 2,
    kWrongPassword = 3,
    kVerifyCodeNeeded = 10,
    kBadLoginKey = 11,
    kBadSession = 12,
    kBadToken = 13,
};

struct Account {
    std::string userName;
    std::string password;
    std::uint64_t userID = 0;
    std::uint64_t userNewNo = 0;
    std::string nickName;
    int account = 0;
    Json::Value profile{Json::objectValue};
    Json::Value vipList{Json::arrayValue};
    Json::Value third{Json::arrayValue};  // [{thirdType, thirdID, thirdToken}]
    int webVerify = 0;                    // 17..25: every password login answers it
    std::string verifyCode = "2468";      // the code a verification demand accepts
};

struct SessionInfo {
    std::string sessionID;
    std::uint64_t userID = 0;
    std::string userName;
    std::int64_t created = 0;  // server clock, seconds since 1970
    std::string via;           // the request that issued it: "/login", "/loginkey", ...
    std::string secureKey;     // the answer's secure key after "sk1." (channel, jump keys)
    std::int64_t expires = 0;  // server clock: from then on it answers error 12
};

struct LoginKeyInfo {
    std::uint64_t userID = 0;
    std::string userName;
    std::string loginKey;
};

struct Counters {
    int logins = 0, keyLogins = 0, sessionLogins = 0, tokenLogins = 0;
    int userInfos = 0, logouts = 0, portals = 0, failures = 0;
    int statBatches = 0, statRecords = 0;
};

class SandboxService {
public:
    SandboxService();

    // Replaces the accounts with those of `text` ({"accounts":[...]}); false with `error`
    // naming the entry and member when the document is not a valid accounts file (the accounts
    // stay as they were). Sessions and login keys of users that are gone are dropped.
    bool LoadAccounts(const std::string& text, std::string& error);
    static std::string DefaultAccountsJson();
    // Adds one account (an entry of the file); false with `error` when it is invalid or clashes.
    bool AddAccount(const Json::Value& entry, std::string& error);
    // The accounts as a file document, ready for LoadAccounts.
    Json::Value ExportAccounts() const;
    // Replaces the account named `userName` by `entry` (an entry of the file); false with
    // `error` when there is none, or the entry is invalid or clashes with another account.
    bool ReplaceAccount(const std::string& userName, const Json::Value& entry, std::string& error);
    // Removes the account with its sessions and login keys; false when there is none.
    bool RemoveAccount(const std::string& userName);

    // The accounts document Reset() returns to (default: the demo accounts).
    void SetStartAccounts(const std::string& text);
    // Back to the start: those accounts, no sessions, login keys, wrong-password counts,
    // verification demands, and the real clock.
    void Reset();

    // Accounts, sessions and login keys as a document, and back (entries of users that are gone
    // are dropped), so a restarted sandbox honours what it issued before. The saved accounts
    // come back only when the sandbox starts from the same start accounts; `note` then says so.
    Json::Value SaveState() const;
    void LoadState(const Json::Value& state, std::string& note);

    // How long a session lives (seconds of the server clock, default a day).
    void SetSessionLifetime(std::int64_t seconds);

    // The server clock: the system time moved by an offset the control API sets.
    std::int64_t Now() const;
    void SetClockOffset(std::int64_t seconds);
    std::int64_t ClockOffset() const;

    // The live sessions (expired ones are forgotten here).
    std::vector<SessionInfo> Sessions() const;
    // The secure key (after "sk1.") of the user's last web-verification answer; "" when none.
    std::string WebVerifyKey(std::uint64_t userID) const;
    bool RevokeSession(const std::string& sessionID);
    std::vector<LoginKeyInfo> LoginKeys() const;
    // Every login key of the user; false when the user has none.
    bool RevokeLoginKeys(std::uint64_t userID);

    // The next password logins of `userName` must carry `code` (error 10 until they do).
    bool DemandVerification(const std::string& userName, const std::string& code,
                            std::string& error);
    // How a typed verification code is judged (default: it equals the account's verifyCode).
    // Called with the service's lock held: it must not call back into the service.
    using VerifyCheck = std::function<bool(const Account& account, const std::string& code,
                                           const std::string& verifyKey)>;
    void SetVerifyCheck(VerifyCheck check);

    // Base URL used in errorDescUrl ("https://localhost:PORT").
    void SetPublicBase(const std::string& base);
    // Login and portal server entries the portal hands out: {ip, port}.
    void SetPortalLoginServers(std::vector<std::pair<std::string, std::string>> servers);
    void SetPortalPortalServers(std::vector<std::pair<std::string, std::string>> servers);
    // Wrong passwords in a row after which a verification code is demanded.
    void SetVerifyThreshold(int n) { m_verifyThreshold = n; }

    // One request: `path` as received ("/login", ...), `body` its bytes.
    Reply Handle(const std::string& path, const std::string& body);

    Counters GetCounters() const;
    std::vector<Account> Accounts() const;

private:
    Reply Dispatch(const std::string& path, const std::string& body);
    Reply Login(const Json::Value& req);
    Reply KeyLogin(const Json::Value& req);
    Reply SessionLogin(const Json::Value& req);
    Reply TokenLogin(const Json::Value& req);
    Reply GetUserInfo(const Json::Value& req);
    Reply Logout(const Json::Value& req);
    Reply Portal(const Json::Value& req);
    Reply LoginStat(const Json::Value& req);

    Reply Error(int code, const std::string& desc, const std::string& verifyType = "",
                const std::string& url = "");
    Reply LoginSuccess(const Account& account, const char* via);
    void DropOrphans();  // REQUIRES: m_mutex held
    void DropExpired() const;  // REQUIRES: m_mutex held
    const Account* FindByName(const std::string& name) const;
    const Account* FindById(std::uint64_t id) const;
    // The session's user, or null when the pair is not a live session.
    const Account* SessionUser(const Json::Value& req) const;

    mutable std::mutex m_mutex;
    std::vector<Account> m_accounts;
    mutable std::map<std::string, SessionInfo> m_sessions;  // by session ID
    std::int64_t m_sessionLifetime = 86400;
    std::map<std::uint64_t, std::set<std::string>> m_loginKeys;
    std::map<std::uint64_t, int> m_wrongPasswords;
    std::set<std::uint64_t> m_verifyDemanded;
    std::map<std::uint64_t, std::string> m_webVerifyKeys;
    VerifyCheck m_verifyCheck;
    std::string m_startAccounts;
    std::int64_t m_clockOffset = 0;
    std::string m_publicBase = "https://localhost";
    std::vector<std::pair<std::string, std::string>> m_portalServers, m_portalPortalServers;
    int m_verifyThreshold = 3;
    Counters m_counters;
};

// Lower-case hexadecimal MD5 of `text`.
std::string Md5Hex(const std::string& text);
// `bytes` random bytes as lower-case hexadecimal.
std::string RandomHex(std::size_t bytes);
// Random bytes for everything the sandbox issues (session IDs, keys, codes). Once seeded they are
// a fixed sequence of the seed, so a run that receives the same requests issues the same values;
// `drawn` continues a sequence an earlier run drew from. Process-wide; Unseed returns to
// OpenSSL's generator.
void RandomBytes(unsigned char* out, std::size_t n);
void SeedRandom(std::uint64_t seed, std::uint64_t drawn = 0);
void UnseedRandom();
// False when unseeded.
bool RandomSeed(std::uint64_t& seed, std::uint64_t& drawn);

}  // namespace ky::sandbox
