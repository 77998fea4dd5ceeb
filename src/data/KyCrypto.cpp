/*
 * Computes MD5 and SHA-1 digests through OpenSSL's EVP interface. The one-shot functions and the
 * C-style calls all drive one context class in the order start, update, finish. A failure in any
 * step sticks in the context until the next start, so callers of the void functions learn of it
 * from the result of finish.
 */
#include "data/KyCrypto.h"

#include <openssl/evp.h>

#include <cstring>

#include "data/KyEvpAlgorithms.h"

namespace ky {

CDigestContext::~CDigestContext() { EVP_MD_CTX_free(m_ctx); }

bool CDigestContext::Start(bool sha1) {
    // The OpenSSL context is allocated on the first start and kept for later ones; the destructor
    // frees it.
    if (m_ctx == nullptr) m_ctx = EVP_MD_CTX_new();
    m_started =
        m_ctx != nullptr && EVP_DigestInit_ex2(
                         m_ctx, FetchedDigest(sha1 ? EvpAlgorithm::kSha1 : EvpAlgorithm::kMd5),
                         nullptr) == 1;
    m_failed = !m_started;
    return m_started;
}

bool CDigestContext::Update(const void* data, std::size_t length) {
    if (!m_started || m_failed) return false;
    // An empty update succeeds before the pointer is looked at, because an empty string_view may
    // carry a null pointer.
    if (length == 0) return true;
    if (data == nullptr || EVP_DigestUpdate(m_ctx, data, length) != 1) m_failed = true;
    return !m_failed;
}

bool CDigestContext::Finish(unsigned char* out, std::size_t size) {
    if (out == nullptr) return false;
    unsigned int produced = 0;
    const bool ok = m_started && !m_failed && EVP_DigestFinal_ex(m_ctx, out, &produced) == 1 &&
                    produced == size;
    // One start pays for one finish: a second finish without a new start returns false and zeroes
    // the output.
    m_started = false;
    if (!ok) std::memset(out, 0, size);
    return ok;
}

void md5_starts(md5_context* ctx) {
    if (ctx) ctx->Start(false);
}
void md5_update(md5_context* ctx, const unsigned char* input, std::size_t length) {
    if (ctx) ctx->Update(input, length);
}
bool md5_finish(md5_context* ctx, unsigned char output[16]) {
    return ctx && ctx->Finish(output, 16);
}

void sha1_starts(sha1_context* ctx) {
    if (ctx) ctx->Start(true);
}
void sha1_update(sha1_context* ctx, const unsigned char* input, std::size_t length) {
    if (ctx) ctx->Update(input, length);
}
bool sha1_finish(sha1_context* ctx, unsigned char output[20]) {
    return ctx && ctx->Finish(output, 20);
}

std::array<unsigned char, 16> Md5Digest(std::string_view data) {
    md5_context ctx;
    md5_starts(&ctx);
    md5_update(&ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::array<unsigned char, 16> out{};
    md5_finish(&ctx, out.data());
    return out;
}

std::array<unsigned char, 20> Sha1Digest(std::string_view data) {
    sha1_context ctx;
    sha1_starts(&ctx);
    sha1_update(&ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::array<unsigned char, 20> out{};
    sha1_finish(&ctx, out.data());
    return out;
}

}  // namespace ky
