// CAesFileCipher::Decrypt on arbitrary files: it stays inside an output buffer of exactly the
// input length, keeps the clear prefix, and what it returns encrypts and decrypts back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "data/KyAesFileCipher.h"

namespace {

// Takes the settings and key from the input's first 18 bytes, decrypts the rest, and aborts
// through Check if an accepted result breaks a length or prefix rule or fails the round trip. A
// refused decryption ends the run quietly.
void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 + 16 || size > (1u << 20)) return 0;
    const int clearLen = data[0] % 8;
    const bool inPlace = data[1] & 1;
    ky::CAesFileCipher cipher;
    Check(cipher.SetKey(data + 2, 128));
    const unsigned char* src = data + 18;
    const int srcLen = static_cast<int>(size - 18);
    if (srcLen == 0) return 0;

    // With a heap block of exactly srcLen bytes, the address sanitizer can catch a write even one
    // byte past the end.
    auto* out = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(srcLen)));
    if (inPlace) std::memcpy(out, src, static_cast<std::size_t>(srcLen));
    int outLen = srcLen;
    // outLen goes in as the buffer's capacity and comes back as the result's length.
    if (cipher.Decrypt(inPlace ? out : src, srcLen, clearLen, out, outLen)) {
        // Decryption must drop 1 to 16 bytes: 33 bytes in may give 17 to 32 out.
        Check(outLen >= clearLen && outLen < srcLen && srcLen - outLen <= 16);
        Check(std::memcmp(out, src, static_cast<std::size_t>(clearLen)) == 0);
        // With only the clear prefix left there is nothing to encrypt, so the round trip is
        // skipped.
        if (outLen > clearLen) {
            std::vector<unsigned char> enc(static_cast<std::size_t>(outLen) + 16);
            int encLen = static_cast<int>(enc.size());
            Check(cipher.Encrypt(out, outLen, clearLen, enc.data(), encLen));
            std::vector<unsigned char> back(static_cast<std::size_t>(encLen));
            int backLen = encLen;
            Check(cipher.Decrypt(enc.data(), encLen, clearLen, back.data(), backLen));
            Check(backLen == outLen &&
                  std::memcmp(back.data(), out, static_cast<std::size_t>(outLen)) == 0);
        }
    }
    std::free(out);
    return 0;
}
