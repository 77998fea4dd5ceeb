// Base64Decode on arbitrary text: the one-pass and the two-pass paths must agree, stay inside
// buffers sized exactly as reported, and decoded bytes must survive a round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data/KyBase64.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    const char* text = reinterpret_cast<const char*>(data);
    const int n = static_cast<int>(size);

    // Room for anything: one pass.
    std::vector<unsigned char> big((size * 6 + 7) / 8);
    int bigLen = static_cast<int>(big.size());
    const bool bigOk = ky::Base64Decode(text, n, big.data(), bigLen);

    // No room: the size report, then exactly that room (heap-allocated so any overrun shows).
    int room = 0;
    const bool emptyOk = ky::Base64Decode(text, n, nullptr, room);
    if (emptyOk) {
        // Only input with nothing to decode succeeds without room, and leaves the size alone.
        Check(bigOk && room == 0 && bigLen == static_cast<int>(big.size()));
        return 0;
    }
    if (!bigOk) {
        Check(room == 0);  // invalid input is rejected before any size is reported
        return 0;
    }
    Check(room > 0 && room <= static_cast<int>(big.size()));
    Check(bigLen <= room);
    auto* exact = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(room)));
    int exactLen = room;
    Check(ky::Base64Decode(text, n, exact, exactLen));
    Check(exactLen == bigLen &&
          std::memcmp(exact, big.data(), static_cast<std::size_t>(bigLen)) == 0);
    std::free(exact);

    // One byte short of the room fails and reports the room again.
    int shortLen = room - 1;
    std::vector<unsigned char> shortBuf(static_cast<std::size_t>(room));
    Check(!ky::Base64Decode(text, n, shortBuf.data(), shortLen) && shortLen == room);

    if (bigLen > 0) {
        const std::string bytes(reinterpret_cast<const char*>(big.data()),
                                static_cast<std::size_t>(bigLen));
        std::string encoded, back;
        Check(ky::Base64EncodeString(bytes, encoded));
        Check(encoded.size() == (bytes.size() + 2) / 3 * 4);
        Check(ky::Base64DecodeString(encoded, back) && back == bytes);
    }
    return 0;
}
