#include <gtest/gtest.h>

#include <unistd.h>

#include "directory/InternetCheck.h"
#include "directory_test_util.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace ky {
namespace {

using test::ScriptedEnv;

// The production name is shared machine-wide; each test gets its own.
std::string UniqueEventName() {
    static int n = 0;
    return std::string(CInternetCheck::kStopEventName) + "_test_" + std::to_string(getpid()) +
           "_" + std::to_string(++n);
}

class InternetCheckTest : public ::testing::Test {
protected:
    void SetUp() override { platform::SetClockForTesting(&m_clock); }
    void TearDown() override { platform::SetClockForTesting(nullptr); }

    // Waits for the worker to publish `state`.
    static bool WaitState(CInternetCheck& check, int state) {
        return test::Pump([&] { return check.GetNetState() == state; }, 5000);
    }
    // One expiry of the 500 ms trace timer.
    void TraceTick() {
        m_clock.AdvanceMs(CInternetCheck::kTraceStatePeriodMs);
        platform::PumpMessages(0);
    }

    platform::VirtualClock m_clock;
};

TEST_F(InternetCheckTest, EitherQueryYesMeansOnline) {
    struct Case {
        bool connected, alive;
        int state;
    } const cases[] = {{true, true, 1}, {true, false, 1}, {false, true, 1}, {false, false, 2}};
    ScriptedEnv env;
    CInternetCheck check(UniqueEventName());
    EXPECT_EQ(check.GetNetState(), CInternetCheck::kStateUnknown);
    EXPECT_FALSE(check.IsOffline());
    ASSERT_EQ(check.Start(), 0);
    for (const Case& c : cases) {
        // From the other state first, so the change is seen.
        bool online = c.state == CInternetCheck::kStateOnline;
        env.SetConnectivity(!online, !online);
        ASSERT_TRUE(WaitState(check, online ? CInternetCheck::kStateOffline
                                            : CInternetCheck::kStateOnline));
        env.SetConnectivity(c.connected, c.alive);
        EXPECT_TRUE(WaitState(check, c.state)) << c.connected << c.alive;
    }
    EXPECT_EQ(check.Start(), -1);
}

TEST_F(InternetCheckTest, StateChangesAreTracedOnceAndTheFirstOnlineNotAtAll) {
    test::TraceCapture trace;
    ScriptedEnv env;
    CInternetCheck check(UniqueEventName());
    ASSERT_EQ(check.Start(), 0);
    ASSERT_TRUE(WaitState(check, CInternetCheck::kStateOnline));
    TraceTick();
    TraceTick();
    EXPECT_EQ(trace.Count("] Online"), 0);

    env.SetConnectivity(false, false);
    ASSERT_TRUE(WaitState(check, CInternetCheck::kStateOffline));
    TraceTick();
    TraceTick();
    EXPECT_EQ(trace.Count("CInternetCheck::CheckState"), 1);
    EXPECT_EQ(trace.Count("] Offline"), 1);

    env.SetConnectivity(false, true);
    ASSERT_TRUE(WaitState(check, CInternetCheck::kStateOnline));
    TraceTick();
    TraceTick();
    EXPECT_EQ(trace.Count("] Online"), 1);
    EXPECT_EQ(trace.Count("] Offline"), 1);
}

TEST_F(InternetCheckTest, NamedEventFromOutsideStopsTheWorkerAndTheStateStays) {
    ScriptedEnv env;
    const std::string name = UniqueEventName();
    CInternetCheck check(name);
    ASSERT_EQ(check.Start(), 0);
    env.SetConnectivity(false, false);
    ASSERT_TRUE(WaitState(check, CInternetCheck::kStateOffline));

    std::unique_ptr<platform::NamedEvent> outside = platform::NamedEvent::Open(name);
    ASSERT_TRUE(outside);
    outside->Set();
    ASSERT_TRUE(check.WaitForWorkerForTesting(5000));
    // The worker reset the event on its way out.
    EXPECT_FALSE(outside->Wait(0));

    env.SetConnectivity(true, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(check.GetNetState(), CInternetCheck::kStateOffline);
    EXPECT_EQ(check.Start(), -1);
}

// Destroying a running watcher ends its worker without signalling the shared event.
TEST_F(InternetCheckTest, DestructionStopsTheWorkerButNotTheSharedEvent) {
    ScriptedEnv env;
    const std::string name = UniqueEventName();
    std::unique_ptr<platform::NamedEvent> outside = platform::NamedEvent::Create(name, false);
    ASSERT_TRUE(outside);
    {
        CInternetCheck check(name);
        ASSERT_EQ(check.Start(), 0);
        ASSERT_TRUE(WaitState(check, CInternetCheck::kStateOnline));
    }
    EXPECT_FALSE(outside->Wait(0));
}

}  // namespace
}  // namespace ky
