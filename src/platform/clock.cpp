/*
 * Serves tick counts, wall-clock seconds and sleeps from whichever clock is current: the monotonic
 * system clock by default, or an installed VirtualClock. The free functions look the clock up
 * through one atomic pointer on each call. Virtual sleepers block on a shared condition variable
 * until AdvanceMs moves the ticks past their target, and advancing or swapping clocks also wakes
 * the message loops.
 */
#include "platform/clock.h"

#include <time.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "platform/loop_internal.h"

namespace ky::platform {
namespace {

class RealClock final : public Clock {
public:
    std::uint32_t TickCount() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // The sum is 64-bit, and the cast below keeps the low 32 bits, so after 4294967296 ms the
        // count is 0 again.
        const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
        return static_cast<std::uint32_t>(ms);
    }
    std::int64_t SystemTime() override { return static_cast<std::int64_t>(time(nullptr)); }
    void Sleep(std::uint32_t ms) override {
        timespec req{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
        // On a signal nanosleep stores the unslept remainder in req, so the retry waits only for
        // what is left.
        while (nanosleep(&req, &req) == -1 && errno == EINTR) {
        }
    }
};

RealClock& TheRealClock() {
    static RealClock* clock = new RealClock;  // never destroyed: detached threads may outlive exit
    return *clock;
}

// Null selects the real clock.
std::atomic<Clock*> g_testClock{nullptr};

// Sleepers on any virtual clock wait here; AdvanceMs wakes them all to re-check their deadline.
std::mutex& SleepMutex() {
    static std::mutex* mu = new std::mutex;
    return *mu;
}
std::condition_variable& SleepCv() {
    static std::condition_variable* cv = new std::condition_variable;
    return *cv;
}

}  // namespace

Clock& CurrentClock() {
    Clock* c = g_testClock.load(std::memory_order_acquire);
    return c ? *c : TheRealClock();
}

std::uint32_t GetTickCount() { return CurrentClock().TickCount(); }
std::int64_t GetSystemTime() { return CurrentClock().SystemTime(); }
void SleepMs(std::uint32_t ms) { CurrentClock().Sleep(ms); }

void SetClockForTesting(VirtualClock* clock) {
    g_testClock.store(clock, std::memory_order_release);
    internal::WakeAllLoops();
}

bool internal::RealClockActive() { return g_testClock.load(std::memory_order_acquire) == nullptr; }

VirtualClock::VirtualClock(std::uint32_t startTick, std::int64_t startTime)
    : m_ticks(startTick), m_timeMs(startTime * 1000) {}

std::uint32_t VirtualClock::TickCount() {
    return static_cast<std::uint32_t>(m_ticks.load(std::memory_order_acquire));
}

std::int64_t VirtualClock::SystemTime() {
    const std::int64_t ms = m_timeMs.load(std::memory_order_acquire);
    // Plain division would round toward zero: -1 ms gives -(1000 / 1000) = -1, and -1001 ms gives
    // -(2000 / 1000) = -2.
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);  // floor, also before 1970
}

void VirtualClock::Sleep(std::uint32_t ms) {
    if (ms == 0) return;
    // The target stays in 64 bits, so a sleep across the 32-bit wrap of TickCount() still ends on
    // time.
    const std::uint64_t target = m_ticks.load(std::memory_order_acquire) + ms;
    std::unique_lock<std::mutex> lock(SleepMutex());
    SleepCv().wait(lock, [&] { return m_ticks.load(std::memory_order_acquire) >= target; });
}

void VirtualClock::AdvanceMs(std::uint64_t ms) {
    m_ticks.fetch_add(ms, std::memory_order_acq_rel);
    m_timeMs.fetch_add(static_cast<std::int64_t>(ms), std::memory_order_acq_rel);
    {
        // Taking the lock orders the update before a sleeper's predicate check.
        std::lock_guard<std::mutex> lock(SleepMutex());
    }
    SleepCv().notify_all();
    internal::WakeAllLoops();
}

void VirtualClock::SetSystemTime(std::int64_t secs) {
    // Ticks stay put, so this ends no sleep and wakes nobody.
    m_timeMs.store(secs * 1000, std::memory_order_release);
}

}  // namespace ky::platform
