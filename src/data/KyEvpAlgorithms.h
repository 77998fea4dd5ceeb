// The OpenSSL algorithms the component uses, fetched once per process instead of the implicit
// fetch (a locked lookup in the method store) that every init with a built-in algorithm does.
//
// Fetched on first use and freed when the library unloads, after the service workers are joined
// and before OpenSSL's own exit clean-up. Until the first use and after the unload the built-in
// algorithms stand in, so a call at any point of an exit still works. Any thread.
#pragma once

#include <openssl/evp.h>

namespace ky {

enum class EvpAlgorithm { kAes128Ecb, kAes192Ecb, kAes256Ecb, kAes128Cbc, kAes192Cbc, kAes256Cbc,
                          kMd5, kSha1 };

const EVP_CIPHER* FetchedCipher(EvpAlgorithm algorithm);
const EVP_MD* FetchedDigest(EvpAlgorithm algorithm);

// Makes the holder of the fetched algorithms, so that it outlives whatever is made after it
// (the service workers' unload guard calls this first). Fetches nothing.
void KeepEvpAlgorithms();

}  // namespace ky
