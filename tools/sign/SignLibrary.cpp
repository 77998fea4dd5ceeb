/*
 * Signs library bytes with an Ed25519 key through OpenSSL and converts keys between PEM text and
 * raw form. Signing reads the private key, derives its public half for the key id, signs the
 * content without any old trailer and appends a new one. Keys and buffers are held by owning
 * pointers, so early returns free them, and failures come back as false or an empty string.
 */
#include "SignLibrary.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace ky::sign {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Returns an empty pointer when the text does not hold the wanted kind of key. The BIO reads
// straight from `pem` without copying it.
Pkey ReadKey(const std::string& pem, bool isPrivate) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    EVP_PKEY* key = nullptr;
    if (bio)
        key = isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                        : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    // A failed parse is an expected outcome, and its errors would otherwise stay queued for a
    // later OpenSSL call on this thread.
    ERR_clear_error();
    return Pkey(key, &EVP_PKEY_free);
}

std::string PemOf(EVP_PKEY* key, bool isPrivate) {
    Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio) return {};
    const int ok = isPrivate ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0,
                                                        nullptr, nullptr)
                             : PEM_write_bio_PUBKEY(bio.get(), key);
    if (ok != 1) return {};
    char* data = nullptr;
    // `data` points into the BIO's own memory, so the string is copied out before the BIO is
    // freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

bool RawPublic(EVP_PKEY* key, platform::PublicKey& out) {
    std::size_t len = out.size();
    // The type test also turns away other keys, such as RSA. A private key works too, since it
    // contains its public half.
    return key && EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 &&
           EVP_PKEY_get_raw_public_key(key, out.data(), &len) == 1 && len == out.size();
}

}  // namespace

std::string Hex(const unsigned char* data, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: 0xa7 gives 10 and 7, so "a7".
        s += kDigits[data[i] >> 4];
        s += kDigits[data[i] & 15];
    }
    return s;
}

bool PublicKeyOfPem(const std::string& pem, platform::PublicKey& out) {
    Pkey key = ReadKey(pem, true);
    if (!key) key = ReadKey(pem, false);
    return RawPublic(key.get(), out);
}

bool SignLibraryBytes(std::string_view bytes, const std::string& privatePem, std::string& out,
                      std::string& error) {
    Pkey key = ReadKey(privatePem, true);
    platform::PublicKey pub{};
    if (!RawPublic(key.get(), pub)) {
        error = "not an Ed25519 private key";
        return false;
    }
    const std::string_view content = platform::SignedContent(bytes);
    unsigned char signature[platform::kSignatureSize];
    std::size_t sigLen = sizeof signature;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 hashes internally, so no digest is named and the content goes through the one-shot
    // call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &sigLen,
                       reinterpret_cast<const unsigned char*>(content.data()), content.size()) != 1 ||
        sigLen != sizeof signature) {
        ERR_clear_error();
        error = "signing failed";
        return false;
    }
    // Written only after signing succeeded, so `out` is unchanged on failure.
    out.assign(content);
    out += platform::MakeSignatureTrailer(content, signature, platform::KeyIdOf(pub));
    return true;
}

bool GenerateKeyPair(std::string& privatePem, std::string& publicPem) {
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!raw) return false;
    Pkey key(raw, &EVP_PKEY_free);
    privatePem = PemOf(key.get(), true);
    publicPem = PemOf(key.get(), false);
    return !privatePem.empty() && !publicPem.empty();
}

}  // namespace ky::sign
