// The account, portal and statistics services of the sandbox, as plain request handlers, so
// they can be served by any loopback server and exercised directly.
//
// Accounts come from a JSON document (see README.md); without one a demo account is used.
// Sessions and login keys are issued here and checked on later requests. Thread-safe: every
// handler may run on any server thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

namespace ky::sandbox {

struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json;charset=UTF-8";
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

struct Counters {
    int logins = 0, keyLogins = 0, sessionLogins = 0, tokenLogins = 0;
    int userInfos = 0, logouts = 0, portals = 0, failures = 0;
    int statBatches = 0, statRecords = 0;
};

class SandboxService {
public:
    SandboxService();

    // Replaces the accounts with those of `text` ({"accounts":[...]}); false with `error` set
    // when the document is unusable (the accounts stay as they were).
    bool LoadAccounts(const std::string& text, std::string& error);
    static std::string DefaultAccountsJson();

    // Base URL used in errorDescUrl ("https://localhost:PORT").
    void SetPublicBase(const std::string& base);
    // Login server entries the portal hands out: {ip, port}.
    void SetPortalLoginServers(std::vector<std::pair<std::string, std::string>> servers);
    // Wrong passwords in a row after which a verification code is demanded.
    void SetVerifyThreshold(int n) { m_verifyThreshold = n; }

    // One request: `path` as received ("/login", ...), `body` its bytes.
    Reply Handle(const std::string& path, const std::string& body);

    Counters GetCounters() const;
    std::vector<Account> Accounts() const;

private:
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
    Reply LoginSuccess(const Account& account);
    const Account* FindByName(const std::string& name) const;
    const Account* FindById(std::uint64_t id) const;
    // The session's user, or null when the pair is not a live session.
    const Account* SessionUser(const Json::Value& req) const;

    mutable std::mutex m_mutex;
    std::vector<Account> m_accounts;
    std::map<std::string, std::uint64_t> m_sessions;          // session ID -> user ID
    std::map<std::uint64_t, std::set<std::string>> m_loginKeys;
    std::map<std::uint64_t, int> m_wrongPasswords;
    std::string m_publicBase = "https://localhost";
    std::vector<std::pair<std::string, std::string>> m_portalServers;
    int m_verifyThreshold = 3;
    Counters m_counters;
};

// Lower-case hexadecimal MD5 of `text`.
std::string Md5Hex(const std::string& text);
// `bytes` random bytes as lower-case hexadecimal.
std::string RandomHex(std::size_t bytes);

}  // namespace ky::sandbox
