#include "SandboxService.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <memory>
#include <sstream>

namespace ky::sandbox {

namespace {

bool ParseJson(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = 200;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    } catch (...) {
        return false;
    }
}

std::string Compact(const Json::Value& v) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, v);
}

// Every request member is text; anything else is a malformed request.
bool Member(const Json::Value& req, const char* name, std::string& out) {
    const Json::Value& v = req[name];
    if (!v.isString()) return false;
    out = v.asString();
    return true;
}

std::uint64_t ToU64(const std::string& s) {
    try {
        std::size_t used = 0;
        const unsigned long long v = std::stoull(s, &used);
        return used == s.size() ? v : 0;
    } catch (...) {
        return 0;
    }
}

// The envelope every command carries, all members text.
bool EnvelopeOk(const Json::Value& req) {
    static const char* const kMembers[] = {"appName", "businessType", "clientVersion",
                                           "devicesign", "flowID", "isCompressed", "peerID",
                                           "platformVersion", "protocolVersion", "sdkVersion",
                                           "sequenceNo"};
    if (!req.isObject()) return false;
    for (const auto& name : req.getMemberNames())
        if (!req[name].isString()) return false;
    std::string s;
    for (const char* name : kMembers)
        if (!Member(req, name, s)) return false;
    return req["appName"].asString().rfind("PC-", 0) == 0;
}

bool Lower(std::string& s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return true;
}

Account AccountFromJson(const Json::Value& a) {
    Account acc;
    acc.userName = a.get("userName", "").asString();
    acc.password = a.get("password", "").asString();
    acc.userID = a.get("userID", 0).asUInt64();
    acc.userNewNo = a.get("userNewNo", 0).asUInt64();
    acc.nickName = a.get("nickName", "").asString();
    acc.account = a.get("account", 0).asInt();
    if (a["profile"].isObject()) acc.profile = a["profile"];
    if (a["vipList"].isArray()) acc.vipList = a["vipList"];
    if (a["third"].isArray()) acc.third = a["third"];
    acc.webVerify = a.get("webVerify", 0).asInt();
    acc.verifyCode = a.get("verifyCode", "2468").asString();
    return acc;
}

}  // namespace

std::string Md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < len; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

std::string RandomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    std::string out;
    char hex[3];
    for (unsigned char c : raw) {
        std::snprintf(hex, sizeof hex, "%02x", c);
        out += hex;
    }
    return out;
}

std::string SandboxService::DefaultAccountsJson() {
    return R"({
  "accounts": [
    {
      "userName": "demo",
      "password": "demo-password",
      "userID": 10001,
      "userNewNo": 880001,
      "nickName": "Demo User",
      "account": 1,
      "profile": {
        "rank": 12, "order": 3, "isSubAccount": 0, "country": "Utopia", "province": "Harbour",
        "city": "Lighthouse Bay", "birthday": "1990-04-01", "sex": "f", "isSpecialNum": 0,
        "role": 2, "todayScore": 40, "personalSign": "Hello from the sandbox",
        "mobile": "+00 000 0001"
      },
      "vipList": [
        { "vasid": 2, "isVip": 1, "vipLevel": 5, "expireDate": "2030-12-31", "vasType": 1,
          "payId": 7, "payName": "Annual pass", "vipGrow": 1250, "vipDayGrow": 15,
          "isAutoDeduct": 1, "isRemind": 0, "isYear": 1, "register": "2021-06-01" },
        { "vasid": 9, "isVip": 0, "vipLevel": 1, "expireDate": "2024-01-31", "vasType": 2,
          "payId": 3, "payName": "Monthly", "vipGrow": -5, "vipDayGrow": 0,
          "isAutoDeduct": 0, "isRemind": 1, "isYear": 0, "register": "2023-12-31" }
      ],
      "third": [ { "thirdType": "openid", "thirdID": "demo-external", "thirdToken": "demo-token" } ]
    },
    {
      "userName": "guarded",
      "password": "guarded-password",
      "userID": 10002,
      "nickName": "Guarded User",
      "webVerify": 20
    }
  ]
})";
}

SandboxService::SandboxService() {
    std::string error;
    LoadAccounts(DefaultAccountsJson(), error);
}

bool SandboxService::LoadAccounts(const std::string& text, std::string& error) {
    Json::Value doc;
    if (!ParseJson(text, doc) || !doc.isObject() || !doc["accounts"].isArray()) {
        error = "expected an object with an \"accounts\" array";
        return false;
    }
    std::vector<Account> accounts;
    try {
        for (const Json::Value& a : doc["accounts"]) {
            if (!a.isObject()) {
                error = "every account must be an object";
                return false;
            }
            accounts.push_back(AccountFromJson(a));
            if (accounts.back().userName.empty() || accounts.back().userID == 0) {
                error = "every account needs a userName and a non-zero userID";
                return false;
            }
        }
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accounts = std::move(accounts);
    return true;
}

void SandboxService::SetPublicBase(const std::string& base) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_publicBase = base;
}

