// Reading the answers of the account service into the records the account object keeps.
#include <gtest/gtest.h>

#include <string>

#include "protocol/KyUserCmdGetUserInfo.h"
#include "protocol/KyUserCmdLoginBase.h"
#include "protocol/KyUserCmdLogout.h"

namespace ky {
namespace {

// Reads an answer that is expected to be readable. A refusal is recorded with the text but does
// not stop the test, and r is returned as ParseAnswer left it.
LoginResult Login(const std::string& text, const std::string& accountName = "") {
    LoginResult r;
    EXPECT_TRUE(CKyUserCmdLoginBase::ParseAnswer(text, accountName, r)) << text;
    return r;
}

TEST(LoginAnswer, SuccessFillsEveryField) {
    // The answer mixes numbers written as strings with plain ones, such as errorCode "0" beside
    // errorIsRetry 1, and both forms must end up in the same integer fields.
    const LoginResult r = Login(R"({"errorCode":"0","errorDesc":"ok","errorDescUrl":"u",
        "errorIsRetry":1,"userID":"10001","userName":"demo","userNewNo":"880001",
        "nickName":"D","account":"5","verifyType":"","secureKey":"sk12.00ff",
        "sessionID":"S","loginKey":"a.b.c","vipList":[
          {"vasid":2,"isVip":"1","vipLevel":3,"expireDate":"2030","vasType":1,"vipGrow":-5,
           "payId":7,"payName":"P","isYear":"1"}]})",
                                "demo");
    EXPECT_EQ(r.errorRecord.errorCode, 0);
    EXPECT_EQ(r.errorRecord.errorDesc, "ok");
    EXPECT_EQ(r.errorRecord.errorDescUrl, "u");
    EXPECT_EQ(r.errorRecord.errorIsRetry, 1);
    EXPECT_EQ(r.loginInfo.userID, 10001u);
    EXPECT_EQ(r.loginInfo.userName, "demo");
    EXPECT_EQ(r.loginInfo.userNewNo, 880001u);
    EXPECT_EQ(r.loginInfo.nickName, "D");
    EXPECT_EQ(r.loginInfo.account, 5);
    // The text "sk12.00ff" is split at the dot: 12 becomes the index and "00ff" the key.
    EXPECT_EQ(r.loginInfo.secureKey, "00ff");
    EXPECT_EQ(r.loginInfo.secureKeyIndex, 12);
    EXPECT_EQ(r.loginInfo.sessionID, "S");
    EXPECT_EQ(r.loginInfo.loginKey, "a.b.c");
    // This is the name handed to ParseAnswer, not a member of the answer.
    EXPECT_EQ(r.loginInfo.accountName, "demo");
    ASSERT_EQ(r.vipMap.size(), 1u);
    // The map is keyed by vasid, which is 2 in the only entry.
    const LoginVipRecord& v = r.vipMap.at(2);
    EXPECT_EQ(v.isVip, 1);
    EXPECT_EQ(v.vipLevel, 3);
    EXPECT_EQ(v.expireDate, "2030");
    EXPECT_EQ(v.vasType, 1);
    EXPECT_EQ(v.vipGrow, -5);
    EXPECT_EQ(v.payId, 7);
    EXPECT_EQ(v.payName, "P");
    EXPECT_EQ(v.isYear, 1);
}

TEST(LoginAnswer, ReadingRule) {
    struct Case {
        const char* text;
        const char* accountName;
        int errorCode;
        std::uint64_t userID;
        // Without a name from the caller, the text of userID is used as it came: "12abc" gives the
        // number 12 but the account name "12abc". An error answer leaves the name empty even if
        // the caller passed one.
        const char* expectAccountName;
    } cases[] = {
        {R"({"errorCode":"0","userID":"7"})", "", 0, 7, "7"},
        {R"({"errorCode":0,"userID":7})", "", 0, 7, "7"},
        {R"({"userID":7})", "", 0, 7, "7"},                       // no errorCode: success
        {R"({"errorCode":"true","userID":"12abc"})", "", 0, 12, "12abc"},
        {R"({"errorCode":"0","userID":"7"})", "alice", 0, 7, "alice"},
        {R"({"errorCode":" 3x","userID":"7"})", "alice", 3, 7, ""},  // error: no account name
        {"null", "", 0, 0, ""},
    };
    // A number in a string is read from its leading digits, with blanks before them skipped: " 3x"
    // gives 3, "12abc" gives 12 and "true" gives 0, which counts as success. A bare null is
    // accepted and read as an answer without members.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const LoginResult r = Login(c.text, c.accountName);
        EXPECT_EQ(r.errorRecord.errorCode, c.errorCode);
        EXPECT_EQ(r.loginInfo.userID, c.userID);
        EXPECT_EQ(r.loginInfo.accountName, c.expectAccountName);
    }
}

