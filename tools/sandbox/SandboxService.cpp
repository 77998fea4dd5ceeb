#include "SandboxService.h"

#include "SandboxAccounts.h"
#include "SandboxJson.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>

namespace ky::sandbox {

namespace {

// Nesting deeper than the stack limit makes the JSON reader throw instead of returning false, so
// the catch turns that case into an ordinary parse failure as well.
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

// Every request member is text; anything else is a malformed request.
bool Member(const Json::Value& req, const char* name, std::string& out) {
    const Json::Value& v = req[name];
    if (!v.isString()) return false;
    out = v.asString();
    return true;
}

// The whole text must be a number: "12ab" stops after two of four characters and gives 0, as do
// empty text and values too big for 64 bits. The caller cannot tell these from a real "0".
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
    // These members must be present. The loop over the request's own names below is a separate
    // rule: a member not listed here may be sent too, but it also has to be text.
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
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "PC-abc" passes, "my-PC-abc" does not.
    return req["appName"].asString().rfind("PC-", 0) == 0;
}

// Changes ASCII letters only, whatever the locale, which is enough for the hexadecimal digits
// Login compares.
bool Lower(std::string& s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return true;
}

}  // namespace

// MD5 gives 16 bytes, so the result has 32 characters. The two-digit format keeps leading zeros:
// byte 0x0a becomes "0a", not "a".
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

namespace {

struct SeededRandom {
    std::mutex mu;
    bool seeded = false;
    std::uint64_t seed = 0, drawn = 0;  // drawn: SHA-256 blocks used
};

SeededRandom& Seeded() {
    static SeededRandom r;
    return r;
}

}  // namespace

void RandomBytes(unsigned char* out, std::size_t n) {
    SeededRandom& r = Seeded();
    std::unique_lock<std::mutex> lock(r.mu);
    if (!r.seeded) {
        lock.unlock();
        RAND_bytes(out, static_cast<int>(n));
        return;
    }
    // Block i of the sequence: SHA-256 of the seed and i, both little-endian.
    for (std::size_t done = 0; done < n;) {
        unsigned char in[16], digest[EVP_MAX_MD_SIZE];
        for (int b = 0; b < 8; ++b) {
            in[b] = static_cast<unsigned char>(r.seed >> (8 * b));
            in[8 + b] = static_cast<unsigned char>(r.drawn >> (8 * b));
        }
        ++r.drawn;
        unsigned int len = 0;
        EVP_Digest(in, sizeof in, digest, &len, EVP_sha256(), nullptr);
        for (unsigned int i = 0; i < len && done < n; ++i) out[done++] = digest[i];
    }
}

void SeedRandom(std::uint64_t seed, std::uint64_t drawn) {
    SeededRandom& r = Seeded();
    std::lock_guard<std::mutex> lock(r.mu);
    r.seeded = true;
    r.seed = seed;
    r.drawn = drawn;
}

void UnseedRandom() {
    SeededRandom& r = Seeded();
    std::lock_guard<std::mutex> lock(r.mu);
    r.seeded = false;
}

bool RandomSeed(std::uint64_t& seed, std::uint64_t& drawn) {
    SeededRandom& r = Seeded();
    std::lock_guard<std::mutex> lock(r.mu);
    seed = r.seed;
    drawn = r.drawn;
    return r.seeded;
}

std::string RandomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RandomBytes(reinterpret_cast<unsigned char*>(raw.data()), bytes);
    std::string out;
    char hex[3];
    for (unsigned char c : raw) {
        std::snprintf(hex, sizeof hex, "%02x", c);
        out += hex;
    }
    return out;
}

// The second account has webVerify 20, which lies in 17..25, so a correct password for it is
// answered with error 20 and no session. Members such as "vipDayGrow" and "register" show up only
// in the user info answer, because LoginSuccess copies a fixed choice of VIP members.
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

// The same text serves as the first accounts and as what Reset returns to until SetStartAccounts
// replaces it.
SandboxService::SandboxService() : m_startAccounts(DefaultAccountsJson()) {
    std::string error;
    LoadAccounts(m_startAccounts, error);
}

