// AES set-up shared by the CBC and the file cipher. Both pad by hand (their formats differ from
// OpenSSL's), so a context made here has OpenSSL's padding turned off and takes whole blocks only.
#pragma once

#include <openssl/evp.h>

namespace ky {

enum class AesMode { Cbc, Ecb };

// The cipher for a key of keyBytes (16, 24 or 32), fetched once per process; nullptr for any
// other length.
const EVP_CIPHER* AesCipher(AesMode mode, int keyBytes);

// A context keyed for one direction; iv may be null for ECB. nullptr on failure. The caller frees
// it with EVP_CIPHER_CTX_free.
EVP_CIPHER_CTX* NewAesContext(const EVP_CIPHER* cipher, const unsigned char* key,
                              const unsigned char* iv, bool encrypt);

// Runs len bytes (a multiple of 16) through ctx; true when all of them came out.
bool AesRun(EVP_CIPHER_CTX* ctx, bool encrypt, unsigned char* out, const unsigned char* in,
            int len);

}  // namespace ky
