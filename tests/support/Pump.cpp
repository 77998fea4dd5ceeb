/*
 * Slices waiting time into short message pumps against a steady-clock deadline, so callbacks due
 * on the calling thread still run while a test waits.
 */
#include "support/Pump.h"

#include <chrono>

#include "platform/message_loop.h"

namespace ky::testkit {

bool PumpUntil(const std::function<bool()>& done, std::uint32_t timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        // This last check catches a condition met during the final pump.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        platform::PumpMessages(10);
    }
    return true;
}

void PumpFor(std::uint32_t ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) platform::PumpMessages(5);
}

}  // namespace ky::testkit
