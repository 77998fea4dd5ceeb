// A fuzz target with undefined behaviour behind the input "UB!": scripts/fuzz-run must stop on
// it, keep the input and report it.
#include <cstddef>
#include <cstdint>
#include <cstring>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= 3 && std::memcmp(data, "UB!", 3) == 0) {
        volatile int big = 0x7fffffff;
        volatile int r = big + static_cast<int>(size);  // signed overflow
        (void)r;
    }
    return 0;
}
