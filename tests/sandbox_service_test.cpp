// The sandbox's account service: what it checks and what it issues.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "SandboxAccounts.h"
#include "SandboxChannel.h"
#include "SandboxJson.h"
#include "SandboxService.h"
#include "data/KyJson.h"
#include "sandbox_requests.h"
#include "support/ChannelServer.h"

namespace ky::sandbox {
namespace {

// The steps form one chain: a login issues a session and a key, the middle calls spend them, and
// the logout at the end ends the session. Moving the logout up would make the session calls fail.
TEST(SandboxService, ChecksWhatItIssued) {
    SandboxService s;
    EXPECT_EQ(Code(s.Handle("/login", Request(LoginMembers("demo", "demo-password")))), 0);
    EXPECT_EQ(Code(s.Handle("/login", Request(LoginMembers("demo", Md5Hex("demo-password"), "1")))), 0);
    // The digest is accepted in upper-case hex too. The cast to unsigned char is needed because
    // toupper is undefined for negative char values.
    std::string upper = Md5Hex("demo-password");
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Json::Value ok = Answer(s.Handle("/login", Request(LoginMembers("demo", upper, "1"))));
    // Asserted rather than expected, because the session and key read next have no meaning after a
    // failed login.
    ASSERT_EQ(KyAtoi(ok["errorCode"].asString()), 0);
    const std::string session = ok["sessionID"].asString(), key = ok["loginKey"].asString();
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // rest of the key open.
    EXPECT_EQ(ok["secureKey"].asString().rfind("sk1.", 0), 0u);

    // A key login carries the user ID as text in userName, here 10001 rather than "demo".
    EXPECT_EQ(Code(s.Handle("/loginkey", Request({{"userName", "10001"}, {"loginKey", key}}))), 0);
    // Same user, different key: the refusal can only come from the key itself.
    EXPECT_EQ(Code(s.Handle("/loginkey", Request({{"userName", "10001"}, {"loginKey", "forged"}}))),
              kBadLoginKey);
    const std::map<std::string, std::string> sessionLogin = {
        {"userID", "10001"}, {"sessionID", session}, {"sessionType", "0"},
        {"sessionFromBusinesstype", "0"}};
    EXPECT_EQ(Code(s.Handle("/sessionlogin", Request(sessionLogin))), 0);
    // Only userID differs from the request just accepted, so kBadSession shows that a live session
    // is bound to the user it was issued to.
    auto otherUser = sessionLogin;
    otherUser["userID"] = "10002";
    EXPECT_EQ(Code(s.Handle("/sessionlogin", Request(otherUser))), kBadSession);
    const std::map<std::string, std::string> info = {
        {"userID", "10001"}, {"sessionID", session}, {"vasid", "2"}};
    const Json::Value profile = Answer(s.Handle("/getuserinfo", Request(info)));
    EXPECT_EQ(profile["city"].asString(), "Lighthouse Bay");
    EXPECT_EQ(profile["vipList"].size(), 2u);
    // The external account exists, as AccountsFileRoundTrip logs in with it, so the wrong token
    // alone causes kBadToken.
    EXPECT_EQ(Code(s.Handle("/unionlogin", Request({{"thirdType", "openid"}, {"thirdID", "demo-external"},
                                                    {"thirdToken", "bad"}, {"thirdSig", ""},
                                                    {"timeStamp", "1"}}))),
              kBadToken);
    EXPECT_EQ(Code(s.Handle("/logout", Request({{"userID", "10001"}, {"sessionID", session}}))), 0);
    // The same request returned the profile before the logout, so the refusal shows that the
    // session has ended.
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
    EXPECT_EQ(Code(s.Handle("/login", Request(LoginMembers("de\xffmo", "demo-password")))), kBadRequest);
    EXPECT_EQ(s.Handle("/nowhere", Request({})).status, 404);
    EXPECT_EQ(s.Handle("/loginstat", "[]").status, 400);
    EXPECT_EQ(s.Handle("/loginstat", R"({"statList":[{},{}]})").status, 200);
    EXPECT_EQ(s.GetCounters().statRecords, 2);
}

TEST(SandboxService, AccountsFromAFile) {
    SandboxService s;
    std::string error;
    EXPECT_FALSE(s.LoadAccounts("[]", error));
    // An entry without a userID is enough to refuse the whole file.
    EXPECT_FALSE(s.LoadAccounts(R"({"accounts":[{"userName":"x"}]})", error));
    EXPECT_EQ(s.Accounts().size(), 2u);  // the demo accounts stay
    // A valid file replaces the account set rather than adding to it, which is why demo is unknown
    // at the end of this test.
    ASSERT_TRUE(s.LoadAccounts(
        R"({"accounts":[{"userName":"alice","password":"pw","userID":20001,"webVerify":21}]})", error));
    const Json::Value a = Answer(s.Handle("/login", Request(LoginMembers("alice", "pw"))));
    // The password is right, yet the login answers with the account's webVerify value, 21, and a
    // page address in errorDescUrl.
    EXPECT_EQ(KyAtoi(a["errorCode"].asString()), 21);
    EXPECT_NE(a["errorDescUrl"].asString().find("/webverify"), std::string::npos);
    EXPECT_EQ(Code(s.Handle("/login", Request(LoginMembers("demo", "demo-password")))), kUnknownUser);
}

// Every fault of an accounts file is refused with the entry and the member named; nothing of a
// refused file is taken.
TEST(SandboxService, AccountsFileFaultsAreNamed) {
    struct Case {
        const char* text;
        const char* error;  // a part of the message
    };
    // A row carries a single fault in an otherwise acceptable document, so the message shows which
    // check refused it. Close rows tell apart neighbouring checks: webVerify 99 is out of range,
    // while 5 is within range but is neither 0 nor a code from 17 to 25. A member given twice, as
    // in the last row, already fails as JSON, before any account is looked at.
    const Case cases[] = {
        {"", "not valid JSON"},
        {R"({"accounts":[]} trailing)", "not valid JSON"},
        {"[]", "the document: must be a JSON object"},
        {R"({"accounts":{}})", "\"accounts\" is required and must be an array"},
        {R"({"accounts":[], "extra":1})", "the document: unknown member \"extra\""},
        {R"({"accounts":[5]})", "accounts[0]: must be a JSON object"},
        {R"({"accounts":[{"userName":"a","userID":1,"passwd":"x"}]})",
         "accounts[0] (\"a\"): unknown member \"passwd\""},
        {R"({"accounts":[{"userID":1}]})", "\"userName\" is required"},
        {R"({"accounts":[{"userName":"a"}]})", "\"userID\" is required"},
        {R"({"accounts":[{"userName":"a","userID":"20002"}]})",
         "\"userID\" must be a whole number from 1 to 9223372036854775807, not a string"},
        {R"({"accounts":[{"userName":"a","userID":-4}]})", "\"userID\" is out of range"},
        {R"({"accounts":[{"userName":"a","userID":1.5}]})", "\"userID\" must be a whole number"},
        {R"({"accounts":[{"userName":"a","userID":1,"webVerify":99}]})", "\"webVerify\" is out of range"},
        {R"({"accounts":[{"userName":"a","userID":1,"webVerify":5}]})", "0 (none) or a code from 17 to 25"},
        {R"({"accounts":[{"userName":"a","userID":1,"password":7}]})", "\"password\" must be a string"},
        {R"({"accounts":[{"userName":"a","userID":1},{"userName":"a","userID":2}]})",
         "accounts[1] (\"a\"): userName \"a\" is already taken"},
        {R"({"accounts":[{"userName":"a","userID":1},{"userName":"b","userID":1}]})",
         "accounts[1] (\"b\"): userID 1 is already taken by \"a\""},
        {R"({"accounts":[{"userName":"a","userID":1,"vipList":[3]}]})", "vipList[0]: must be a JSON object"},
        {R"({"accounts":[{"userName":"a","userID":1,"vipList":{}}]})", "\"vipList\" must be an array"},
        {R"({"accounts":[{"userName":"a","userID":1,"vipList":[{"isVip":1}]}]})", "\"vasid\" is required"},
        {R"({"accounts":[{"userName":"a","userID":1,"vipList":[{"vasid":"2"}]}]})", "\"vasid\" must be a whole number"},
        {R"({"accounts":[{"userName":"a","userID":1,"vipList":[{"vasid":2,"level":1}]}]})",
         "vipList[0]: unknown member \"level\""},
        {R"({"accounts":[{"userName":"a","userID":1,"third":["x"]}]})", "third[0]: must be a JSON object"},
        {R"({"accounts":[{"userName":"a","userID":1,"third":[{"thirdType":"o","thirdID":"i"}]}]})",
         "\"thirdToken\" is required"},
        {R"({"accounts":[{"userName":"a","userID":1,"third":[{"thirdType":"o","thirdID":"i","thirdToken":"t"},)"
         R"({"thirdType":"o","thirdID":"i","thirdToken":"u"}]}]})", "external account o/i is listed twice"},
        {R"({"accounts":[{"userName":"a","userID":1,"third":[{"thirdType":"o","thirdID":"i","thirdToken":"t"}]},)"
         R"({"userName":"b","userID":2,"third":[{"thirdType":"o","thirdID":"i","thirdToken":"t"}]}]})",
         "external account o/i already belongs to \"a\""},
        {R"({"accounts":[{"userName":"a","userID":1,"profile":{"city":3}}]})", "profile: member \"city\" must be a string"},
        {R"({"accounts":[{"userName":"a","userID":1,"profile":{"rank":"high"}}]})", "\"rank\" must be a whole number"},
        {R"({"accounts":[{"userName":"a","userID":1,"profile":{"shoeSize":44}}]})", "unknown member \"shoeSize\""},
        {R"({"accounts":[{"userName":"a","userID":1,"profile":[]}]})", "profile: must be a JSON object"},
        {R"({"accounts":[{"userName":"a","userID":1,"userID":2}]})", "not valid JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh service for each row, so the count of two below speaks of this row's file alone.
        SandboxService s;
        std::string error;
        EXPECT_FALSE(s.LoadAccounts(c.text, error));
        // Only part of the message is matched; the full text is printed when the match fails.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(s.Accounts().size(), 2u);  // the demo accounts stay
    }
}

// What the reader takes it gives back: the export of the demo accounts reads as the same
// accounts, and every login of an account with every kind of entry answers without a throw.
TEST(SandboxService, AccountsFileRoundTrip) {
    // demo is read from the built-in document and again from what demo was written as. The two are
    // compared as written text, which covers whatever AccountsToJson writes without comparing
    // Account field by field.
    std::vector<Account> demo, again;
    std::string error;
    ASSERT_TRUE(ParseAccounts(SandboxService::DefaultAccountsJson(), demo, error)) << error;
    ASSERT_TRUE(ParseAccounts(WriteStyledJson(AccountsToJson(demo)), again, error)) << error;
    EXPECT_EQ(WriteStyledJson(AccountsToJson(demo)), WriteStyledJson(AccountsToJson(again)));

    SandboxService s;
    // Loading the export into a service shows that it also works as an accounts file: the
    // password, the two vipList entries and the external account's token must all have survived
    // for the calls below to succeed.
    ASSERT_TRUE(s.LoadAccounts(WriteStyledJson(AccountsToJson(demo)), error)) << error;
    const Json::Value ok = Answer(s.Handle("/login", Request(LoginMembers("demo", "demo-password"))));
    EXPECT_EQ(ok["vipList"].size(), 2u);
    EXPECT_EQ(Code(s.Handle("/unionlogin", Request({{"thirdType", "openid"}, {"thirdID", "demo-external"},
                                                    {"thirdToken", "demo-token"}, {"thirdSig", ""},
                                                    {"timeStamp", "1"}}))),
              0);
}

// What a restarted sandbox reads back of its state: sessions of known users only, an end
// worked out for a session saved without one, and the state it then saves reads back the same.
TEST(SandboxService, StateReadsBackWhatItSaved) {
    SandboxService service;
    Json::Value state;
    std::string error, note;
    ASSERT_TRUE(ParseStrictJson(R"({"sessions": [
        {"sessionID": "a", "userID": 10001, "created": 1700000000},
        {"sessionID": "b", "userID": 10001, "created": 9223372036854775807},
        {"sessionID": "c", "userID": 99, "created": 1}],
      "loginKeys": [{"userID": 10001, "loginKey": "k"}, {"userID": 99, "loginKey": "x"}]})",
                                state, error));
    service.SetSessionLifetime(100);
    service.LoadState(state, note);
    const Json::Value saved = service.SaveState();
    ASSERT_EQ(saved["sessions"].size(), 2u);
    EXPECT_EQ(saved["sessions"][0]["expires"].asInt64(), 1700000100);
    EXPECT_EQ(saved["sessions"][1]["expires"].asInt64(), INT64_MAX);
    EXPECT_EQ(saved["loginKeys"].size(), 1u);
    SandboxService restarted;
    restarted.LoadState(saved, note);
    EXPECT_EQ(CompactJson(restarted.SaveState()), CompactJson(saved));
}

