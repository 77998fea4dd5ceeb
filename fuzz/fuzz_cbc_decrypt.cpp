// AesCbcDecrypt on arbitrary ciphertext and keys: it stays inside an output buffer of exactly
// the input length, and whatever it accepts encrypts back to the same ciphertext.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "data/KyAesCbc.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 + 16 || size > (1u << 20)) return 0;
    const int keyLens[] = {16, 24, 32};
    const int keyLen = keyLens[data[0] % 3];
    const bool inPlace = data[0] & 0x80;
    if (size < 1u + static_cast<unsigned>(keyLen)) return 0;
    std::vector<unsigned char> key(data + 1, data + 1 + keyLen);
    const unsigned char* cipher = data + 1 + keyLen;
    const int cipherLen = static_cast<int>(size - 1 - static_cast<std::size_t>(keyLen));
    if (cipherLen == 0) return 0;

    auto* out = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(cipherLen)));
    if (inPlace) std::memcpy(out, cipher, static_cast<std::size_t>(cipherLen));
    ky::AesCbcRequest r;
    r.pIn = inPlace ? out : cipher;
    r.nInLen = cipherLen;
    r.pOut = out;
    r.nOutLen = cipherLen;
    r.pKey = key.data();
    r.nKeyLen = keyLen;
    r.pIv = key.data();  // key = IV, as the component's users do
    r.nIvLen = keyLen;
    if (ky::AesCbcDecrypt(r)) {
        Check(r.nOutLen >= 0 && r.nOutLen < cipherLen && cipherLen - r.nOutLen <= keyLen);
        std::vector<unsigned char> again(static_cast<std::size_t>(cipherLen));
        ky::AesCbcRequest e;
        e.pIn = r.nOutLen > 0 ? out : key.data();  // a zero-length input is refused anyway
        e.nInLen = r.nOutLen;
        e.pOut = again.data();
        e.nOutLen = cipherLen;
        e.pKey = e.pIv = key.data();
        e.nKeyLen = e.nIvLen = keyLen;
        if (r.nOutLen > 0) {
            Check(ky::AesCbcEncrypt(e));
            Check(e.nOutLen == cipherLen &&
                  std::memcmp(again.data(), cipher, static_cast<std::size_t>(cipherLen)) == 0);
        }
    }
    std::free(out);
    return 0;
}
