// The sandbox's account service: what it checks and what it issues.
#include <gtest/gtest.h>

#include <string>

#include "SandboxService.h"
#include "data/KyJson.h"

namespace ky::sandbox {
namespace {

// A request with the common envelope and `members`, every value text.
std::string Request(const std::map<std::string, std::string>& members) {
    Json::Value v(Json::objectValue);
    for (const char* name : {"appName", "businessType", "clientVersion", "devicesign", "flowID",
                             "isCompressed", "peerID", "platformVersion", "protocolVersion",
                             "sdkVersion", "sequenceNo"})
        v[name] = "1";
    v["appName"] = "PC-app";
    for (const auto& [k, val] : members) v[k] = val;
    return WriteStyledJson(v);
}

Json::Value Answer(const Reply& reply) {
    Json::Value root;
    ParseJsonAnswer(reply.body, root);
    return root;
}

int Code(const Reply& reply) { return KyAtoi(Answer(reply)["errorCode"].asString()); }

std::map<std::string, std::string> LoginMembers(const std::string& user, const std::string& pw,
                                                const std::string& md5 = "0",
                                                const std::string& code = "") {
    return {{"userName", user}, {"passWord", pw}, {"isMd5Pwd", md5}, {"verifyCode", code},
            {"verifyKey", ""}, {"timeStamp", "1"}};
}

TEST(SandboxService, ChecksWhatItIssued) {
    SandboxService s;
    EXPECT_EQ(Code(s.Handle("/login", Request(LoginMembers("demo", "demo-password")))), 0);
    EXPECT_EQ(Code(s.Handle("/login", Request(LoginMembers("demo", Md5Hex("demo-password"), "1")))), 0);
    std::string upper = Md5Hex("demo-password");
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Json::Value ok = Answer(s.Handle("/login", Request(LoginMembers("demo", upper, "1"))));
    ASSERT_EQ(KyAtoi(ok["errorCode"].asString()), 0);
    const std::string session = ok["sessionID"].asString(), key = ok["loginKey"].asString();
    EXPECT_EQ(ok["secureKey"].asString().rfind("sk1.", 0), 0u);

    EXPECT_EQ(Code(s.Handle("/loginkey", Request({{"userName", "10001"}, {"loginKey", key}}))), 0);
    EXPECT_EQ(Code(s.Handle("/loginkey", Request({{"userName", "10001"}, {"loginKey", "forged"}}))),
              kBadLoginKey);
    const std::map<std::string, std::string> sessionLogin = {
        {"userID", "10001"}, {"sessionID", session}, {"sessionType", "0"},
        {"sessionFromBusinesstype", "0"}};
    EXPECT_EQ(Code(s.Handle("/sessionlogin", Request(sessionLogin))), 0);
    auto otherUser = sessionLogin;
    otherUser["userID"] = "10002";
    EXPECT_EQ(Code(s.Handle("/sessionlogin", Request(otherUser))), kBadSession);
    const std::map<std::string, std::string> info = {
        {"userID", "10001"}, {"sessionID", session}, {"vasid", "2"}};
    const Json::Value profile = Answer(s.Handle("/getuserinfo", Request(info)));
    EXPECT_EQ(profile["city"].asString(), "Lighthouse Bay");
    EXPECT_EQ(profile["vipList"].size(), 2u);
    EXPECT_EQ(Code(s.Handle("/unionlogin", Request({{"thirdType", "openid"}, {"thirdID", "demo-external"},
                                                    {"thirdToken", "bad"}, {"thirdSig", ""},
                                                    {"timeStamp", "1"}}))),
              kBadToken);
    EXPECT_EQ(Code(s.Handle("/logout", Request({{"userID", "10001"}, {"sessionID", session}}))), 0);
    EXPECT_EQ(Code(s.Handle("/getuserinfo", Request(info))), kBadSession);
}

TEST(SandboxService, RejectsMalformedRequests) {
    SandboxService s;
    Json::Value numeric;
    ParseJsonAnswer(Request(LoginMembers("demo", "demo-password")), numeric);
    numeric["sequenceNo"] = 5;  // a number where the component always sends text
    EXPECT_EQ(Code(s.Handle("/login", WriteStyledJson(numeric))), kBadRequest);
    EXPECT_EQ(Code(s.Handle("/login", "not json")), kBadRequest);
    EXPECT_EQ(Code(s.Handle("/login", Request({{"userName", "demo"}}))), kBadRequest);
    EXPECT_EQ(s.Handle("/nowhere", Request({})).status, 404);
    EXPECT_EQ(s.Handle("/loginstat", "[]").status, 400);
    EXPECT_EQ(s.Handle("/loginstat", R"({"statList":[{},{}]})").status, 200);
    EXPECT_EQ(s.GetCounters().statRecords, 2);
}

TEST(SandboxService, AccountsFromAFile) {
    SandboxService s;
    std::string error;
    EXPECT_FALSE(s.LoadAccounts("[]", error));
    EXPECT_FALSE(s.LoadAccounts(R"({"accounts":[{"userName":"x"}]})", error));
    EXPECT_EQ(s.Accounts().size(), 2u);  // the demo accounts stay
    ASSERT_TRUE(s.LoadAccounts(
        R"({"accounts":[{"userName":"alice","password":"pw","userID":20001,"webVerify":21}]})", error));
    const Json::Value a = Answer(s.Handle("/login", Request(LoginMembers("alice", "pw"))));
    EXPECT_EQ(KyAtoi(a["errorCode"].asString()), 21);
    EXPECT_NE(a["errorDescUrl"].asString().find("/webverify"), std::string::npos);
    EXPECT_EQ(Code(s.Handle("/login", Request(LoginMembers("demo", "demo-password")))), kUnknownUser);
}

}  // namespace
}  // namespace ky::sandbox