// Parsing fills a local list before the lock is taken, so a bad document changes nothing and a
// long one does not hold up requests. DropOrphans looks users up in m_accounts and therefore has
// to come after the move.
bool SandboxService::LoadAccounts(const std::string& text, std::string& error) {
    std::vector<Account> accounts;
    if (!ParseAccounts(text, accounts, error)) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accounts = std::move(accounts);
    DropOrphans();
    return true;
}

// The entry is checked on its own first. The clash test and the insertion share one lock,
// otherwise two threads could both find a name free and both add it.
bool SandboxService::AddAccount(const Json::Value& entry, std::string& error) {
    Account account;
    if (!AccountFromJson(entry, "account", account, error)) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!CheckUnique(account, m_accounts, "account", error)) return false;
    m_accounts.push_back(std::move(account));
    return true;
}

Json::Value SandboxService::ExportAccounts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return AccountsToJson(m_accounts);
}

bool SandboxService::ReplaceAccount(const std::string& userName, const Json::Value& entry,
                                    std::string& error) {
    Account account;
    if (!AccountFromJson(entry, "account", account, error)) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Account> others;
    std::size_t at = m_accounts.size();
    for (std::size_t i = 0; i < m_accounts.size(); ++i) {
        if (m_accounts[i].userName == userName) at = i;
        else others.push_back(m_accounts[i]);
    }
    if (at == m_accounts.size()) {
        error = "no account \"" + userName + "\"";
        return false;
    }
    if (!CheckUnique(account, others, "account", error)) return false;
    m_accounts[at] = std::move(account);
    DropOrphans();
    // A renamed user keeps a session of the ID, under the new name.
    for (auto& [id, s] : m_sessions)
        if (const Account* a = FindById(s.userID)) s.userName = a->userName;
    return true;
}

bool SandboxService::RemoveAccount(const std::string& userName) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = std::find_if(m_accounts.begin(), m_accounts.end(),
                                 [&](const Account& a) { return a.userName == userName; });
    if (it == m_accounts.end()) return false;
    m_wrongPasswords.erase(it->userID);
    m_verifyDemanded.erase(it->userID);
    m_webVerifyKeys.erase(it->userID);
    m_accounts.erase(it);
    DropOrphans();
    return true;
}

void SandboxService::SetSessionLifetime(std::int64_t seconds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessionLifetime = seconds;
}

void SandboxService::DropExpired() const {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr)) + m_clockOffset;
    for (auto it = m_sessions.begin(); it != m_sessions.end();)
        it = it->second.expires <= now ? m_sessions.erase(it) : std::next(it);
}

// Users are matched by ID, so a session survives a reload that only renames its user, though it
// keeps the user name stored when it was issued. Taking the iterator that erase returns keeps the
// loop valid after a removal.
void SandboxService::DropOrphans() {
    for (auto it = m_sessions.begin(); it != m_sessions.end();)
        it = FindById(it->second.userID) ? std::next(it) : m_sessions.erase(it);
    for (auto it = m_loginKeys.begin(); it != m_loginKeys.end();)
        it = FindById(it->first) ? std::next(it) : m_loginKeys.erase(it);
}

// The text is stored unparsed. Whether it is a valid document shows only at the next Reset.
void SandboxService::SetStartAccounts(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_startAccounts = text;
}

// If the start document does not parse, the present accounts stay, but the rest is cleared all the
// same. Parsing the accounts anew also undoes verification codes set through DemandVerification.
// Counters, server lists, public base, verification check and threshold are left as they are.
void SandboxService::Reset() {
    std::vector<Account> accounts;
    std::string error;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (ParseAccounts(m_startAccounts, accounts, error)) m_accounts = std::move(accounts);
    m_sessions.clear();
    m_loginKeys.clear();
    m_wrongPasswords.clear();
    m_verifyDemanded.clear();
    m_webVerifyKeys.clear();
    m_clockOffset = 0;
}

