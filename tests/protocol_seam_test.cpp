// The engine's operations as the account object sees them through the test hook: the arguments
// that reach it and the pending ids its answers leave. (What holds here holds for every engine
// body; the routing of real commands belongs to the engine's own tests.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/KyUserProtocol.h"
#include "support/account_fakes.h"

namespace {

using ky::CKyUserProtocol;

using NoEvents = ky::testing::NullProtocolEvents;

struct AnsweringHook : ky::CKyUserProtocolTestHook {
    int answer = 0;
    std::vector<std::string> seen;
    int Login(CKyUserProtocol&, const std::string& name, const std::string& password,
              const std::string& code, const std::string& key, bool md5) override {
        seen.push_back("Login " + name + " " + password + " " + code + " " + key +
                       (md5 ? " md5" : ""));
        return answer;
    }
};

class ProtocolSeam : public ::testing::Test {
protected:
    void TearDown() override { ky::SetProtocolTestHookForTesting(nullptr); }
    NoEvents events;
    AnsweringHook hook;
};

TEST_F(ProtocolSeam, RecordsStartWithTheirDefaults) {
    ky::CommonRequestParams fresh;
    EXPECT_EQ(fresh.protocolVersion, 0);
    EXPECT_EQ(fresh.sdkVersion, 0);
    ky::SetProtocolTestHookForTesting(&hook);  // Init without it starts the real services
    CKyUserProtocol engine(&events);
    EXPECT_EQ(engine.GetCommonParams().protocolVersion, 200);
    EXPECT_EQ(engine.GetCommonParams().sdkVersion, 109);
    engine.Init("sign", 40, "1.2", "pkg", "/cfg/");
    EXPECT_EQ(engine.GetCommonParams().businessType, 40);
    EXPECT_EQ(engine.GetCommonParams().clientVersion, "1.2");
    EXPECT_EQ(engine.GetCommonParams().appName, "pkg");
    EXPECT_EQ(engine.GetCommonParams().platformVersion, 0);
}

TEST_F(ProtocolSeam, HookReceivesArgumentsAndAcceptedCommandsBecomePending) {
    ky::SetProtocolTestHookForTesting(&hook);
    CKyUserProtocol engine(&events);
    ASSERT_EQ(engine.Login("user", "pw", "code", "vkey", true), 0);
    EXPECT_EQ(hook.seen.back(), "Login user pw code vkey md5");
    const int first = engine.GetLoginCmdID();
    EXPECT_GT(first, 0);

    // A refused command leaves the earlier pending id in place.
    hook.answer = 1;
    EXPECT_EQ(engine.Login("user", "pw", "", "", false), 1);
    EXPECT_EQ(engine.GetLoginCmdID(), first);

    hook.answer = 0;
    ASSERT_EQ(engine.Login("user", "pw", "", "", false), 0);
    EXPECT_GT(engine.GetLoginCmdID(), first);
}

}  // namespace
