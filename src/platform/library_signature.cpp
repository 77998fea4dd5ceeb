/*
 * Reads, builds and checks the Ed25519 trailer at the end of a library's bytes.
 * ReadSignatureTrailer is the one parser: SignedContent and VerifyLibrarySignature both go through
 * it, and MakeSignatureTrailer writes the same layout from the same offsets. Verification picks a
 * key by comparing the trailer's key id with the KeyIdOf of the trusted keys, then has OpenSSL
 * check the bytes before the trailer. TrustedPublisherKeys gets its list from PEM text through
 * ParsePublicKeysPem and keeps the parsed result.
 */
#include "platform/library_signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>

namespace ky::platform {
namespace {

constexpr std::size_t kMagicSize = 8;
constexpr std::size_t kLengthOffset = kSignatureSize + kKeyIdSize;
constexpr std::size_t kMagicOffset = kLengthOffset + 8;
static_assert(kMagicOffset + kMagicSize == kSignatureTrailerSize);
// sizeof counts the terminating null, hence the + 1; the copies and compares use kMagicSize and
// leave it out.
static_assert(sizeof kSignatureMagic == kMagicSize + 1);

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

}  // namespace

TrailerRead ReadSignatureTrailer(std::string_view bytes, SignatureTrailer& out) {
    // Must come first, since the subtraction below would wrap around for a shorter input.
    if (bytes.size() < kSignatureTrailerSize) return TrailerRead::kNone;
    const auto* t = reinterpret_cast<const unsigned char*>(bytes.data()) +
                    (bytes.size() - kSignatureTrailerSize);
    if (std::memcmp(t + kMagicOffset, kSignatureMagic, kMagicSize) != 0) return TrailerRead::kNone;
    std::uint64_t length = 0;
    // The lowest byte is stored first, so reading from index 7 down to 0 shifts it in last: bytes
    // 00 01 followed by six zeros give 256 on any host.
    for (int i = 7; i >= 0; --i) length = (length << 8) | t[kLengthOffset + static_cast<std::size_t>(i)];
    // Exact equality bounds the length by the buffer, so callers can narrow it to size_t and cut
    // with substr; a file of 1112 bytes must state 1000.
    if (length != bytes.size() - kSignatureTrailerSize) return TrailerRead::kBadLength;
    std::memcpy(out.signature.data(), t, kSignatureSize);
    std::memcpy(out.keyId.data(), t + kSignatureSize, kKeyIdSize);
    out.contentLength = length;
    return TrailerRead::kOk;
}

std::string_view SignedContent(std::string_view bytes) {
    SignatureTrailer trailer;
    // A trailer with a wrong length counts as content too, so nothing is cut off.
    if (ReadSignatureTrailer(bytes, trailer) != TrailerRead::kOk) return bytes;
    return bytes.substr(0, static_cast<std::size_t>(trailer.contentLength));
}

std::string MakeSignatureTrailer(std::string_view content, const unsigned char* signature,
                                 const KeyId& keyId) {
    std::string t(kSignatureTrailerSize, '\0');
    std::memcpy(t.data(), signature, kSignatureSize);
    std::memcpy(t.data() + kSignatureSize, keyId.data(), kKeyIdSize);
    std::uint64_t length = content.size();
    for (std::size_t i = 0; i < 8; ++i, length >>= 8)
        t[kLengthOffset + i] = static_cast<char>(length & 0xFF);
    std::memcpy(t.data() + kMagicOffset, kSignatureMagic, kMagicSize);
    return t;
}

KeyId KeyIdOf(const PublicKey& key) {
    KeyId id{};
    unsigned int n = 0;
    EVP_Digest(key.data(), key.size(), id.data(), &n, EVP_sha256(), nullptr);
    return id;
}

SignatureCheck VerifyLibrarySignature(std::string_view bytes,
                                      const std::vector<PublicKey>& trusted) {
    SignatureTrailer trailer;
    switch (ReadSignatureTrailer(bytes, trailer)) {
        case TrailerRead::kNone: return SignatureCheck::kNotSigned;
        case TrailerRead::kBadLength: return SignatureCheck::kBadLength;
        case TrailerRead::kOk: break;
    }
    // Tested after the trailer, so an unsigned file gives kNotSigned even when the list is empty.
    if (trusted.empty()) return SignatureCheck::kNoTrustedKey;
    const PublicKey* key = nullptr;
    // The id only selects which key to try; the result rests on the signature check below.
    for (const PublicKey& k : trusted)
        if (KeyIdOf(k) == trailer.keyId) key = &k;
    if (!key) return SignatureCheck::kUnknownKey;

    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // An OpenSSL object that cannot be created counts as a failed check, so this path cannot end
    // in kValid.
    if (!pkey || !ctx) return SignatureCheck::kBadSignature;
    const std::string_view content = bytes.substr(0, static_cast<std::size_t>(trailer.contentLength));
    // Ed25519 takes the whole message in one call, with no separate digest.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestVerify(ctx.get(), trailer.signature.data(), trailer.signature.size(),
                         reinterpret_cast<const unsigned char*>(content.data()),
                         content.size()) != 1) {
        ERR_clear_error();  // the queue is shared with the TLS stack of this thread
        return SignatureCheck::kBadSignature;
    }
    return SignatureCheck::kValid;
}