Json::Value SandboxService::SaveState() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value state(Json::objectValue);
    state["startAccounts"] = m_startAccounts;
    state["accounts"] = AccountsToJson(m_accounts);
    state["sessions"] = Json::Value(Json::arrayValue);
    for (const auto& [id, s] : m_sessions) {
        Json::Value e(Json::objectValue);
        e["sessionID"] = id;
        e["userID"] = Json::UInt64(s.userID);
        e["created"] = Json::Int64(s.created);
        e["via"] = s.via;
        e["secureKey"] = s.secureKey;
        e["expires"] = Json::Int64(s.expires);
        state["sessions"].append(e);
    }
    state["loginKeys"] = Json::Value(Json::arrayValue);
    for (const auto& [user, keys] : m_loginKeys)
        for (const std::string& k : keys) {
            Json::Value e(Json::objectValue);
            e["userID"] = Json::UInt64(user);
            e["loginKey"] = k;
            state["loginKeys"].append(e);
        }
    return state;
}

void SandboxService::LoadState(const Json::Value& state, std::string& note) {
    if (!state.isObject()) return;
    std::vector<Account> accounts;
    std::string error;
    const bool sameStart =
        state["startAccounts"].isString() && state["startAccounts"].asString() == m_startAccounts;
    const bool restored = sameStart && state["accounts"].isObject() &&
                          ParseAccounts(CompactJson(state["accounts"]), accounts, error);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (restored) {
        m_accounts = std::move(accounts);
        note = "the accounts as the last run left them (" + std::to_string(m_accounts.size()) +
               "); POST /control/reset returns to the start accounts";
    } else if (state["accounts"].isObject()) {
        note = "new start accounts: the accounts the last run changed are not restored";
    }
    for (const Json::Value& e : state["sessions"]) {
        if (!e.isObject() || !e["sessionID"].isString() || !e["userID"].isUInt64()) continue;
        const Account* a = FindById(e["userID"].asUInt64());
        if (!a) continue;
        const std::int64_t created = e["created"].isInt64() ? e["created"].asInt64() : 0;
        // A session saved without its end lives its lifetime from its start, but never past
        // the clock's end.
        const std::int64_t expires =
            e["expires"].isInt64() ? e["expires"].asInt64()
            : created > INT64_MAX - m_sessionLifetime ? INT64_MAX
                                                      : created + m_sessionLifetime;
        m_sessions[e["sessionID"].asString()] =
            SessionInfo{e["sessionID"].asString(), a->userID, a->userName, created,
                        e["via"].isString() ? e["via"].asString() : "",
                        e["secureKey"].isString() ? e["secureKey"].asString() : "", expires};
    }
    for (const Json::Value& e : state["loginKeys"]) {
        if (!e.isObject() || !e["loginKey"].isString() || !e["userID"].isUInt64()) continue;
        if (FindById(e["userID"].asUInt64()))
            m_loginKeys[e["userID"].asUInt64()].insert(e["loginKey"].asString());
    }
}

std::string SandboxService::WebVerifyKey(std::uint64_t userID) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_webVerifyKeys.find(userID);
    return it == m_webVerifyKeys.end() ? std::string() : it->second;
}

// Takes the lock, so code already holding it, such as LoginSuccess, has to add the offset to the
// system time itself; calling this there would lock the same mutex twice.
std::int64_t SandboxService::Now() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<std::int64_t>(std::time(nullptr)) + m_clockOffset;
}

void SandboxService::SetClockOffset(std::int64_t seconds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clockOffset = seconds;
}

std::int64_t SandboxService::ClockOffset() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clockOffset;
}

std::vector<SessionInfo> SandboxService::Sessions() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    DropExpired();
    std::vector<SessionInfo> out;
    for (const auto& [id, s] : m_sessions) out.push_back(s);
    return out;
}

// Ends this one session only. The user's login keys stay valid and can still open a new one.
bool SandboxService::RevokeSession(const std::string& sessionID) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessions.erase(sessionID) > 0;
}

