// MD5 (RFC 1321) and SHA-1 (FIPS 180-1) digests in the calling style of the maker's hashing
// library: a caller-owned context, started, updated any number of times, finished, and started
// again before it is reused. Backed by OpenSSL's EVP digests.
//
// A context may be used by one thread at a time. The functions never throw. A context whose set-up
// failed (no memory) makes md5_finish/sha1_finish return false and write an all-zero digest.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

struct evp_md_ctx_st;

namespace ky {

class CDigestContext {
public:
    CDigestContext() = default;
    ~CDigestContext();
    CDigestContext(const CDigestContext&) = delete;
    CDigestContext& operator=(const CDigestContext&) = delete;

    // Implementation of the functions below.
    bool Start(bool sha1);
    bool Update(const void* data, std::size_t length);
    bool Finish(unsigned char* out, std::size_t size);

private:
    evp_md_ctx_st* m_ctx = nullptr;
    bool m_started = false;
    bool m_failed = false;
};

struct md5_context : CDigestContext {};
struct sha1_context : CDigestContext {};

void md5_starts(md5_context* ctx);
void md5_update(md5_context* ctx, const unsigned char* input, std::size_t length);
bool md5_finish(md5_context* ctx, unsigned char output[16]);

void sha1_starts(sha1_context* ctx);
void sha1_update(sha1_context* ctx, const unsigned char* input, std::size_t length);
bool sha1_finish(sha1_context* ctx, unsigned char output[20]);

// One-shot digests of a buffer.
std::array<unsigned char, 16> Md5Digest(std::string_view data);
std::array<unsigned char, 20> Sha1Digest(std::string_view data);

}  // namespace ky
