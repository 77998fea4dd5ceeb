#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/thread.h"
#include "services/ServiceWorkers.h"

namespace ky {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Jobs one after the other run on one parked thread; jobs at the same time each get their own,
// and all of them are reused afterwards. Every one runs under the tracker's thread name.
TEST(ServiceWorkers, ParkedThreadsServeTheNextJobs) {
    auto workers = CServiceWorkers::Create("ky-test-worker");
    std::mutex lock;
    std::set<std::thread::id> ran;
    std::set<std::string> names;
    auto job = [&] {
        std::lock_guard<std::mutex> guard(lock);
        ran.insert(std::this_thread::get_id());
        names.insert(ky::platform::CurrentThreadName());
    };
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(workers->Start(job));
        ASSERT_TRUE(workers->WaitIdle(std::chrono::steady_clock::now() + 10s));
        ASSERT_TRUE(WaitFor([&] { return workers->ParkedCountForTesting() == 1; }));
    }
    EXPECT_EQ(ran.size(), 1u);
    EXPECT_EQ(workers->ThreadsMadeForTesting(), 1);

    // Three at once: each stays until the test has seen all three run.
    std::condition_variable all;
    int inside = 0;
    bool release = false;
    auto together = [&] {
        std::unique_lock<std::mutex> guard(lock);
        ran.insert(std::this_thread::get_id());
        names.insert(ky::platform::CurrentThreadName());
        ++inside;
        all.notify_all();
        all.wait(guard, [&] { return release; });
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(workers->Start(together));
    bool allInside = false;
    int running = 0;
    {
        std::unique_lock<std::mutex> guard(lock);
        allInside = all.wait_for(guard, 10s, [&] { return inside == 3; });
        running = workers->RunningCount();
        release = true;  // whatever was seen: no job is left waiting
        all.notify_all();
    }
    EXPECT_TRUE(allInside);
    EXPECT_EQ(running, 3);
    ASSERT_TRUE(workers->WaitIdle(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(workers->ThreadsMadeForTesting(), 3);
    ASSERT_TRUE(WaitFor([&] { return workers->ParkedCountForTesting() == 3; }));
    ASSERT_TRUE(workers->Start(job));
    ASSERT_TRUE(workers->WaitIdle(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(workers->ThreadsMadeForTesting(), 3);
    EXPECT_EQ(ran.size(), 3u);
    EXPECT_EQ(names, std::set<std::string>{"ky-test-worker"});
    EXPECT_TRUE(workers->StopAndWait(10000));
}

// A parked thread holds its tracker; a stop wakes it at once (long before its idle time-out),
// the wait joins it, and the tracker goes with its last owner.
TEST(ServiceWorkers, StopWhileParkedEndsAndJoinsAtOnce) {
    auto workers = CServiceWorkers::Create("ky-test-worker");
    workers->SetParkedIdleForTesting(std::chrono::hours(1));
    std::weak_ptr<CServiceWorkers> watch = workers;
    ASSERT_TRUE(workers->Start([] {}));
    ASSERT_TRUE(WaitFor([&] { return workers->ParkedCountForTesting() == 1; }));
    EXPECT_EQ(workers->RunningCount(), 0);
    EXPECT_TRUE(workers->StopAndWait(10000));
    EXPECT_EQ(workers->ParkedCountForTesting(), 0);
    EXPECT_FALSE(workers->Start([] { ADD_FAILURE() << "ran after the stop"; }));
    workers.reset();
    EXPECT_TRUE(watch.expired());
}

// A parked thread ends by itself after its idle time; the next job gets a new thread. The work's
// captures are released as soon as it returns, before the thread parks.
TEST(ServiceWorkers, IdleThreadEndsAndJobsReleaseTheirCapturesAtOnce) {
    auto workers = CServiceWorkers::Create("ky-test-worker");
    workers->SetParkedIdleForTesting(20ms);
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> held = token;
    ASSERT_TRUE(workers->Start([token] {}));
    token.reset();
    ASSERT_TRUE(workers->WaitIdle(std::chrono::steady_clock::now() + 10s));
    EXPECT_TRUE(held.expired());
    ASSERT_TRUE(WaitFor([&] {
        return workers->ParkedCountForTesting() == 0 && workers->RunningCount() == 0;
    }));
    std::thread::id second;
    ASSERT_TRUE(workers->Start([&] { second = std::this_thread::get_id(); }));
    ASSERT_TRUE(workers->StopAndWait(10000));
    EXPECT_EQ(workers->ThreadsMadeForTesting(), 2);
    EXPECT_NE(second, std::thread::id());
}

// A tracker told not to park ends each thread once its work is done, and a later job gets a
// thread of its own; the ended ones are joined.
TEST(ServiceWorkers, TrackerWithoutParkingEndsItsThreadsAtOnce) {
    auto workers = CServiceWorkers::Create("ky-test-worker", 0);
    std::thread::id first, second;
    ASSERT_TRUE(workers->Start([&] { first = std::this_thread::get_id(); }));
    ASSERT_TRUE(workers->WaitIdle(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(workers->ParkedCountForTesting(), 0);
    ASSERT_TRUE(workers->Start([&] { second = std::this_thread::get_id(); }));
    ASSERT_TRUE(workers->StopAndWait(10000));
    EXPECT_EQ(workers->ThreadsMadeForTesting(), 2);
    EXPECT_NE(first, std::thread::id());
    EXPECT_NE(second, std::thread::id());
}

// A job that throws loses only itself: the thread parks and serves the next one.
TEST(ServiceWorkers, ThrowingJobLeavesTheThreadUsable) {
    auto workers = CServiceWorkers::Create("ky-test-worker");
    ASSERT_TRUE(workers->Start([] { throw 1; }));
    ASSERT_TRUE(workers->WaitIdle(std::chrono::steady_clock::now() + 10s));
    bool ran = false;
    ASSERT_TRUE(WaitFor([&] { return workers->ParkedCountForTesting() == 1; }));
    ASSERT_TRUE(workers->Start([&] { ran = true; }));
    ASSERT_TRUE(workers->StopAndWait(10000));
    EXPECT_TRUE(ran);
    EXPECT_EQ(workers->ThreadsMadeForTesting(), 1);
}

// Unloading stops and joins parked threads of every live tracker, even one only its threads own.
TEST(ServiceWorkers, ShutdownJoinsParkedThreadsOfEveryTracker) {
    std::weak_ptr<CServiceWorkers> watch;
    {
        auto workers = CServiceWorkers::Create("ky-test-worker");
        workers->SetParkedIdleForTesting(std::chrono::hours(1));
        ASSERT_TRUE(workers->Start([] {}));
        ASSERT_TRUE(WaitFor([&] { return workers->ParkedCountForTesting() == 1; }));
        watch = workers;
    }
    ASSERT_FALSE(watch.expired());  // its parked thread keeps it
    ShutdownServices();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace ky