const char* DescribeSignatureCheck(SignatureCheck check) {
    switch (check) {
        case SignatureCheck::kValid: return "signature valid";
        case SignatureCheck::kNotSigned: return "not signed";
        case SignatureCheck::kBadLength: return "signature trailer does not match the file length";
        case SignatureCheck::kUnknownKey: return "signed by a key that is not trusted";
        case SignatureCheck::kBadSignature: return "signature does not verify";
        case SignatureCheck::kNoTrustedKey: return "no publisher key is trusted";
    }
    return "signature check failed";
}

std::vector<PublicKey> ParsePublicKeysPem(const std::string& pem, int* skipped) {
    std::vector<PublicKey> keys;
    int notTaken = 0;
    // Each block on its own, so a block OpenSSL cannot read does not hide the ones after it.
    static constexpr std::string_view kBegin = "-----BEGIN ";
    static constexpr std::string_view kKeyBegin = "-----BEGIN PUBLIC KEY-----";
    static constexpr std::string_view kKeyEnd = "-----END PUBLIC KEY-----";
    for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at + 1)) {
        const std::size_t end = pem.find(kKeyEnd, at);
        // For a block of another type, end may belong to a later key block; the header comparison
        // rejects it, and the search goes on from at + 1 to reach that later block.
        if (pem.compare(at, kKeyBegin.size(), kKeyBegin) != 0 || end == std::string::npos) {
            ++notTaken;
            continue;
        }
        const std::size_t blockSize = end + kKeyEnd.size() - at;
        // The BIO reads pem's memory in place, so pem must outlive it; blockSize confines it to
        // this one block.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(pem.data() + at, static_cast<int>(blockSize)), &BIO_free);
        std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
            bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        PublicKey raw{};
        std::size_t len = raw.size();
        if (pkey && EVP_PKEY_get_base_id(pkey.get()) == EVP_PKEY_ED25519 &&
            EVP_PKEY_get_raw_public_key(pkey.get(), raw.data(), &len) == 1 && len == raw.size())
            keys.push_back(raw);
        else
            ++notTaken;
    }
    // Blocks that failed to parse leave entries in this thread's error queue, which could mislead
    // a later OpenSSL error check.
    ERR_clear_error();
    if (skipped) *skipped = notTaken;
    return keys;
}

const std::vector<PublicKey>& TrustedPublisherKeys() {
    // A function-local static is initialised once even when threads race on the first call.
    static const std::vector<PublicKey> keys = ParsePublicKeysPem(CompiledInPublisherKeysPem());
    return keys;
}

}  // namespace ky::platform
