// The file-version marker search on arbitrary bytes (a downloaded library): no crash, and a
// failed search leaves the output untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/env.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::uint16_t v[4] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
    if (!ky::platform::FindFileVersion(bytes, v)) {
        for (auto part : v)
            if (part != 0xAAAA) std::abort();  // untouched on failure
        return 0;
    }
    return 0;
}
