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
