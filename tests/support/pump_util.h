// Pumping helpers for tests that drive the owner-thread message loop.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/clock.h"

namespace ky::testing {

// Pumps the calling thread until `done()` holds or `timeoutMs` of real time passed; `done` is
// checked before each pass and at least every few milliseconds (so it may watch state that other
// threads change). Returns the last value of `done()`.
bool PumpUntil(std::function<bool()> done, std::uint32_t timeoutMs = 10000);

// Delivers everything that is ready now, pass after pass, until a pass delivers nothing.
// Returns the number of deliveries. (Bounded, so a self-reposting handler cannot hang a test.)
int PumpPending(int maxPasses = 1000);

// Installs a VirtualClock for the scope of the object, restoring the real clock afterwards.
// REQUIRES: no other virtual clock is installed; timers set under it are gone by its end.
class ScopedVirtualClock {
public:
    explicit ScopedVirtualClock(std::uint32_t startTick = 1000,
                                std::int64_t startTime = 1767225600);
    ~ScopedVirtualClock();
    ScopedVirtualClock(const ScopedVirtualClock&) = delete;
    ScopedVirtualClock& operator=(const ScopedVirtualClock&) = delete;

    platform::VirtualClock& clock() { return m_clock; }
    platform::VirtualClock* operator->() { return &m_clock; }
    // Moves the clock, then delivers what became due on the calling thread (PumpPending).
    int AdvanceAndPump(std::uint64_t ms);

private:
    platform::VirtualClock m_clock;
};

}  // namespace ky::testing