// A client that holds numbers from an earlier sandbox moves the numbering on, but never past
// the largest 32-bit sequence: a last sequence with no room above it is refused.
TEST(SandboxChannel, MessageNumbersStopAtTheLargestSequence) {
    const ChannelSessionKey session{"S1", "00112233445566778899aabbccddeeff", 10001, "demo"};
    struct Row {
        int lastSequence;
        int status;
        int delivered;  // sequence of the message delivered, 0 for none
    } rows[] = {{5, 200, 6}, {INT_MAX - 2, 200, INT_MAX - 1}, {INT_MAX - 1, 400, 0}, {INT_MAX, 400, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lastSequence);
        SandboxChannel channel([&](std::uint64_t) { return std::vector<ChannelSessionKey>{session}; },
                               [] { return std::int64_t{1700000000}; });
        std::string error;
        ASSERT_TRUE(channel.Push(10001, "notice", Json::Value(), false, error));
        const std::string body = testkit::ChannelEncrypt(
            session.secureKey,
            R"({"sessionID":"S1","lastSequence":)" + std::to_string(row.lastSequence) + "}");
        const Reply r = channel.Put(0, "/channel/put?userid=10001&version=1", body);
        ASSERT_EQ(r.status, row.status);
        if (row.status != 200) continue;
        std::string plain;
        ASSERT_TRUE(testkit::ChannelDecrypt(session.secureKey, r.body, plain));
        Json::Value answer;
        ASSERT_TRUE(ParseJsonAnswer(plain, answer));
        ASSERT_EQ(answer["messages"].size(), 1u);
        EXPECT_EQ(answer["messages"][0]["sequence"].asInt(), row.delivered);
        // The numbers left: the last one a 32-bit sequence can take goes, then none.
        const bool atEnd = row.delivered == INT_MAX - 1;
        EXPECT_NE(channel.Push(10001, "notice", Json::Value(), false, error), atEnd);
    }
}

}  // namespace
}  // namespace ky::sandbox
