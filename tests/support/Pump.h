// Pumps the calling thread's message loop until a condition holds (see also pump_util.h).
#pragma once

#include <cstdint>
#include <functional>

namespace ky::testkit {

// Delivers messages and timers until `done()` is true (checked after each pump) or `timeoutMs`
// of real time passed. Returns the last value of `done()`.
bool PumpUntil(const std::function<bool()>& done, std::uint32_t timeoutMs = 15000);

// Pumps for `ms` of real time, whatever arrives.
void PumpFor(std::uint32_t ms);

}  // namespace ky::testkit
