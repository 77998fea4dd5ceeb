#include <gtest/gtest.h>

#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "directory/InternetCheck.h"
#include "directory_test_util.h"
#include "platform/clock.h"
#include "platform/linux_facts.h"
#include "platform/thread.h"
#include "services/ServiceWorkers.h"

namespace ky {
namespace {

using test::ScriptedEnv;

class InternetCheckTest : public ::testing::Test {
protected:
    void SetUp() override { platform::SetClockForTesting(&m_clock); }
    void TearDown() override {
        platform::SetClockForTesting(nullptr);
        // A named event outlives its process until its name is removed.
        for (const std::string& name : m_names) platform::NamedEvent::RemoveName(name);
    }

    // The production name is shared machine-wide; each test gets its own.
    std::string UniqueEventName() {
        static int n = 0;
        m_names.push_back(std::string(CInternetCheck::kStopEventName) + "_test_" +
                          std::to_string(getpid()) + "_" + std::to_string(++n));
        return m_names.back();
    }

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
    std::vector<std::string> m_names;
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

// Between changes the worker sleeps: it asks the queries once at start and once per notice.
TEST_F(InternetCheckTest, QueriesOnlyWhenTheSystemTellsOfAChange) {
    ScriptedEnv env;
    CInternetCheck check(UniqueEventName());
    ASSERT_EQ(check.Start(), 0);
    ASSERT_TRUE(WaitState(check, CInternetCheck::kStateOnline));
    EXPECT_EQ(check.QueryCountForTesting(), 1);
    // Ten poll periods of the old rule pass without a query.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * CInternetCheck::kPollPeriodMs));
    EXPECT_EQ(check.QueryCountForTesting(), 1);

    env.SetConnectivity(false, false);
    ASSERT_TRUE(WaitState(check, CInternetCheck::kStateOffline));
    EXPECT_EQ(check.QueryCountForTesting(), 2);
}

// A system without change notices: the queries are polled, and changes are still seen.
TEST_F(InternetCheckTest, WithoutNoticesTheQueriesArePolled) {
    struct NoNotices : ScriptedEnv {
        std::unique_ptr<platform::ConnectivityWatch> WatchConnectivity() override { return nullptr; }
    } env;
    CInternetCheck check(UniqueEventName());
    ASSERT_EQ(check.Start(), 0);
    ASSERT_TRUE(WaitState(check, CInternetCheck::kStateOnline));
    env.SetConnectivity(false, false);
    ASSERT_TRUE(WaitState(check, CInternetCheck::kStateOffline));
    EXPECT_GT(check.QueryCountForTesting(), 1);
}

// Both workers wake on the stop descriptor: once the watcher is gone, neither runs any more
// (had they only noticed at their next poll or never, the bounded wait would have given up).
TEST_F(InternetCheckTest, DestructionEndsBothWorkersAtOnce) {
    ScriptedEnv env;
    std::weak_ptr<CServiceWorkers> workers;
    {
        CInternetCheck check(UniqueEventName());
        ASSERT_EQ(check.Start(), 0);
        ASSERT_TRUE(WaitState(check, CInternetCheck::kStateOnline));
        workers = check.WorkersForTesting();
    }
    EXPECT_TRUE(workers.expired());
}

// The Linux watch itself, in a network namespace of this test's own (a thread's namespace):
// bringing its loopback link up is a link, address and route change.
TEST(NetlinkWatch, TurnsReadableWhenALinkChanges) {
    bool unshared = false, readable = false, drained = false, quietAfterwards = false;
    std::thread inNamespace([&] {
        if (unshare(CLONE_NEWNET) != 0) return;
        unshared = true;
        std::unique_ptr<platform::ConnectivityWatch> watch =
            platform::linux_facts::OpenConnectivityWatch();
        ASSERT_TRUE(watch);
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ifreq req{};
        std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
        ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &req), 0);
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
        ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &req), 0);
        close(fd);
        pollfd p{watch->Fd(), POLLIN, 0};
        readable = poll(&p, 1, 5000) == 1;
        drained = watch->Drain();
        p.revents = 0;
        quietAfterwards = poll(&p, 1, 0) == 0;
    });
    inNamespace.join();
    if (!unshared) GTEST_SKIP() << "no network namespace of our own here";
    EXPECT_TRUE(readable);
    EXPECT_TRUE(drained);
    EXPECT_TRUE(quietAfterwards);
}

}  // namespace
}  // namespace ky
