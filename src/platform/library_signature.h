// The publisher signature of a library file: the Linux carrier of the code-signature check the
// self-update runs on a downloaded library before it may replace the loaded one.
//
// A signed library is the library's bytes followed by a trailer of 112 bytes:
//
//   offset  size  field
//   0       64    Ed25519 signature (RFC 8032, pure) over the N content bytes
//   64      32    key id: SHA-256 of the signer's raw 32-byte Ed25519 public key
//   96      8     N, the content length, unsigned little-endian; must equal file size - 112
//   104     8     magic "KYACSIG1"
//
// The content is the library exactly as the linker wrote it; the loader ignores bytes past the
// ELF image, so a signed file loads as it is. The trusted keys are compiled into the library
// (the PEM file named by the build option KY_UPDATE_PUBLIC_KEYS); nothing at run time adds or
// changes one. All functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ky::platform {

constexpr std::size_t kSignatureSize = 64;
constexpr std::size_t kKeyIdSize = 32;
constexpr std::size_t kSignatureTrailerSize = kSignatureSize + kKeyIdSize + 8 + 8;
constexpr char kSignatureMagic[] = "KYACSIG1";  // 8 bytes, no terminator in the file

using PublicKey = std::array<unsigned char, 32>;  // raw Ed25519 public key
using KeyId = std::array<unsigned char, kKeyIdSize>;

struct SignatureTrailer {
    std::array<unsigned char, kSignatureSize> signature{};
    KeyId keyId{};
    std::uint64_t contentLength = 0;
};

enum class TrailerRead {
    kOk,
    kNone,       // the file does not end in the magic: not signed
    kBadLength,  // the trailer claims another content length than the file holds
};

// Reads the trailer at the end of `bytes`. `out` is untouched unless kOk.
TrailerRead ReadSignatureTrailer(std::string_view bytes, SignatureTrailer& out);

// The bytes the signature covers: `bytes` without a well-formed trailer, else `bytes` as given.
std::string_view SignedContent(std::string_view bytes);

// The 112-byte trailer for `content` signed as `signature` by the key `keyId`.
std::string MakeSignatureTrailer(std::string_view content, const unsigned char* signature,
                                 const KeyId& keyId);

KeyId KeyIdOf(const PublicKey& key);

enum class SignatureCheck {
    kValid,
    kNotSigned,     // no trailer
    kBadLength,     // trailer length does not match the file
    kUnknownKey,    // signed by a key that is not trusted
    kBadSignature,  // the signature does not verify over the content
    kNoTrustedKey,  // the build trusts no key at all
};

// Checks `bytes` (content + trailer) against `trusted`.
SignatureCheck VerifyLibrarySignature(std::string_view bytes, const std::vector<PublicKey>& trusted);

// Words for the trace ("not signed", "signed by an unknown key", ...).
const char* DescribeSignatureCheck(SignatureCheck check);

// Every Ed25519 public key of a PEM text ("-----BEGIN PUBLIC KEY-----" blocks); other blocks and
// key types are skipped. `*skipped` (optional) counts what was not taken.
std::vector<PublicKey> ParsePublicKeysPem(const std::string& pem, int* skipped = nullptr);

// The publisher keys this build trusts (parsed once from the compiled-in PEM text).
const std::vector<PublicKey>& TrustedPublisherKeys();

// The compiled-in PEM text of the publisher keys (defined with the build's version marker).
const char* CompiledInPublisherKeysPem();

}  // namespace ky::platform
