// The request bodies of the six commands, byte for byte, and what their trace lines leave out.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "module/KyTrace.h"
#include "platform/clock.h"
#include "protocol/KyUserCmdGetUserInfo.h"
#include "protocol/KyUserCmdKeyLogin.h"
#include "protocol/KyUserCmdLogin.h"
#include "protocol/KyUserCmdLogout.h"
#include "protocol/KyUserCmdSessionLogin.h"
#include "protocol/KyUserCmdTokenLogin.h"

namespace ky {
namespace {

// Builds one command of each kind with fixed parameters, serialises it and compares the JSON with
// a literal text. Cases() supplies the table, and the single test walks it, filling in the
// sequence number and flow ID that are known only at run time. The fixture freezes the clock and
// collects trace lines, so that the bodies are repeatable and the trace can be searched for
// secrets. The clock has to be installed before a body is made, because the expected time stamp
// and flow ID come from it.
constexpr std::uint32_t kTick = 0x90000000u;  // past 2^31: the timeStamp turns negative
constexpr std::int64_t kNow = 1767225600;

// platformVersion is left at its default, and every expected body shows it as "0". protocolVersion
// and sdkVersion have to be set by hand here, as no engine fills them in.
CommonRequestParams Params() {
    CommonRequestParams p;
    p.protocolVersion = 200;
    p.sdkVersion = 109;
    p.businessType = 7;
    p.clientVersion = "3.1.4";
    p.appName = "com.example.app";
    p.peerID = "0123456789ABCDEQ";
    p.devicesign = "div101.00ff";
    return p;
}

// The search resumes behind the inserted text, so a replacement that contains the search string is
// not replaced again. The search string must not be empty: an empty one matches at every position
// and the loop would not end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
    return s;
}

// The bodies list their keys in byte order, and every key that differs between commands sorts
// after "isCompressed", so this head can be shared by all six. A new key that sorts earlier, such
// as "channel", would have to go into the middle of it. Numbers are expected as quoted strings,
// and appName gains the prefix "PC-" that Params() does not have.
const char kEnvelopeHead[] =
    "{\n"
    "   \"appName\" : \"PC-com.example.app\",\n"
    "   \"businessType\" : \"7\",\n"
    "   \"clientVersion\" : \"3.1.4\",\n"
    "   \"devicesign\" : \"div101.00ff\",\n"
    "   \"flowID\" : \"@FLOW@\",\n"
    "   \"isCompressed\" : \"0\",\n";

// The command is made by a function rather than stored, since its id is chosen by the test and
// ends up as sequenceNo. The expected text therefore keeps the placeholders @SEQ@ and @FLOW@ until
// then.
struct BodyCase {
    const char* name;
    std::function<std::unique_ptr<CKyUserCmdBase>(int id)> make;
    std::string expected;
    std::vector<std::string> secrets;  // values that must not reach the trace
};

// Each lambda captures its own copy of the parameters. A reference would dangle, because the
// lambdas are called after this function has returned.
std::vector<BodyCase> Cases() {
    const CommonRequestParams params = Params();
    std::vector<BodyCase> cases;
    cases.push_back({"login",
                     [params](int id) {
                         auto c = std::make_unique<CKyUserCmdLogin>(id, nullptr, params);
                         c->m_strUserName = "Zo\xC3\xAB \"Q\"";
                         // The hex escape ends after 01 because the next letter, w, is not a hex
                         // digit. A letter from a to f there would be swallowed into the escape.
                         c->m_strPassword = "pa\\ss\x01word";
                         c->m_strVerifyCode = "7Kq2";
                         c->m_strVerifyKey = "vk-secret-1";
                         c->m_bMd5Pwd = true;
                         return c;
                     },
                     std::string(kEnvelopeHead) +
                         "   \"isMd5Pwd\" : \"1\",\n"
                         "   \"passWord\" : \"pa\\\\ss\\u0001word\",\n"
                         "   \"peerID\" : \"0123456789ABCDEQ\",\n"
                         "   \"platformVersion\" : \"0\",\n"
                         "   \"protocolVersion\" : \"200\",\n"
                         "   \"sdkVersion\" : \"109\",\n"
                         "   \"sequenceNo\" : \"@SEQ@\",\n"
                         "   \"timeStamp\" : \"-1879048192\",\n"
                         "   \"userName\" : \"Zo\xC3\xAB \\\"Q\\\"\",\n"
                         "   \"verifyCode\" : \"7Kq2\",\n"
                         "   \"verifyKey\" : \"vk-secret-1\"\n"
                         "}\n",
                     {"pa\\\\ss", "vk-secret-1"}});
    // The "userName" key of this body carries the numeric user ID, not m_strUserName: "alice" is
    // set, yet "0" is expected. The ID of zero also shows that the key is written even then. There
    // is no time stamp in this body.
    cases.push_back({"loginkey",
                     [params](int id) {
                         auto c = std::make_unique<CKyUserCmdKeyLogin>(id, nullptr, params);
                         c->m_ullUserID = 0;
                         c->m_strLoginKey = "LK-secret-77";
                         c->m_strUserName = "alice";
                         return c;
                     },
                     std::string(kEnvelopeHead) +
                         "   \"loginKey\" : \"LK-secret-77\",\n"
                         "   \"peerID\" : \"0123456789ABCDEQ\",\n"
                         "   \"platformVersion\" : \"0\",\n"
                         "   \"protocolVersion\" : \"200\",\n"
                         "   \"sdkVersion\" : \"109\",\n"
                         "   \"sequenceNo\" : \"@SEQ@\",\n"
                         "   \"userName\" : \"0\"\n"
                         "}\n",
                     {"LK-secret-77"}});
    // 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through floating point
    // would print an even neighbour such as 9007199254740992. The negative business type must keep
    // its sign. The key "sessionFromBusinesstype" is spelt with a small t, unlike the member, and
    // has to stay so for the comparison to hold.
    cases.push_back({"sessionlogin",
                     [params](int id) {
                         auto c = std::make_unique<CKyUserCmdSessionLogin>(id, nullptr, params);
                         c->m_ullUserID = 9007199254740993ull;
                         c->m_strSessionID = "SID-secret-1";
                         c->m_nSessionType = 3;
                         c->m_nSessionFromBusinessType = -2;
                         return c;
                     },
                     std::string(kEnvelopeHead) +
                         "   \"peerID\" : \"0123456789ABCDEQ\",\n"
                         "   \"platformVersion\" : \"0\",\n"
                         "   \"protocolVersion\" : \"200\",\n"
                         "   \"sdkVersion\" : \"109\",\n"
                         "   \"sequenceNo\" : \"@SEQ@\",\n"
                         "   \"sessionFromBusinesstype\" : \"-2\",\n"
                         "   \"sessionID\" : \"SID-secret-1\",\n"
                         "   \"sessionType\" : \"3\",\n"
                         "   \"userID\" : \"9007199254740993\"\n"
                         "}\n",
                     {"SID-secret-1"}});
    // The tab in the third-party ID must come out as the two characters \t. Of the six bodies only
    // this one and the login body contain a time stamp. The token and the signature must both stay
    // out of the trace.
    cases.push_back({"unionlogin",
                     [params](int id) {
                         auto c = std::make_unique<CKyUserCmdTokenLogin>(id, nullptr, params);
                         c->m_strThirdType = "openid";
                         c->m_strThirdID = "ext\t1";
                         c->m_strThirdToken = "TOK-secret";
                         c->m_strThirdSig = "SIG-secret";
                         return c;
                     },
                     std::string(kEnvelopeHead) +
                         "   \"peerID\" : \"0123456789ABCDEQ\",\n"
                         "   \"platformVersion\" : \"0\",\n"
                         "   \"protocolVersion\" : \"200\",\n"
                         "   \"sdkVersion\" : \"109\",\n"
                         "   \"sequenceNo\" : \"@SEQ@\",\n"
                         "   \"thirdID\" : \"ext\\t1\",\n"
                         "   \"thirdSig\" : \"SIG-secret\",\n"
                         "   \"thirdToken\" : \"TOK-secret\",\n"
                         "   \"thirdType\" : \"openid\",\n"
                         "   \"timeStamp\" : \"-1879048192\"\n"
                         "}\n",
                     {"TOK-secret", "SIG-secret"}});
    // The key is "vasid" in lower case, which sorts after "userID" and so closes the body.
    cases.push_back({"getuserinfo",
                     [params](int id) {
                         auto c = std::make_unique<CKyUserCmdGetUserInfo>(id, nullptr, params);
                         c->m_ullUserID = 10001;
                         c->m_strSessionID = "SID-secret-2";
                         c->m_nVasID = 2;
                         return c;
                     },
                     std::string(kEnvelopeHead) +
                         "   \"peerID\" : \"0123456789ABCDEQ\",\n"
                         "   \"platformVersion\" : \"0\",\n"
                         "   \"protocolVersion\" : \"200\",\n"
                         "   \"sdkVersion\" : \"109\",\n"
                         "   \"sequenceNo\" : \"@SEQ@\",\n"
                         "   \"sessionID\" : \"SID-secret-2\",\n"
                         "   \"userID\" : \"10001\",\n"
                         "   \"vasid\" : \"2\"\n"
                         "}\n",
                     {"SID-secret-2"}});
    // Same body as getuserinfo without "vasid". Each session ID in the table has its own ending,
    // so a hit in the trace points to one case.
    cases.push_back({"logout",
                     [params](int id) {
                         auto c = std::make_unique<CKyUserCmdLogout>(id, nullptr, params);
                         c->m_ullUserID = 10001;
                         c->m_strSessionID = "SID-secret-3";
                         return c;
                     },
                     std::string(kEnvelopeHead) +
                         "   \"peerID\" : \"0123456789ABCDEQ\",\n"
                         "   \"platformVersion\" : \"0\",\n"
                         "   \"protocolVersion\" : \"200\",\n"
                         "   \"sdkVersion\" : \"109\",\n"
                         "   \"sequenceNo\" : \"@SEQ@\",\n"
                         "   \"sessionID\" : \"SID-secret-3\",\n"
                         "   \"userID\" : \"10001\"\n"
                         "}\n",
                     {"SID-secret-3"}});
    return cases;
}

class RequestBody : public ::testing::Test {
protected:
    // The trace level is raised before any command exists, so that lines written during
    // construction are captured too. Each line gets a newline, which keeps a search from matching
    // across two neighbouring lines.
    void SetUp() override {
        platform::SetClockForTesting(&m_clock);
        trace::SetTraceLevel(5);
        trace::SetTraceCaptureForTesting([this](const std::string& line) { m_trace += line + "\n"; });
    }
    // The capture function holds a pointer to this fixture, and the platform holds one to its
    // clock. Both are withdrawn here, before the members they use are destroyed.
    void TearDown() override {
        trace::SetTraceCaptureForTesting({});
        trace::SetTraceLevel(0);
        platform::SetClockForTesting(nullptr);
    }
    platform::VirtualClock m_clock{kTick, kNow};
    std::string m_trace;
};

// Exact comparison guards key order, indentation, escaping and the final newline at once; a change
// to any of them fails here.
TEST_F(RequestBody, EveryCommandWritesItsExactBodyAndTracesNoSecret) {
    int id = 41;
    for (const BodyCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        m_trace.clear();
        // The id is raised before use, so the six cases run as 42 to 47, and each body must show
        // its own number as sequenceNo.
        auto cmd = c.make(++id);
        // This call both fills Json() and writes the trace line that is searched below.
        cmd->MakeCmdJsonData();
        std::string expected = Replace(c.expected, "@SEQ@", std::to_string(id));
        expected = Replace(expected, "@FLOW@", std::to_string(kNow));
        EXPECT_EQ(cmd->Json(), expected);
        // Without this check and the next, the search for secrets would also pass on an empty
        // trace. Finding sequenceNo shows that the body itself is traced and only the secrets are
        // left out.
        EXPECT_NE(m_trace.find("m_strJson: "), std::string::npos);
        EXPECT_NE(m_trace.find("\"sequenceNo\" : \"" + std::to_string(id) + "\""), std::string::npos);
        for (const std::string& secret : c.secrets) EXPECT_EQ(m_trace.find(secret), std::string::npos);
    }
}

}  // namespace
}  // namespace ky
