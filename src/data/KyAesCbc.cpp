/*
 * Encrypts and decrypts one buffer per call with AES-CBC, padding to a multiple of the key length
 * rather than of the AES block. Both directions check the request first, then build a context that
 * lives only for that call. Encryption works out the padded size and sends the input through in
 * two runs, whole blocks and then a padded tail. Decryption runs everything at once and checks the
 * pad in the output.
 */
#include "data/KyAesCbc.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "data/KyAesBlock.h"

namespace ky {
namespace {

constexpr int kBlock = 16;
constexpr int kMaxKey = 32;

const EVP_CIPHER* CbcCipher(int keyLen) { return AesCipher(AesMode::Cbc, keyLen); }

bool ArgumentsValid(const AesCbcRequest& r) {
    // The cipher lookup doubles as the key length check, since it yields nullptr for lengths other
    // than 16, 24 and 32.
    return r.pIn != nullptr && r.pOut != nullptr && r.pKey != nullptr && r.pIv != nullptr &&
           r.nInLen > 0 && r.nOutLen > 0 && r.nKeyLen > 0 && r.nIvLen > 0 &&
           CbcCipher(r.nKeyLen) != nullptr && r.nIvLen == r.nKeyLen;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

CtxPtr MakeContext(const AesCbcRequest& r, bool encrypt) {
    return CtxPtr(NewAesContext(CbcCipher(r.nKeyLen), r.pKey, r.pIv, encrypt));
}

}  // namespace

bool AesCbcEncrypt(AesCbcRequest& r) {
    if (!ArgumentsValid(r)) return false;
    // Rounds up to the next multiple of the key length, adding a full one when the input already
    // fits. With a 32-byte key, 40 bytes give 32 * (72 / 32) = 64, a pad of 24. The sum is 64-bit
    // because the int lengths could overflow.
    const std::int64_t padded =
        std::int64_t{r.nKeyLen} * ((std::int64_t{r.nInLen} + r.nKeyLen) / r.nKeyLen);
    if (padded > INT_MAX || r.nOutLen < padded || padded % kBlock != 0) return false;

    // Whole blocks go straight from pIn; the tail (the last partial block and the pad, at most
    // 15 + 32 bytes) is built here, before any output is written since pOut may be pIn.
    const int whole = r.nInLen / kBlock * kBlock;
    const int tailIn = r.nInLen - whole;
    const int tailLen = static_cast<int>(padded) - whole;
    unsigned char tail[kBlock + kMaxKey];
    std::memcpy(tail, r.pIn + whole, static_cast<std::size_t>(tailIn));
    std::memset(tail + tailIn, static_cast<int>(padded - r.nInLen),
                static_cast<std::size_t>(tailLen - tailIn));

    CtxPtr ctx = MakeContext(r, true);
    // Both runs must share this context and keep this order, because the tail's first block chains
    // on the last whole block.
    const bool ok = ctx && AesRun(ctx.get(), true, r.pOut, r.pIn, whole) &&
                    AesRun(ctx.get(), true, r.pOut + whole, tail, tailLen);
    OPENSSL_cleanse(tail, sizeof tail);
    if (!ok) return false;
    r.nOutLen = static_cast<int>(padded);
    return true;
}

bool AesCbcDecrypt(AesCbcRequest& r) {
    if (!ArgumentsValid(r)) return false;
    if (r.nInLen % r.nKeyLen != 0 || r.nInLen % kBlock != 0 || r.nOutLen < r.nInLen) return false;
    CtxPtr ctx = MakeContext(r, false);
    if (!ctx || !AesRun(ctx.get(), false, r.pOut, r.pIn, r.nInLen)) return false;
    const int pad = r.pOut[r.nInLen - 1];
    // The input is a non-empty multiple of nKeyLen, so a pad within this limit keeps the loop
    // below from starting before the buffer.
    if (pad == 0 || pad > r.nKeyLen) return false;
    for (int i = r.nInLen - pad; i < r.nInLen; ++i)
        if (r.pOut[i] != pad) return false;
    r.nOutLen = r.nInLen - pad;
    return true;
}

}  // namespace ky
