/*
 * Encrypts and decrypts buffers with AES-ECB, leaving a chosen number of leading bytes in clear.
 * SetKey stores the key bytes; the first Encrypt or Decrypt then builds the context for its
 * direction, and later calls reuse it. Reset drops both contexts together with the key, so a
 * context never outlives the key it was built from. Copies take over only the key and build
 * contexts of their own.
 */
#include "data/KyAesFileCipher.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "data/KyAesBlock.h"

namespace ky {
namespace {

constexpr int kBlock = 16;

const EVP_CIPHER* EcbCipher(int keyBits) {
    // The remainder test matters because the division would otherwise turn 129 bits into an
    // accepted 16-byte key.
    return keyBits % 8 == 0 ? AesCipher(AesMode::Ecb, keyBits / 8) : nullptr;
}

}  // namespace

CAesFileCipher::~CAesFileCipher() { Reset(); }

CAesFileCipher::CAesFileCipher(const CAesFileCipher& other) {
    // Copying the context pointers instead would make two destructors free the same contexts.
    if (other.IsKeyed()) SetKey(other.m_key.data(), other.m_keyBits);
}

CAesFileCipher& CAesFileCipher::operator=(const CAesFileCipher& other) {
    // On self-assignment, Reset would wipe the key before it could be copied.
    if (this != &other) {
        Reset();
        if (other.IsKeyed()) SetKey(other.m_key.data(), other.m_keyBits);
    }
    return *this;
}

void CAesFileCipher::Reset() {
    EVP_CIPHER_CTX_free(m_encrypt);
    EVP_CIPHER_CTX_free(m_decrypt);
    m_encrypt = m_decrypt = nullptr;
    OPENSSL_cleanse(m_key.data(), m_key.size());
    m_keyBits = 0;
}

bool CAesFileCipher::SetKey(const unsigned char* pKey, int nKeyBits) {
    if (pKey == nullptr || EcbCipher(nKeyBits) == nullptr) return false;
    // Contexts built from an earlier key must go, or Context would keep returning them. The wipe
    // also clears all 32 bytes, so no part of a longer old key stays behind a shorter new one.
    Reset();
    std::memcpy(m_key.data(), pKey, static_cast<std::size_t>(nKeyBits / 8));
    m_keyBits = nKeyBits;
    return true;
}

evp_cipher_ctx_st* CAesFileCipher::Context(bool encrypt) {
    // A reference to the member pointer, so the assignment below caches the new context for later
    // calls. If building fails, the member stays null and the next call tries again.
    EVP_CIPHER_CTX*& ctx = encrypt ? m_encrypt : m_decrypt;
    if (ctx != nullptr) return ctx;
    // ECB has no chaining, so one context serves any number of calls.
    ctx = NewAesContext(EcbCipher(m_keyBits), m_key.data(), nullptr, encrypt);
    return ctx;
}

bool CAesFileCipher::Encrypt(const unsigned char* pSrc, int nSrcLen, int nClearLen,
                             unsigned char* pDst, int& nDstLen) {
    if (pSrc == nullptr || pDst == nullptr || nClearLen < 0 || nClearLen >= nSrcLen) return false;
    if (!IsKeyed()) return false;
    const int rest = nSrcLen - nClearLen;
    // There is always at least one pad byte, so a rest that fills its blocks gains another block.
    // With 4 clear bytes, a rest of 20 gives 4 + (1 + 1) * 16 = 36 and a pad of 12; a rest of 32
    // gives 4 + 48 = 52 and a pad of 16.
    const std::int64_t outLen =
        std::int64_t{nClearLen} + (rest / kBlock + 1) * std::int64_t{kBlock};
    if (outLen > INT_MAX || nDstLen < outLen) return false;
    EVP_CIPHER_CTX* ctx = Context(true);
    if (ctx == nullptr) return false;

    const int whole = rest / kBlock * kBlock;
    const int tail = rest - whole;
    // Taken before any output is written, since pDst may be pSrc.
    unsigned char last[kBlock];
    std::memcpy(last, pSrc + nClearLen + whole, static_cast<std::size_t>(tail));
    std::memset(last + tail, kBlock - tail, static_cast<std::size_t>(kBlock - tail));

    // memmove, not memcpy, since the two buffers may overlap without being equal.
    if (pDst != pSrc) std::memmove(pDst, pSrc, static_cast<std::size_t>(nClearLen));
    const bool ok = AesRun(ctx, true, pDst + nClearLen, pSrc + nClearLen, whole) &&
                    AesRun(ctx, true, pDst + nClearLen + whole, last, kBlock);
    OPENSSL_cleanse(last, sizeof last);
    if (!ok) return false;
    nDstLen = static_cast<int>(outLen);
    return true;
}

bool CAesFileCipher::Decrypt(const unsigned char* pSrc, int nSrcLen, int nClearLen,
                             unsigned char* pDst, int& nDstLen) {
    if (nClearLen < 0 || nClearLen >= nSrcLen || pSrc == nullptr || pDst == nullptr) return false;
    const int rest = nSrcLen - nClearLen;
    if (rest % kBlock != 0 || nDstLen < nSrcLen) return false;
    if (!IsKeyed()) return false;
    EVP_CIPHER_CTX* ctx = Context(false);
    if (ctx == nullptr) return false;
    if (pDst != pSrc) std::memmove(pDst, pSrc, static_cast<std::size_t>(nClearLen));
    if (!AesRun(ctx, false, pDst + nClearLen, pSrc + nClearLen, rest)) return false;
    // Output positions match input positions, so the last source index is also that of the pad
    // count. The enciphered part holds at least one block, so removing up to 16 bytes never cuts
    // into the clear prefix.
    const int pad = pDst[nSrcLen - 1];
    if (pad == 0 || pad > kBlock) return false;
    nDstLen = nSrcLen - pad;
    return true;
}

std::array<unsigned char, 16> CAesFileCipher::Key128FromText(std::string_view text) {
    std::array<unsigned char, 16> key{};
    // The guard keeps memcpy from being handed the null data pointer an empty view may have.
    if (!text.empty()) std::memcpy(key.data(), text.data(), std::min(text.size(), key.size()));
    return key;
}

}  // namespace ky
