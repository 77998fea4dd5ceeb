// The one clock of the component: a 32-bit millisecond tick count that wraps, and the system
// time in seconds since 1970 (UTC). Timers of the message loop run on the same clock.
//
// Tests install a VirtualClock: time moves only when the test advances it, so multi-day and
// multi-hour rules run without waiting; pumps then deliver timers that became due.
#pragma once

#include <atomic>
#include <cstdint>

namespace ky::platform {

class Clock {
public:
    virtual std::uint32_t TickCount() = 0;   // milliseconds, wraps at 2^32
    virtual std::int64_t SystemTime() = 0;   // seconds since 1970-01-01 UTC
    // Blocks the calling thread for `ms` of this clock's time (virtual clocks: until advanced).
    virtual void Sleep(std::uint32_t ms) = 0;

protected:
    ~Clock() = default;
};

std::uint32_t GetTickCount();
std::int64_t GetSystemTime();
void SleepMs(std::uint32_t ms);

// The real clock, or the one installed for tests. Never null.
Clock& CurrentClock();

// Test clock. Advancing wakes pumps and sleepers whose deadline passed.
class VirtualClock final : public Clock {
public:
    VirtualClock(std::uint32_t startTick = 1000, std::int64_t startTime = 1767225600);
    std::uint32_t TickCount() override;
    std::int64_t SystemTime() override;
    void Sleep(std::uint32_t ms) override;
    void AdvanceMs(std::uint64_t ms);       // moves ticks and system time together
    void SetSystemTime(std::int64_t secs);  // moves the wall clock only

private:
    std::atomic<std::uint64_t> m_ticks;
    std::atomic<std::int64_t> m_timeMs;
};

// REQUIRES: no timers or sleepers running against the previous clock. nullptr restores the real one.
void SetClockForTesting(VirtualClock* clock);

}  // namespace ky::platform
