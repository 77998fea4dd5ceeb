/*
 * Chooses an OpenSSL AES cipher by mode and key length, keys a context for one direction with it,
 * and pushes whole blocks through that context. The context keeps its chaining state between
 * AesRun calls, so under CBC consecutive calls continue one message. Failures come back as nullptr
 * or false.
 */
#include "data/KyAesBlock.h"

#include "data/KyEvpAlgorithms.h"

namespace ky {

const EVP_CIPHER* AesCipher(AesMode mode, int keyBytes) {
    const bool cbc = mode == AesMode::Cbc;
    switch (keyBytes) {
        case 16:
            return FetchedCipher(cbc ? EvpAlgorithm::kAes128Cbc : EvpAlgorithm::kAes128Ecb);
        case 24:
            return FetchedCipher(cbc ? EvpAlgorithm::kAes192Cbc : EvpAlgorithm::kAes192Ecb);
        case 32:
            return FetchedCipher(cbc ? EvpAlgorithm::kAes256Cbc : EvpAlgorithm::kAes256Ecb);
        default:
            return nullptr;
    }
}

EVP_CIPHER_CTX* NewAesContext(const EVP_CIPHER* cipher, const unsigned char* key,
                              const unsigned char* iv, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return nullptr;
    const int ok = encrypt ? EVP_EncryptInit_ex2(ctx, cipher, key, iv, nullptr)
                           : EVP_DecryptInit_ex2(ctx, cipher, key, iv, nullptr);
    // With OpenSSL's padding on, decryption would hold back the last block for a final call, and
    // AesRun's length check would fail.
    if (ok != 1 || EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool AesRun(EVP_CIPHER_CTX* ctx, bool encrypt, unsigned char* out, const unsigned char* in,
            int len) {
    // A message shorter than one block has no whole blocks ahead of its tail, so callers do pass
    // 0.
    if (len == 0) return true;
    int outLen = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &outLen, in, len)
                           : EVP_DecryptUpdate(ctx, out, &outLen, in, len);
    return ok == 1 && outLen == len;
}

}  // namespace ky
