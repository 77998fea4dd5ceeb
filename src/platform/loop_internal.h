// Links between the clock and the message loop inside the platform layer; not for other code.
#pragma once

namespace ky::platform::internal {

// Wakes every thread's pump so it re-reads the clock (a virtual clock moved).
void WakeAllLoops();

// True while the real clock is in force: only then can a timer's deadline be waited for in
// real time; under a virtual clock pumps wait for AdvanceMs to wake them.
bool RealClockActive();

}  // namespace ky::platform::internal