void SandboxService::SetPortalLoginServers(std::vector<std::pair<std::string, std::string>> s) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_portalServers = std::move(s);
}

Counters SandboxService::GetCounters() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counters;
}

std::vector<Account> SandboxService::Accounts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accounts;
}

Reply SandboxService::Handle(const std::string& path, const std::string& body) {
    if (path == "/webverify")
        return Reply{200,
                     "<html><body><h1>kyaccount-sandbox</h1><p>This page would verify the "
                     "user on the web.</p></body></html>\n",
                     "text/html"};
    Json::Value req;
    const bool parsed = ParseJson(body, req);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (path == "/loginstat") {
        if (!parsed || !req.isObject()) return Reply{400, "bad batch\n", "text/plain"};
        return LoginStat(req);
    }
    if (path == "/portal") {
        if (!parsed || !req.isObject()) return Error(kBadRequest, "bad request");
        return Portal(req);
    }
    if (!parsed || !EnvelopeOk(req)) return Error(kBadRequest, "bad request");
    if (path == "/login") return Login(req);
    if (path == "/loginkey") return KeyLogin(req);
    if (path == "/sessionlogin") return SessionLogin(req);
    if (path == "/unionlogin") return TokenLogin(req);
    if (path == "/getuserinfo") return GetUserInfo(req);
    if (path == "/logout") return Logout(req);
    return Reply{404, "not found\n", "text/plain"};
}

Reply SandboxService::Error(int code, const std::string& desc, const std::string& verifyType,
                            const std::string& url) {
    ++m_counters.failures;
    Json::Value a(Json::objectValue);
    a["errorCode"] = code;
    a["errorDesc"] = desc;
    a["errorDescUrl"] = url;
    a["errorIsRetry"] = code == kWrongPassword || code == kVerifyCodeNeeded ? 1 : 0;
    a["verifyType"] = verifyType;
    return Reply{200, Compact(a)};
}

const Account* SandboxService::FindByName(const std::string& name) const {
    for (const Account& a : m_accounts)
        if (a.userName == name) return &a;
    return nullptr;
}

const Account* SandboxService::FindById(std::uint64_t id) const {
    for (const Account& a : m_accounts)
        if (a.userID == id) return &a;
    return nullptr;
}

const Account* SandboxService::SessionUser(const Json::Value& req) const {
    std::string session, user;
    if (!Member(req, "sessionID", session) || !Member(req, "userID", user)) return nullptr;
    const auto it = m_sessions.find(session);
    if (it == m_sessions.end() || it->second != ToU64(user)) return nullptr;
    return FindById(it->second);
}

Reply SandboxService::LoginSuccess(const Account& account) {
    const std::string session = RandomHex(16);
    const std::string loginKey = RandomHex(24);
    m_sessions[session] = account.userID;
    m_loginKeys[account.userID].insert(loginKey);
    m_wrongPasswords.erase(account.userID);

    Json::Value a(Json::objectValue);
    a["errorCode"] = "0";
    a["errorDesc"] = "";
    a["errorDescUrl"] = "";
    a["errorIsRetry"] = "0";
    a["userID"] = std::to_string(account.userID);
    a["userName"] = account.userName;
    a["userNewNo"] = std::to_string(account.userNewNo);
    a["nickName"] = account.nickName;
    a["account"] = account.account;
    a["verifyType"] = "";
    a["secureKey"] = "sk1." + RandomHex(16);
    a["sessionID"] = session;
    a["loginKey"] = loginKey;
    Json::Value vips(Json::arrayValue);
    for (const Json::Value& v : account.vipList) {
        Json::Value e(Json::objectValue);
        for (const char* name : {"vasid", "isVip", "vipLevel", "expireDate", "vasType",
                                 "vipGrow", "payId", "payName", "isYear"})
            if (v.isMember(name)) e[name] = v[name];
        vips.append(e);
    }
    a["vipList"] = vips;
    return Reply{200, Compact(a)};
}

