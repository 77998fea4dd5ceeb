// The store's "computer" value reader: raw text, or (first byte odd) bytes that are scrambled
// and hex-encoded first, so the bencode reading is reached too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "data/KyPeerId.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string value(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        ky::ScrambleBytes(value);
        static const char digits[] = "0123456789ABCDEF";
        std::string hex;
        for (unsigned char b : value) {
            hex.push_back(digits[b >> 4]);
            hex.push_back(digits[b & 15]);
        }
        value = std::move(hex);
    }
    ky::IdentityRecord record;
    if (ky::ReadIdentityRecord(value, record)) {
        // A record read back is written and read again unchanged.
        ky::IdentityRecord again;
        const std::string encoded =
            ky::EncodeIdentityRecord(record.strSerial, record.strMac, record.strHash);
        if (!ky::ReadIdentityRecord(encoded, again) || again.strSerial != record.strSerial ||
            again.strMac != record.strMac || again.strHash != record.strHash)
            __builtin_trap();
    } else if (!record.strSerial.empty() || !record.strMac.empty() || !record.strHash.empty()) {
        __builtin_trap();
    }
    return 0;
}