// Names are looked up at the time of the call, so a renamed user is listed under the present name,
// unlike in Sessions, which returns the stored one.
std::vector<LoginKeyInfo> SandboxService::LoginKeys() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<LoginKeyInfo> out;
    for (const auto& [user, keys] : m_loginKeys) {
        const Account* a = FindById(user);
        for (const std::string& k : keys) out.push_back({user, a ? a->userName : "", k});
    }
    return out;
}

// Sessions opened earlier with these keys stay live; they have to be revoked separately.
bool SandboxService::RevokeLoginKeys(std::uint64_t userID) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_loginKeys.erase(userID) > 0;
}

// An empty code keeps the one the account has. A given code is written into the account and
// outlives the demand, which itself lasts until the user's next successful login by any route,
// including a login key or session.
bool SandboxService::DemandVerification(const std::string& userName, const std::string& code,
                                        std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Account& a : m_accounts)
        if (a.userName == userName) {
            if (!code.empty()) a.verifyCode = code;
            m_verifyDemanded.insert(a.userID);
            return true;
        }
    error = "no account \"" + userName + "\"";
    return false;
}

void SandboxService::SetVerifyCheck(VerifyCheck check) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_verifyCheck = std::move(check);
}

void SandboxService::SetPublicBase(const std::string& base) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_publicBase = base;
}

void SandboxService::SetPortalLoginServers(std::vector<std::pair<std::string, std::string>> s) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_portalServers = std::move(s);
}

void SandboxService::SetPortalPortalServers(std::vector<std::pair<std::string, std::string>> s) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_portalPortalServers = std::move(s);
}

Counters SandboxService::GetCounters() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counters;
}

std::vector<Account> SandboxService::Accounts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accounts;
}

// A handler may throw, for instance when a JSON value cannot be turned into text. Unwinding
// releases the lock taken in Dispatch before the 500 answer is built, so later requests are not
// blocked.
Reply SandboxService::Handle(const std::string& path, const std::string& body) {
    // A fault of ours must answer 500, never escape into the server (or a test calling here).
    try {
        return Dispatch(path, body);
    } catch (const std::exception& e) {
        return Reply{500, std::string("internal error: ") + e.what() + "\n", "text/plain"};
    } catch (...) {
        return Reply{500, "internal error\n", "text/plain"};
    }
}

Reply SandboxService::Dispatch(const std::string& path, const std::string& body) {
    if (path == "/webverify")
        return Reply{200,
                     "<html><body><h1>kyaccount-sandbox</h1><p>This page would verify the "
                     "user on the web.</p></body></html>\n",
                     "text/html"};
    Json::Value req;
    const bool parsed = IsUtf8(body) && ParseJson(body, req);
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

// Service errors travel in a 200 answer, with the code as a number in the body. Retry is 1 only
// for a wrong password or a missing verification code, so code 3 gives 1 and code 12 gives 0. The
// plain 400, 404 and 500 answers do not pass through here and are not counted as failures.
Reply SandboxService::Error(int code, const std::string& desc, const std::string& verifyType,
                            const std::string& url) {
    ++m_counters.failures;
    Json::Value a(Json::objectValue);
    a["errorCode"] = code;
    a["errorDesc"] = desc;
    a["errorDescUrl"] = url;
    a["errorIsRetry"] = code == kWrongPassword || code == kVerifyCodeNeeded ? 1 : 0;
    a["verifyType"] = verifyType;
    return Reply{200, CompactJson(a)};
}

// The pointer leads into m_accounts, so it holds only while the caller keeps the lock and the list
// is unchanged. The same goes for FindById.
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
    DropExpired();
    const auto it = m_sessions.find(session);
    if (it == m_sessions.end() || it->second.userID != ToU64(user)) return nullptr;
    return FindById(it->second.userID);
}

