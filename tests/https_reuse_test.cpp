// Connection reuse seen from the engine: repeated logins to one pinned server, and the
// statistics posts that follow them, each ride one kept connection.
#include <gtest/gtest.h>

#include "protocol_rig.h"

namespace {

using namespace ky;
using namespace ky::testkit;
using ky::protocol_test::kLoginOk;
using ky::protocol_test::LoginRig;
using ky::protocol_test::RecordingEvents;

TEST(HttpsReuseEngine, RepeatedLoginsAndTheirStatisticsKeepOneConnectionEach) {
    LoginRig rig;
    RecordingEvents events;
    LoopbackServer server;
    server.SetAnswer("/login", Answer::Json(kLoginOk));
    CKyUserProtocol engine(&events);
    rig.Start(engine, {LoginRig::Pinned("login1", server.Port())});
    constexpr int kLogins = 5;
    for (int i = 0; i < kLogins; ++i) {
        ASSERT_EQ(engine.Login("demo", "pw", "", "", false), 0);
        ASSERT_TRUE(PumpUntil([&] { return events.calls.size() == static_cast<std::size_t>(i) + 1; }));
        EXPECT_EQ(events.calls.back(), "login 0");
        ASSERT_TRUE(rig.WaitForStats("login", static_cast<std::size_t>(i) + 1));
    }
    EXPECT_EQ(server.RequestCount(), static_cast<std::size_t>(kLogins));
    EXPECT_EQ(server.ConnectionCount(), 1u);
    EXPECT_GE(rig.StatServer().RequestCount(), 2u);
    EXPECT_EQ(rig.StatServer().ConnectionCount(), 1u);
}

}  // namespace

namespace {

// A login sent before the host table has looked its server up goes without a pin; the user
// information that follows is pinned to the address the table found. Both ride one connection.
TEST(HttpsReuseEngine, ALoginBeforeTheHostLookupAndItsUserInformationShareOneConnection) {
    LoginRig rig;
    RecordingEvents events;
    LoopbackServer server;
    server.SetAnswer("/login", Answer::Json(kLoginOk));
    server.SetAnswer("/getuserinfo", Answer::Json(R"({"errorCode":"0"})"));
    CKyUserProtocol engine(&events);
    CHostIPManager::GetInstance().SetHostIPForTesting("localhost", "", false);
    rig.Start(engine, {{"localhost", "", std::to_string(server.Port())}});
    ASSERT_EQ(engine.Login("demo", "pw", "", "", false), 0);
    ASSERT_TRUE(PumpUntil([&] { return events.calls.size() == 1; }));
    EXPECT_EQ(events.calls.back(), "login 0");
    CHostIPManager::GetInstance().SetHostIPForTesting("localhost", "127.0.0.1");
    ASSERT_EQ(engine.GetUserInfo("S1", 10001, 2), 0);
    ASSERT_TRUE(PumpUntil([&] { return events.calls.size() == 2; }));
    EXPECT_EQ(events.calls.back(), "info 0");
    ASSERT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(server.ConnectionCount(), 1u);
    CHostIPManager::GetInstance().SetHostIPForTesting("localhost", "", false);
}

// The portal request an object's Init starts runs where that object's requests run, whichever
// thread owns the portal manager: the first login finds its connection idle and rides it.
TEST(HttpsReuseEngine, TheFirstLoginRidesTheConnectionThePortalRequestLeft) {
    LoginRig rig;
    RecordingEvents events;
    LoopbackServer server;
    server.SetAnswer("/portal", Answer::Json(R"({"errorCode":"1"})"));  // the lists stay
    server.SetAnswer("/login", Answer::Json(kLoginOk));
    CKyUserProtocol engine(&events);
    rig.Start(engine, {LoginRig::Pinned("login1", server.Port())});
    CKyUserPortalManager& portal = CKyUserPortalManager::GetInstance();
    const std::uint64_t lastCheck = portal.LastCheckTimeForTesting();
    portal.SetLastCheckTimeForTesting(0);  // due
    portal.CheckPortalInfo(engine.GetCommonParams());
    ASSERT_TRUE(rig.WaitForStats("portal", 1));
    ASSERT_EQ(engine.Login("demo", "pw", "", "", false), 0);
    ASSERT_TRUE(PumpUntil([&] { return events.calls.size() == 1; }));
    EXPECT_EQ(events.calls.back(), "login 0");
    ASSERT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(server.Requests()[0].path, "/portal");
    EXPECT_EQ(server.ConnectionCount(), 1u);
    portal.SetLastCheckTimeForTesting(lastCheck);
}

}  // namespace
