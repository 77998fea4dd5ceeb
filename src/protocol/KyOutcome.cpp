/*
 * Turns an atomic counter's old value plus 1 into command ids.
 */
#include "protocol/KyOutcome.h"

#include <atomic>

namespace ky {

std::uint32_t NextCommandId() {
    static std::atomic<std::uint32_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace ky
