/*
 * Checks the tick count, wall time and sleep, first against the system's own clocks and then
 * against a virtual clock that the test moves by hand. ScopedVirtualClock puts its clock behind
 * CurrentClock for the length of a scope, so the free functions read it until that scope ends.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"
#include "support/pump_util.h"

using namespace ky::platform;
using ky::testing::ScopedVirtualClock;

TEST(PlatformClock, RealClockFollowsMonotonicAndWallTime) {
    EXPECT_EQ(&CurrentClock(), &CurrentClock());
    // Read before the system clock, so mono - t0 cannot fall below zero and wrap to a huge
    // unsigned number.
    const std::uint32_t t0 = GetTickCount();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const auto mono = static_cast<std::uint32_t>(ts.tv_sec * 1000ull + ts.tv_nsec / 1000000);
    EXPECT_LE(static_cast<std::uint32_t>(mono - t0), 1000u);
    SleepMs(5);
    EXPECT_GE(static_cast<std::uint32_t>(GetTickCount() - t0), 5u);
    EXPECT_LE(std::llabs(GetSystemTime() - static_cast<std::int64_t>(time(nullptr))), 1);
}

TEST(PlatformClock, VirtualClockMovesOnlyWhenAdvanced) {
    ScopedVirtualClock clock(0xFFFFFFF0u, 1767225600);
    EXPECT_EQ(&CurrentClock(), &clock.clock());
    EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
    EXPECT_EQ(GetSystemTime(), 1767225600);
    clock->AdvanceMs(0x20);  // ticks wrap, the wall clock keeps counting
    EXPECT_EQ(GetTickCount(), 0x10u);
    EXPECT_EQ(GetSystemTime(), 1767225600);
    clock->AdvanceMs(7ull * 24 * 3600 * 1000);
    EXPECT_EQ(GetSystemTime(), 1767225600 + 7 * 24 * 3600);
    clock->SetSystemTime(1000);  // the wall clock alone
    EXPECT_EQ(GetSystemTime(), 1000);
    // Seven days are 604800000 ms, so the ticks end at 604800016 without a second wrap.
    EXPECT_EQ(GetTickCount(), static_cast<std::uint32_t>(0x10u + 7ull * 24 * 3600 * 1000));
}

TEST(PlatformClock, VirtualSleepWaitsUntilAdvancedFarEnough) {
    ScopedVirtualClock clock;
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        SleepMs(1000);
        woke = true;
    });
    // Gives the thread time to enter SleepMs; a sleep begun after the 999 ms advance would still
    // be short of time after the last 1 ms, and join would hang.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    clock->AdvanceMs(999);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(woke.load());
    clock->AdvanceMs(1);
    sleeper.join();
    EXPECT_TRUE(woke.load());
    SleepMs(0);  // returns without an advance
}

TEST(PlatformClock, RestoringTheRealClock) {
    {
        ScopedVirtualClock clock(5);
        EXPECT_EQ(GetTickCount(), 5u);
    }
    EXPECT_EQ(dynamic_cast<VirtualClock*>(&CurrentClock()), nullptr);
}
