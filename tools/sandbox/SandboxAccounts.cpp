/*
 * Turns the text of an accounts file into a vector of accounts and back, stopping at the first
 * fault. ParseAccounts parses the text, hands each array entry to AccountFromJson and then lets
 * CheckUnique compare the result with the accounts accepted before it. No state is shared between
 * calls: a failure returns false and leaves its message in `error`. The profile, vipList and third
 * parts stay JSON values, checked here and stored unchanged. AccountToJson and AccountsToJson
 * write the same member names that the reader accepts.
 */
#include "SandboxAccounts.h"

#include "SandboxJson.h"

namespace ky::sandbox {

namespace {

// Bounds for "account", which is read as 64 bits and narrowed to int only after it has passed
// them.
constexpr std::int64_t kInt32Min = -2147483647 - 1, kInt32Max = 2147483647;

// Profile members of the user-information answer, and the text ones among them.
const char* const kProfileMembers[] = {"rank",     "order", "isSubAccount", "country",
                                       "province", "city",  "birthday",     "sex",
                                       "isSpecialNum", "role", "todayScore", "personalSign",
                                       "mobile"};
const char* const kVipMembers[] = {"vasid",  "isVip",   "vipLevel",   "expireDate",
                                   "vasType", "payId",  "payName",    "vipGrow",
                                   "vipDayGrow", "isAutoDeduct", "isRemind", "isYear",
                                   "register"};

// One list serves both profile and VIP records. A name added to either table above but not here is
// checked as a whole number.
bool IsTextMember(const std::string& name) {
    for (const char* t : {"country", "province", "city", "birthday", "sex", "personalSign",
                          "mobile", "expireDate", "payName", "register"})
        if (name == t) return true;
    return false;
}

// N is deduced from the table passed in, so a table can grow without a length to update elsewhere.
template <std::size_t N>
bool Known(const std::string& name, const char* const (&list)[N]) {
    for (const char* m : list)
        if (name == m) return true;
    return false;
}

template <std::size_t N>
std::string ListOf(const char* const (&list)[N]) {
    std::string out;
    for (const char* m : list) out += std::string(out.empty() ? "" : ", ") + m;
    return out;
}

// A profile or VIP object: known members only, text ones as strings, the rest whole numbers
// (64-bit for the growth figures). What passes is sent in answers as it is.
template <std::size_t N>
bool CheckRecord(const Json::Value& v, const char* const (&members)[N], const std::string& where,
                 std::string& error) {
    if (!v.isObject()) {
        error = where + ": must be a JSON object";
        return false;
    }
    // Stops at the first bad member, so `error` describes one fault even when the record has
    // several.
    for (const std::string& name : v.getMemberNames()) {
        if (!Known(name, members)) {
            error = where + ": unknown member \"" + name + "\" (known: " + ListOf(members) + ")";
            return false;
        }
        // A text member must be a JSON string. Any other must be a number without a fraction that
        // fits a signed 64-bit integer: 1.5 fails isIntegral, and 9223372036854775808 is integral
        // but fails isInt64.
        const Json::Value& m = v[name];
        if (IsTextMember(name)) {
            if (!m.isString()) {
                error = where + ": member \"" + name + "\" must be a string";
                return false;
            }
        } else if (!m.isIntegral() || m.isBool() || (!m.isInt64())) {
            error = where + ": member \"" + name + "\" must be a whole number";
            return false;
        }
    }
    return true;
}

// Adds the user name to the position once the entry has one: "accounts[2]" becomes "accounts[2]
// ("alice")". The isObject test must come first, because looking up a member by name is not
// allowed on an array or a number.
std::string Where(const std::string& base, const Json::Value& entry) {
    if (entry.isObject() && entry["userName"].isString())
        return base + " (\"" + entry["userName"].asString() + "\")";
    return base;
}

}  // namespace

// Fills `acc` step by step, so after a false return it may hold part of the entry and must be
// dropped. `base` is the bare position; the user name is added here, and callers must not add it
// themselves.
bool AccountFromJson(const Json::Value& a, const std::string& base, Account& acc,
                     std::string& error) {
    const std::string where = Where(base, a);
    if (!OnlyMembers(a, {"userName", "password", "userID", "userNewNo", "nickName", "account",
                         "verifyCode", "webVerify", "profile", "vipList", "third"},
                     where, error))
        return false;
    // These start at 0 so that the checks below can tell a required number that was left out.
    std::int64_t userID = 0, userNewNo = 0, account = 0, webVerify = 0;
    if (!OptString(a, "userName", where, acc.userName, error) ||
        !OptString(a, "password", where, acc.password, error) ||
        !OptInt(a, "userID", 1, INT64_MAX, where, userID, error) ||
        !OptInt(a, "userNewNo", 0, INT64_MAX, where, userNewNo, error) ||
        !OptString(a, "nickName", where, acc.nickName, error) ||
        !OptInt(a, "account", kInt32Min, kInt32Max, where, account, error) ||
        !OptString(a, "verifyCode", where, acc.verifyCode, error) ||
        !OptInt(a, "webVerify", 0, 25, where, webVerify, error))
        return false;
    // Catches a missing name and an empty one alike.
    if (acc.userName.empty()) {
        error = where + ": member \"userName\" is required and must not be empty";
        return false;
    }
    // The range given to OptInt starts at 1, so 0 here means that the member was left out.
    if (userID == 0) {
        error = where + ": member \"userID\" is required (a whole number from 1)";
        return false;
    }
    // The range check above admits 0 to 25. This one removes the gap: 5 passes there and fails
    // here, while 0 and 17 pass both.
    if (webVerify != 0 && (webVerify < 17 || webVerify > 25)) {
        error = where + ": member \"webVerify\" must be 0 (none) or a code from 17 to 25";
        return false;
    }
    // None of these casts changes a value: userID and userNewNo are not negative, and the other
    // two were held to ranges that fit an int.
    acc.userID = static_cast<std::uint64_t>(userID);
    acc.userNewNo = static_cast<std::uint64_t>(userNewNo);
    acc.account = static_cast<int>(account);
    acc.webVerify = static_cast<int>(webVerify);

    if (a.isMember("profile")) {
        if (!CheckRecord(a["profile"], kProfileMembers, where + ": profile", error)) return false;
        acc.profile = a["profile"];
    }
    if (a.isMember("vipList")) {
        const Json::Value& list = a["vipList"];
        if (!list.isArray()) {
            error = where + ": member \"vipList\" must be an array of objects";
            return false;
        }
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            const std::string at = where + ": vipList[" + std::to_string(i) + "]";
            if (!CheckRecord(list[i], kVipMembers, at, error)) return false;
            // CheckRecord checks the members that are present, not which are missing, so {"isVip":
            // 1} passes it and is refused here.
            if (!list[i].isMember("vasid")) {
                error = at + ": member \"vasid\" is required";
                return false;
            }
        }
        // Stored whole, once each of its entries has passed.
        acc.vipList = list;
    }
    if (a.isMember("third")) {
        const Json::Value& list = a["third"];
        if (!list.isArray()) {
            error = where + ": member \"third\" must be an array of objects";
            return false;
        }
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            const std::string at = where + ": third[" + std::to_string(i) + "]";
            const Json::Value& t = list[i];
            if (!OnlyMembers(t, {"thirdType", "thirdID", "thirdToken"}, at, error)) return false;
            for (const char* m : {"thirdType", "thirdID", "thirdToken"})
                if (!t[m].isString()) {
                    error = at + ": member \"" + m + "\" is required and must be a string";
                    return false;
                }
            // Compares with earlier entries only, whose members are already known to be strings.
            // third[2] is checked against third[0] and third[1]. Type and ID together identify an
            // external account; the same pair with another token is still a duplicate.
            for (Json::ArrayIndex j = 0; j < i; ++j)
                if (list[j]["thirdType"] == t["thirdType"] && list[j]["thirdID"] == t["thirdID"]) {
                    error = at + ": external account " + t["thirdType"].asString() + "/" +
                            t["thirdID"].asString() + " is listed twice";
                    return false;
                }
        }
        acc.third = list;
    }
    return true;
}