Reply SandboxService::Login(const Json::Value& req) {
    ++m_counters.logins;
    std::string name, password, isMd5, code, key;
    if (!Member(req, "userName", name) || !Member(req, "passWord", password) ||
        !Member(req, "isMd5Pwd", isMd5) || !Member(req, "verifyCode", code) ||
        !Member(req, "verifyKey", key) || !Member(req, "timeStamp", key))
        return Error(kBadRequest, "bad request");
    const Account* account = FindByName(name);
    if (!account) return Error(kUnknownUser, "unknown user");
    int& wrong = m_wrongPasswords[account->userID];
    if (wrong >= m_verifyThreshold && code != account->verifyCode)
        return Error(kVerifyCodeNeeded, "verification code required", "login");
    std::string expected = isMd5 == "1" ? Md5Hex(account->password) : account->password;
    if (isMd5 == "1") Lower(password);
    if (password != expected) {
        ++wrong;
        return Error(kWrongPassword, "wrong password",
                     wrong >= m_verifyThreshold ? "login" : "");
    }
    if (account->webVerify >= 17 && account->webVerify <= 25)
        return Error(account->webVerify, "web verification required", "",
                     m_publicBase + "/webverify");
    return LoginSuccess(*account);
}

Reply SandboxService::KeyLogin(const Json::Value& req) {
    ++m_counters.keyLogins;
    std::string user, key;
    if (!Member(req, "userName", user) || !Member(req, "loginKey", key))
        return Error(kBadRequest, "bad request");
    const Account* account = FindById(ToU64(user));
    if (!account) return Error(kUnknownUser, "unknown user");
    const auto it = m_loginKeys.find(account->userID);
    if (it == m_loginKeys.end() || !it->second.count(key))
        return Error(kBadLoginKey, "login key not valid");
    return LoginSuccess(*account);
}

Reply SandboxService::SessionLogin(const Json::Value& req) {
    ++m_counters.sessionLogins;
    std::string s;
    if (!Member(req, "sessionType", s) || !Member(req, "sessionFromBusinesstype", s))
        return Error(kBadRequest, "bad request");
    const Account* account = SessionUser(req);
    if (!account) return Error(kBadSession, "session not valid");
    return LoginSuccess(*account);
}

Reply SandboxService::TokenLogin(const Json::Value& req) {
    ++m_counters.tokenLogins;
    std::string type, id, token, sig;
    if (!Member(req, "thirdType", type) || !Member(req, "thirdID", id) ||
        !Member(req, "thirdToken", token) || !Member(req, "thirdSig", sig) ||
        !Member(req, "timeStamp", sig))
        return Error(kBadRequest, "bad request");
    for (const Account& account : m_accounts)
        for (const Json::Value& t : account.third)
            if (t.get("thirdType", "").asString() == type && t.get("thirdID", "").asString() == id)
                return t.get("thirdToken", "").asString() == token
                           ? LoginSuccess(account)
                           : Error(kBadToken, "token not valid");
    return Error(kUnknownUser, "unknown external account");
}

Reply SandboxService::GetUserInfo(const Json::Value& req) {
    ++m_counters.userInfos;
    std::string vasid;
    if (!Member(req, "vasid", vasid)) return Error(kBadRequest, "bad request");
    const Account* account = SessionUser(req);
    if (!account) return Error(kBadSession, "session not valid");
    Json::Value a = account->profile;
    a["errorCode"] = 0;
    a["errorDesc"] = "";
    a["errorDescUrl"] = "";
    a["errorIsRetry"] = 0;
    a["nickName"] = account->nickName;
    a["account"] = std::to_string(account->account);
    a["vipList"] = account->vipList;
    return Reply{200, Compact(a)};
}

Reply SandboxService::Logout(const Json::Value& req) {
    ++m_counters.logouts;
    std::string session;
    if (!SessionUser(req)) return Error(kBadSession, "session not valid");
    Member(req, "sessionID", session);
    m_sessions.erase(session);
    Json::Value a(Json::objectValue);
    a["errorCode"] = 0;
    a["errorDesc"] = "";
    a["errorDescUrl"] = "";
    a["errorIsRetry"] = 0;
    return Reply{200, Compact(a)};
}

Reply SandboxService::Portal(const Json::Value& req) {
    ++m_counters.portals;
    Json::Value a(Json::objectValue);
    a["errorCode"] = 0;
    Json::Value list(Json::arrayValue);
    for (const auto& [ip, port] : m_portalServers) {
        Json::Value e(Json::objectValue);
        e["ip"] = ip;
        e["port"] = port;
        list.append(e);
    }
    a["loginSrvIpList"] = list;
    a["portalSrvIpList"] = list;
    return Reply{200, Compact(a)};
}

Reply SandboxService::LoginStat(const Json::Value& req) {
    const Json::Value& list = req["statList"];
    if (!list.isArray()) return Reply{400, "bad batch\n", "text/plain"};
    ++m_counters.statBatches;
    m_counters.statRecords += static_cast<int>(list.size());
    return Reply{200, "{\"errorCode\":0}"};
}

}  // namespace ky::sandbox