TEST(LoginAnswer, SecureKeySplit) {
    struct Case {
        const char* secureKey;
        const char* key;
        // The index is read only after the prefix "sk": "xx5.key" and "skx9.k" give 0 but keep
        // their keys. The split is at the first dot, so "sk3.a.b" gives "a.b", and a text with no
        // dot gives no key at all.
        int index;
    } cases[] = {
        {"sk12.abcd", "abcd", 12}, {"sk3.a.b", "a.b", 3}, {"abcd", "", 0}, {"sk3.", "", 0},
        {"xx5.key", "key", 0},     {"sk.key", "key", 0},  {"skx9.k", "k", 0}, {".k", "k", 0},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secureKey);
        // The answer carries error code 9, so this also shows that the secure key is read from
        // failed logins.
        const LoginResult r =
            Login(std::string(R"({"errorCode":9,"secureKey":")") + c.secureKey + "\"}");
        EXPECT_EQ(r.loginInfo.secureKey, c.key);
        EXPECT_EQ(r.loginInfo.secureKeyIndex, c.index);
    }
}

TEST(LoginAnswer, ErrorKeepsOnlyTheErrorFields) {
    const LoginResult r = Login(R"({"errorCode":"10","errorDesc":"code","verifyType":"login",
        "userID":"42","secureKey":"sk1.ab","userName":"x","sessionID":"S","loginKey":"K",
        "nickName":"n","vipList":[{"vasid":2}]})");
    EXPECT_EQ(r.errorRecord.errorCode, 10);
    // Besides the error record, a failed login still yields verifyType, userID and the split
    // secure key.
    EXPECT_EQ(r.loginInfo.verifyType, "login");
    EXPECT_EQ(r.loginInfo.userID, 42u);
    EXPECT_EQ(r.loginInfo.secureKey, "ab");
    EXPECT_EQ(r.loginInfo.secureKeyIndex, 1);
    // The members from here on are present in the answer, yet on an error they are left unread.
    EXPECT_EQ(r.loginInfo.userName, "");
    EXPECT_EQ(r.loginInfo.sessionID, "");
    EXPECT_EQ(r.loginInfo.loginKey, "");
    EXPECT_EQ(r.loginInfo.nickName, "");
    EXPECT_TRUE(r.vipMap.empty());
}

TEST(LoginAnswer, RepeatedVasIdKeepsTheLaterEntry) {
    const LoginResult r =
        Login(R"({"vipList":[{"vasid":2,"vipLevel":1},{"vasid":"2","vipLevel":9},{"vasid":3}]})");
    // The ids 2 and "2" are the same key, whether written as number or string, so three entries
    // make two records.
    ASSERT_EQ(r.vipMap.size(), 2u);
    EXPECT_EQ(r.vipMap.at(2).vipLevel, 9);
}

