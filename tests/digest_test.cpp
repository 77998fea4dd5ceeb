/*
 * Compares MD5 and SHA-1 results with published digests, written as lower-case hex. Each text goes
 * through the start, update and finish calls on a reused context and then through the one-shot
 * function, so the two ways must agree. The last test covers a finish that no start preceded.
 */
#include <gtest/gtest.h>

#include <string>

#include "data/KyCrypto.h"
#include "data/KyHex.h"

namespace {

std::string Hex(const unsigned char* p, int n) { return ky::HexEncodeLower(p, n); }

// Borrows the string's bytes without a copy, so the pointer is good only while s lives unchanged.
const unsigned char* U(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(Digest, Md5Rfc1321Suite) {
    const struct {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {std::string("1234567890") + "1234567890" + "1234567890" + "1234567890" + "1234567890" +
             "1234567890" + "1234567890" + "1234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    ky::md5_context ctx;  // one context, restarted for each text
    for (const auto& c : cases) {
        unsigned char out[16];
        // The 26-letter text goes in as 7, 7, 7 and 5 bytes; the empty text makes no update call
        // at all, so a start followed by a finish must already give a digest.
        md5_starts(&ctx);
        // Fed in uneven pieces: the digest depends only on the bytes.
        for (std::size_t i = 0; i < c.text.size(); i += 7)
            md5_update(&ctx, U(c.text) + i, std::min<std::size_t>(7, c.text.size() - i));
        ASSERT_TRUE(md5_finish(&ctx, out));
        EXPECT_EQ(Hex(out, 16), c.digest) << c.text;
        EXPECT_EQ(Hex(ky::Md5Digest(c.text).data(), 16), c.digest);
    }
}

TEST(Digest, Sha1Fips180Vectors) {
    const struct {
        std::string text;
        const char* digest;
    } cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    ky::sha1_context ctx;
    for (const auto& c : cases) {
        unsigned char out[20];
        sha1_starts(&ctx);
        // The million-byte text arrives in one call, 15625 blocks of 64 bytes at once.
        sha1_update(&ctx, U(c.text), c.text.size());
        ASSERT_TRUE(sha1_finish(&ctx, out));
        EXPECT_EQ(Hex(out, 20), c.digest);
        EXPECT_EQ(Hex(ky::Sha1Digest(c.text).data(), 20), c.digest);
    }
}

TEST(Digest, FinishWithoutStartGivesZeros) {
    ky::md5_context ctx;
    unsigned char out[16];
    // A value other than zero, so the comparison below shows that the refused finish wrote the
    // zeros itself.
    out[0] = 0x55;
    EXPECT_FALSE(md5_finish(&ctx, out));
    EXPECT_EQ(Hex(out, 16), std::string(32, '0'));
    md5_starts(&ctx);
    md5_update(&ctx, U("abc"), 3);
    ASSERT_TRUE(md5_finish(&ctx, out));
    // Finishing ends the run: a second finish without a start is refused.
    EXPECT_FALSE(md5_finish(&ctx, out));
    EXPECT_FALSE(ky::md5_finish(nullptr, out));
}

}  // namespace