// `others` must not contain `acc` itself, or it clashes with its own name. Numbers such as
// userNewNo may repeat. A pair repeated within `acc.third` is not looked for here; AccountFromJson
// does that.
bool CheckUnique(const Account& acc, const std::vector<Account>& others, const std::string& where,
                 std::string& error) {
    for (const Account& o : others) {
        if (o.userName == acc.userName) {
            error = where + ": userName \"" + acc.userName + "\" is already taken";
            return false;
        }
        if (o.userID == acc.userID) {
            error = where + ": userID " + std::to_string(acc.userID) + " is already taken by \"" +
                    o.userName + "\"";
            return false;
        }
        for (const Json::Value& t : acc.third)
            for (const Json::Value& u : o.third)
                if (t["thirdType"] == u["thirdType"] && t["thirdID"] == u["thirdID"]) {
                    error = where + ": external account " + t["thirdType"].asString() + "/" +
                            t["thirdID"].asString() + " already belongs to \"" + o.userName + "\"";
                    return false;
                }
    }
    return true;
}

// `out` is assigned only after the last entry has passed, so a failed parse leaves the caller's
// accounts as they were.
bool ParseAccounts(const std::string& text, std::vector<Account>& out, std::string& error) {
    Json::Value doc;
    if (!ParseStrictJson(text, doc, error)) return false;
    if (!OnlyMembers(doc, {"accounts"}, "the document", error)) return false;
    if (!doc["accounts"].isArray()) {
        error = "the document: member \"accounts\" is required and must be an array";
        return false;
    }
    std::vector<Account> accounts;
    const Json::Value& list = doc["accounts"];
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const std::string where = "accounts[" + std::to_string(i) + "]";
        Account acc;
        // The order matters: CheckUnique gets an account that is fully read. It uses its prefix as
        // given, so Where is applied here, while AccountFromJson applies it itself. Of two
        // clashing entries, the later one is reported.
        if (!AccountFromJson(list[i], where, acc, error) ||
            !CheckUnique(acc, accounts, Where(where, list[i]), error))
            return false;
        accounts.push_back(std::move(acc));
    }
    out = std::move(accounts);
    return true;
}

// The names must stay in step with the list given to OnlyMembers in AccountFromJson, or a written
// file is refused when read back.
Json::Value AccountToJson(const Account& a) {
    Json::Value j(Json::objectValue);
    j["userName"] = a.userName;
    j["password"] = a.password;
    j["userID"] = Json::UInt64(a.userID);
    j["userNewNo"] = Json::UInt64(a.userNewNo);
    j["nickName"] = a.nickName;
    j["account"] = a.account;
    j["verifyCode"] = a.verifyCode;
    j["webVerify"] = a.webVerify;
    j["profile"] = a.profile;
    j["vipList"] = a.vipList;
    j["third"] = a.third;
    return j;
}

Json::Value AccountsToJson(const std::vector<Account>& accounts) {
    Json::Value doc(Json::objectValue);
    // Set before the loop so that an empty vector gives an empty array and not a null, which
    // ParseAccounts would refuse.
    doc["accounts"] = Json::Value(Json::arrayValue);
    for (const Account& a : accounts) doc["accounts"].append(AccountToJson(a));
    return doc;
}

}  // namespace ky::sandbox