// Answers that cannot be read by the rule are data errors for every command that reads the
// offending member; a member a command does not read does not matter to it.
TEST(Answers, UnreadableAnswersAreDataErrors) {
    // Builds 10000 objects nested in one another, with as many closing braces. The text is well
    // formed, so its depth is the only ground for refusing it.
    std::string deepObject;
    for (int i = 0; i < 10000; ++i) deepObject += "{\"a\":";
    deepObject += "1" + std::string(10000, '}');
    struct Case {
        std::string text;
        // True means that ParseAnswer must return false. A list as userName, for example, spoils
        // only the login, because the other two commands do not read that member.
        bool login, userInfo, logout;  // unusable for that command
    } cases[] = {
        {"", true, true, true},
        {"<html>502</html>", true, true, true},
        {"{\"errorCode\":", true, true, true},
        {std::string(10000, '[') + std::string(10000, ']'), true, true, true},
        {deepObject, true, true, true},
        {"[1,2]", true, true, true},
        {"\"text\"", true, true, true},
        {"42", true, true, true},
        {R"({"errorCode":[0]})", true, true, true},
        {R"({"errorDesc":{"a":1}})", true, true, true},
        {R"({"errorCode":0,"userName":["x"]})", true, false, false},
        {R"({"errorCode":0,"nickName":{"x":1}})", true, true, false},
        {R"({"errorCode":0,"vipList":{"vasid":2}})", true, true, false},
        {R"({"errorCode":0,"vipList":[7]})", true, true, false},
        {R"({"errorCode":0,"vipList":[{"payName":[1]}]})", true, true, false},
        {R"({"errorCode":5,"vipList":[7],"nickName":[1]})", false, false, false},
    };
    // Every text goes through all three parsers. In the last row vipList and nickName are
    // malformed but the error code is 5, so no parser gets as far as reading them and all three
    // accept the answer.
    for (const Case& c : cases) {
        // Cuts the label down, since the nested texts run to tens of thousands of characters.
        SCOPED_TRACE(c.text.substr(0, 60));
        LoginResult login;
        EXPECT_EQ(!CKyUserCmdLoginBase::ParseAnswer(c.text, "", login), c.login);
        UserInfoResult info;
        EXPECT_EQ(!CKyUserCmdGetUserInfo::ParseAnswer(c.text, info), c.userInfo);
        ErrorRecord record;
        EXPECT_EQ(!CKyUserCmdLogout::ParseAnswer(c.text, record), c.logout);
    }
}

TEST(UserInfoAnswer, FieldsAndVipList) {
    UserInfoResult r;
    ASSERT_TRUE(CKyUserCmdGetUserInfo::ParseAnswer(R"({"errorCode":0,"nickName":"N",
        "account":"123","rank":4,"order":"5","isSubAccount":1,"country":"C","province":"P",
        "city":"Ci","birthday":"B","sex":"m","isSpecialNum":"1","role":2,"todayScore":"40",
        "personalSign":"S","mobile":"M","vipList":[
          {"vasid":2,"isVip":1,"vipLevel":1,"expireDate":"E","vasType":3,"payId":4,
           "payName":"PN","vipGrow":-5,"vipDayGrow":6,"isAutoDeduct":1,"isRemind":"1",
           "isYear":1,"register":"R"},
          {"vasid":2,"vipLevel":8}]})",
                                                   r));
    EXPECT_EQ(r.userInfo.nickName, "N");
    EXPECT_EQ(r.userInfo.account, 123);
    EXPECT_EQ(r.userInfo.rank, 4);
    EXPECT_EQ(r.userInfo.order, 5);
    EXPECT_EQ(r.userInfo.isSubAccount, 1);
    EXPECT_EQ(r.userInfo.country, "C");
    EXPECT_EQ(r.userInfo.province, "P");
    EXPECT_EQ(r.userInfo.city, "Ci");
    EXPECT_EQ(r.userInfo.birthday, "B");
    EXPECT_EQ(r.userInfo.sex, "m");
    EXPECT_EQ(r.userInfo.isSpecialNum, 1);
    EXPECT_EQ(r.userInfo.role, 2);
    EXPECT_EQ(r.userInfo.todayScore, 40);
    EXPECT_EQ(r.userInfo.personalSign, "S");
    EXPECT_EQ(r.userInfo.mobile, "M");
    ASSERT_EQ(r.vipMap.size(), 1u);
    EXPECT_EQ(r.vipMap.at(2).vipLevel, 8);  // the later element replaced the first
    // The first element had isVip 1. Reading 0 here shows that the later element replaces the
    // whole record and is not merged into it.
    EXPECT_EQ(r.vipMap.at(2).isVip, 0);

    // The first element's fields were lost to the replacement above, so the same element is read
    // again on its own to check them.
    UserInfoResult full;
    ASSERT_TRUE(CKyUserCmdGetUserInfo::ParseAnswer(R"({"vipList":[
          {"vasid":2,"isVip":1,"vipLevel":1,"expireDate":"E","vasType":3,"payId":4,
           "payName":"PN","vipGrow":-5,"vipDayGrow":6,"isAutoDeduct":1,"isRemind":"1",
           "isYear":1,"register":"R"}]})",
                                                   full));
    const VipInfoRecord& v = full.vipMap.at(2);
    EXPECT_EQ(v.isVip, 1);
    EXPECT_EQ(v.expireDate, "E");
    EXPECT_EQ(v.vasType, 3);
    EXPECT_EQ(v.payId, 4);
    EXPECT_EQ(v.payName, "PN");
    EXPECT_EQ(v.vipGrow, -5);
    EXPECT_EQ(v.vipDayGrow, 6);
    EXPECT_EQ(v.isAutoDeduct, 1);
    EXPECT_EQ(v.isRemind, 1);
    EXPECT_EQ(v.isYear, 1);
    // The answer's register member is stored under this different field name.
    EXPECT_EQ(v.registerTime, "R");
}