Reply SandboxService::LoginSuccess(const Account& account, const char* via) {
    const std::string session = RandomHex(16);
    const std::string loginKey = RandomHex(24);
    const std::string secureKey = RandomHex(16);
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr)) + m_clockOffset;
    m_sessions[session] = SessionInfo{session,  account.userID, account.userName, now,
                                      via,      secureKey,      now + m_sessionLifetime};
    m_loginKeys[account.userID].insert(loginKey);
    m_wrongPasswords.erase(account.userID);
    m_verifyDemanded.erase(account.userID);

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
    a["secureKey"] = "sk1." + secureKey;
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
    return Reply{200, CompactJson(a)};
}

Reply SandboxService::Login(const Json::Value& req) {
    ++m_counters.logins;
    std::string name, password, isMd5, code, key, stamp;
    if (!Member(req, "userName", name) || !Member(req, "passWord", password) ||
        !Member(req, "isMd5Pwd", isMd5) || !Member(req, "verifyCode", code) ||
        !Member(req, "verifyKey", key) || !Member(req, "timeStamp", stamp))
        return Error(kBadRequest, "bad request");
    const Account* account = FindByName(name);
    if (!account) return Error(kUnknownUser, "unknown user");
    // Looking up the count creates it at 0 for a user's first attempt. The reference lets the
    // increment below reach the stored value.
    int& wrong = m_wrongPasswords[account->userID];
    // The code is judged before the password. With the threshold at 3, the third wrong password
    // raises the count to 3 and its answer already names "login" as verify type; the fourth
    // attempt gets error 10 without a valid code, even if its password is right. A wrong code does
    // not raise the count.
    if (wrong >= m_verifyThreshold || m_verifyDemanded.count(account->userID)) {
        const bool typedRight = m_verifyCheck ? m_verifyCheck(*account, code, key)
                                              : code == account->verifyCode;
        if (!typedRight) return Error(kVerifyCodeNeeded, "verification code required", "login");
    }
    // With "1" the client sends the MD5 of the password in hexadecimal, and lowering it lets
    // upper-case digits match Md5Hex. A plain password is compared exactly, case included.
    std::string expected = isMd5 == "1" ? Md5Hex(account->password) : account->password;
    if (isMd5 == "1") Lower(password);
    if (password != expected) {
        ++wrong;
        return Error(kWrongPassword, "wrong password",
                     wrong >= m_verifyThreshold ? "login" : "");
    }
    if (account->webVerify >= 17 && account->webVerify <= 25) {
        // The failed answer carries the user and a key: the client's verification code on the
        // error page is encrypted with it.
        const std::string key = RandomHex(16);
        // A later answer for the same user overwrites the key, so WebVerifyKey returns the latest
        // one.
        m_webVerifyKeys[account->userID] = key;
        // The account's own number is the error code, so webVerify 20 answers error 20. Error
        // builds text, which is parsed again below to add the two further members.
        Reply reply = Error(account->webVerify, "web verification required", "",
                            m_publicBase + "/webverify");
        Json::Value a;
        if (ParseJson(reply.body, a) && a.isObject()) {
            a["userID"] = std::to_string(account->userID);
            a["secureKey"] = "sk1." + key;
            reply.body = CompactJson(a);
        }
        return reply;
    }
    return LoginSuccess(*account, "/login");
}

// The "userName" member holds the numeric user ID here, not the name. Text that is no number
// becomes 0 and is looked up as that.
Reply SandboxService::KeyLogin(const Json::Value& req) {
    ++m_counters.keyLogins;
    std::string user, key;
    if (!Member(req, "userName", user) || !Member(req, "loginKey", key))
        return Error(kBadRequest, "bad request");
    const Account* account = FindById(ToU64(user));
    if (!account) return Error(kUnknownUser, "unknown user");
    const auto it = m_loginKeys.find(account->userID);
    // A login key is not used up: it stays valid after this login, and the answer adds another.
    if (it == m_loginKeys.end() || !it->second.count(key))
        return Error(kBadLoginKey, "login key not valid");
    return LoginSuccess(*account, "/loginkey");
}

