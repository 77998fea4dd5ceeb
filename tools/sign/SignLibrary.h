// Signing a built library for the self-update: the content's Ed25519 signature in the trailer
// format of platform/library_signature.h. Used by kyaccount-sign and by the tests.
#pragma once

#include <string>
#include <string_view>

#include "platform/library_signature.h"

namespace ky::sign {

// The file signed by the private key in `privatePem` (PEM, Ed25519): any trailer `bytes` already
// carry is replaced, so signing is idempotent per key. False with `error` set when the key is
// not an Ed25519 private key or signing fails.
bool SignLibraryBytes(std::string_view bytes, const std::string& privatePem, std::string& out,
                      std::string& error);

// The raw public key of a PEM private or public Ed25519 key.
bool PublicKeyOfPem(const std::string& pem, platform::PublicKey& out);

// A new Ed25519 key pair as PEM texts (tests, and `kyaccount-sign --generate`).
bool GenerateKeyPair(std::string& privatePem, std::string& publicPem);

std::string Hex(const unsigned char* data, std::size_t size);

}  // namespace ky::sign
