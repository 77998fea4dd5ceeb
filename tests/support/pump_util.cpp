/*
 * Pumps the message loop either against real time, until a condition holds, or against a virtual
 * clock that the test moves by hand.
 */
#include "support/pump_util.h"

#include <time.h>

#include <algorithm>

#include "platform/message_loop.h"

namespace ky::testing {
namespace {

// Reads the system clock directly, so PumpUntil still times out while a virtual clock is
// installed.
std::uint64_t RealMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

bool PumpUntil(std::function<bool()> done, std::uint32_t timeoutMs) {
    const std::uint64_t start = RealMs();
    for (;;) {
        if (done()) return true;
        const std::uint64_t elapsed = RealMs() - start;
        if (elapsed >= timeoutMs) return done();
        // Waits at most 5 ms per pass, so changes made by other threads are noticed; with 3 ms
        // left it waits 3.
        const auto slice = static_cast<std::uint32_t>(std::min<std::uint64_t>(timeoutMs - elapsed, 5));
        platform::PumpMessages(slice);
    }
}

int PumpPending(int maxPasses) {
    int total = 0;
    for (int i = 0; i < maxPasses; ++i) {
        const int n = platform::PumpMessages(0);
        if (n == 0) break;
        total += n;
    }
    return total;
}

ScopedVirtualClock::ScopedVirtualClock(std::uint32_t startTick, std::int64_t startTime)
    : m_clock(startTick, startTime) {
    platform::SetClockForTesting(&m_clock);
}

ScopedVirtualClock::~ScopedVirtualClock() { platform::SetClockForTesting(nullptr); }

int ScopedVirtualClock::AdvanceAndPump(std::uint64_t ms) {
    // Timers must be due before the pump, which does not wait.
    m_clock.AdvanceMs(ms);
    return PumpPending();
}

}  // namespace ky::testing