Reply SandboxService::SessionLogin(const Json::Value& req) {
    ++m_counters.sessionLogins;
    std::string s;
    // Both values land in the same variable because only their presence as text matters.
    if (!Member(req, "sessionType", s) || !Member(req, "sessionFromBusinesstype", s))
        return Error(kBadRequest, "bad request");
    const Account* account = SessionUser(req);
    if (!account) return Error(kBadSession, "session not valid");
    return LoginSuccess(*account, "/sessionlogin");
}

Reply SandboxService::TokenLogin(const Json::Value& req) {
    ++m_counters.tokenLogins;
    std::string type, id, token, sig;
    if (!Member(req, "thirdType", type) || !Member(req, "thirdID", id) ||
        !Member(req, "thirdToken", token) || !Member(req, "thirdSig", sig) ||
        !Member(req, "timeStamp", sig))
        return Error(kBadRequest, "bad request");
    // The first entry matching both type and ID decides. A wrong token there ends the search with
    // an error, and only an ID found nowhere is an unknown account.
    for (const Account& account : m_accounts)
        for (const Json::Value& t : account.third)
            if (t.get("thirdType", "").asString() == type && t.get("thirdID", "").asString() == id)
                return t.get("thirdToken", "").asString() == token
                           ? LoginSuccess(account, "/unionlogin")
                           : Error(kBadToken, "token not valid");
    return Error(kUnknownUser, "unknown external account");
}

Reply SandboxService::GetUserInfo(const Json::Value& req) {
    ++m_counters.userInfos;
    std::string vasid;
    if (!Member(req, "vasid", vasid)) return Error(kBadRequest, "bad request");
    const Account* account = SessionUser(req);
    if (!account) return Error(kBadSession, "session not valid");
    // The profile is copied first and the fixed members are set over it, so a profile entry called
    // "errorCode" or "nickName" cannot replace them.
    Json::Value a = account->profile;
    a["errorCode"] = 0;
    a["errorDesc"] = "";
    a["errorDescUrl"] = "";
    a["errorIsRetry"] = 0;
    a["nickName"] = account->nickName;
    // Sent as text here, whereas the login answer sends the same value as a number.
    a["account"] = std::to_string(account->account);
    a["vipList"] = account->vipList;
    return Reply{200, CompactJson(a)};
}

Reply SandboxService::Logout(const Json::Value& req) {
    ++m_counters.logouts;
    std::string session;
    // The session must belong to the given user before it is removed. This check also proves
    // "sessionID" is text, so the result of the read below needs no test. Login keys are kept.
    if (!SessionUser(req)) return Error(kBadSession, "session not valid");
    Member(req, "sessionID", session);
    m_sessions.erase(session);
    Json::Value a(Json::objectValue);
    a["errorCode"] = 0;
    a["errorDesc"] = "";
    a["errorDescUrl"] = "";
    a["errorIsRetry"] = 0;
    return Reply{200, CompactJson(a)};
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
    Json::Value portals(Json::arrayValue);
    // Without portal servers of their own, the login servers are given out in both lists. If
    // neither was set, both lists are empty arrays and the answer is still a success.
    for (const auto& [ip, port] : m_portalPortalServers.empty() ? m_portalServers
                                                                 : m_portalPortalServers) {
        Json::Value e(Json::objectValue);
        e["ip"] = ip;
        e["port"] = port;
        portals.append(e);
    }
    a["portalSrvIpList"] = portals;
    return Reply{200, CompactJson(a)};
}

Reply SandboxService::LoginStat(const Json::Value& req) {
    const Json::Value& list = req["statList"];
    // A missing "statList" reads as null and is refused here too, before either counter moves. The
    // records are counted but not looked into or kept.
    if (!list.isArray()) return Reply{400, "bad batch\n", "text/plain"};
    ++m_counters.statBatches;
    m_counters.statRecords += static_cast<int>(list.size());
    return Reply{200, "{\"errorCode\":0}"};
}

}  // namespace ky::sandbox