TEST(UserInfoAnswer, EmptySuccessAndErrorLeaveDefaults) {
    UserInfoResult empty;
    ASSERT_TRUE(CKyUserCmdGetUserInfo::ParseAnswer(R"({"errorCode":0})", empty));
    EXPECT_EQ(empty.userInfo.account, 0);
    EXPECT_EQ(empty.userInfo.nickName, "");
    EXPECT_TRUE(empty.vipMap.empty());

    UserInfoResult error;
    // A true result means that the answer could be read, not that the command succeeded; the
    // service's own failure is in errorRecord.
    ASSERT_TRUE(CKyUserCmdGetUserInfo::ParseAnswer(
        R"({"errorCode":"12","errorDesc":"gone","nickName":"N","vipList":[{"vasid":2}]})", error));
    EXPECT_EQ(error.errorRecord.errorCode, 12);
    EXPECT_EQ(error.errorRecord.errorDesc, "gone");
    // nickName and vipList are in the text but are skipped once the error code is not 0.
    EXPECT_EQ(error.userInfo.nickName, "");
    EXPECT_TRUE(error.vipMap.empty());
}

TEST(LogoutAnswer, ErrorRecordOnly) {
    ErrorRecord r;
    // The list in x would be a data error in a member that is read; logout does not read x, so it
    // has no effect.
    ASSERT_TRUE(CKyUserCmdLogout::ParseAnswer(
        R"({"errorCode":"12","errorDesc":"d","errorDescUrl":"u","errorIsRetry":"1","x":[1]})", r));
    EXPECT_EQ(r.errorCode, 12);
    EXPECT_EQ(r.errorDesc, "d");
    EXPECT_EQ(r.errorDescUrl, "u");
    EXPECT_EQ(r.errorIsRetry, 1);
}

TEST(LoginAnswer, TracedFormHidesTheSecrets) {
    const std::string traced = CKyUserCmdLoginBase::AnswerForTrace(
        R"({"errorCode":0,"loginKey":"LK-9","secureKey":"sk1.SECRETKEY","sessionID":"SID-9","nickName":"N"})");
    // The whole text is searched for each secret value, so a copy under any other member would be
    // caught too.
    EXPECT_EQ(traced.find("LK-9"), std::string::npos);
    EXPECT_EQ(traced.find("SECRETKEY"), std::string::npos);
    EXPECT_EQ(traced.find("SID-9"), std::string::npos);
    // Other members stay legible. The blanks around the colon are not in the input, so the trace
    // is written out anew and not copied from it.
    EXPECT_NE(traced.find("\"nickName\" : \"N\""), std::string::npos);
    // The closing brace is missing, so this text is not valid JSON. The secret must be kept out of
    // the trace even when the answer cannot be parsed.
    EXPECT_EQ(CKyUserCmdLoginBase::AnswerForTrace("{\"loginKey\":\"LK-9\""
                                                  ).find("LK-9"), std::string::npos);
}

}  // namespace
}  // namespace ky
