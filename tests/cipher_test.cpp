/*
 * Checks two AES wrappers against OpenSSL and published vectors, and then the shared store of
 * fetched OpenSSL algorithms. RawAes runs the bare cipher without padding, so it yields both the
 * expected ciphertext and blocks with deliberately wrong pads for the decrypters. Both wrappers
 * take the output length as room on entry and as the result size on return, so it is set anew
 * before each call. They differ in their pads: the file cipher looks at the last byte only, while
 * the CBC functions check every pad byte and pad up to the key length.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "data/KyAesCbc.h"
#include "data/KyAesFileCipher.h"
#include "data/KyEvpAlgorithms.h"
#include "data/KyHex.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Reads two digits at a time, so a leftover odd digit is dropped: "0a1" gives the single byte
// 0x0a.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    // Written as i + 1 < size because size() - 1 would wrap around for an empty string.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// High half first, so 0x0a becomes "0a" and the result can be compared with lower-case vectors.
std::string ToHex(const unsigned char* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Repeatable bytes that differ from their neighbours: seed 1 starts 10, 141, 16. Since 131 is odd,
// the first 256 bytes are all different, so swapped or shifted blocks show up. Another seed shifts
// every value.
Bytes Pattern(std::size_t n, unsigned seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 131 + seed * 7 + 3);
    return b;
}

// Raw AES without any padding, straight from OpenSSL: the reference the tests build inputs with.
Bytes RawAes(const char* cipherName, const Bytes& key, const Bytes* iv, const Bytes& in,
             bool encrypt) {
    // The input must be whole 16-byte blocks. A partial block would stay inside the context and
    // leave zeros at the end of the output. A null iv is for ECB, which does not use one.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, cipherName, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(ctx, cipher, key.data(), iv ? iv->data() : nullptr, encrypt ? 1 : 0,
                       nullptr);
    // With padding on, OpenSSL holds back the last block when decrypting and waits for the final
    // call, which is not made here.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(in.size());
    int len = 0;
    EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return out;
}

// The shorter key sizes use the leading bytes of this same key.
const Bytes kFipsKey256 =
    FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes kFipsPlain = FromHex("00112233445566778899aabbccddeeff");

TEST(AesFileCipher, KnownAnswerFirstBlockAndPadBlock) {
    // FIPS-197 appendix C, one vector per key size.
    const struct {
        int bits;
        const char* ecb;
        const char* cipher;
    } cases[] = {{128, "AES-128-ECB", "69c4e0d86a7b0430d8cdb78070b4c55a"},
                 {192, "AES-192-ECB", "dda97ca4864cdfe06eaf70a0ec0d7191"},
                 {256, "AES-256-ECB", "8ea2b7ca516745bfeafc49904b496089"}};
    for (const auto& c : cases) {
        ky::CAesFileCipher cipher;
        // The size is given in bits, and only the first bits / 8 bytes of the array belong to the
        // key.
        ASSERT_TRUE(cipher.SetKey(kFipsKey256.data(), c.bits));
        unsigned char out[48];
        int len = sizeof out;
        ASSERT_TRUE(cipher.Encrypt(kFipsPlain.data(), 16, 0, out, len));
        // The plain text is already a whole block, so the pad takes a second one: 16 + 16 = 32.
        ASSERT_EQ(len, 32);
        EXPECT_EQ(ToHex(out, 16), c.cipher) << c.bits;
        // A whole last block adds sixteen bytes of 0x10, enciphered on their own.
        const Bytes key(kFipsKey256.begin(), kFipsKey256.begin() + c.bits / 8);
        // Plain ECB is enough as a reference, because the pad block does not depend on the block
        // before it.
        const Bytes pad = RawAes(c.ecb, key, nullptr, Bytes(16, 0x10), true);
        EXPECT_EQ(ToHex(out + 16, 16), ToHex(pad.data(), 16)) << c.bits;
    }
}

TEST(AesFileCipher, RoundTripsWithClearPrefix) {
    ky::CAesFileCipher cipher;
    const auto key = ky::CAesFileCipher::Key128FromText("portal key text!");
    ASSERT_TRUE(cipher.SetKey(key.data(), 128));
    // A clear prefix of 3 bytes is copied unencrypted and moves the enciphered part off the
    // 16-byte grid.
    for (int clear : {0, 3}) {
        for (int n : {1, 15, 16, 17, 31, 32, 33, 1000}) {
            const int total = n + clear;
            const Bytes plain = Pattern(static_cast<std::size_t>(total));
            // At least one pad byte is always added. For n = 15 that gives 16, for n = 16 it gives
            // 32, and a prefix of 3 raises the latter to 35.
            const int expected = clear + (n / 16 + 1) * 16;
            Bytes enc(static_cast<std::size_t>(expected));
            int encLen = expected;  // exactly enough
            ASSERT_TRUE(cipher.Encrypt(plain.data(), total, clear, enc.data(), encLen)) << n;
            ASSERT_EQ(encLen, expected);
            EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + clear, enc.begin()));
            Bytes dec(enc.size());
            // Decryption gets room for the padded length, although the result is shorter.
            int decLen = static_cast<int>(dec.size());
            ASSERT_TRUE(cipher.Decrypt(enc.data(), encLen, clear, dec.data(), decLen)) << n;
            ASSERT_EQ(decLen, total);
            EXPECT_EQ(Bytes(dec.begin(), dec.begin() + decLen), plain) << n;
        }
    }
}

TEST(AesFileCipher, InPlaceAndCopies) {
    ky::CAesFileCipher cipher;
    const auto key = ky::CAesFileCipher::Key128FromText("k");
    ASSERT_TRUE(cipher.SetKey(key.data(), 128));
    const Bytes plain = Pattern(40);
    Bytes buf = plain;
    // Two bytes stay clear and the other 38 are padded to 48, so 50 bytes are needed in all.
    buf.resize(48 + 2);
    int len = static_cast<int>(buf.size());
    ASSERT_TRUE(cipher.Encrypt(buf.data(), 40, 2, buf.data(), len));
    ASSERT_EQ(len, 2 + 48);
    // The copy has to carry the key with it: it decrypts what the first object encrypted, again in
    // place.
    ky::CAesFileCipher copy(cipher);
    int outLen = len;
    ASSERT_TRUE(copy.Decrypt(buf.data(), len, 2, buf.data(), outLen));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + outLen), plain);
}

TEST(AesFileCipher, RefusesBadArgumentsAndKeys) {
    ky::CAesFileCipher unkeyed;
    unsigned char src[32] = {1, 2, 3};
    unsigned char dst[64];
    int len = sizeof dst;
    EXPECT_FALSE(unkeyed.Encrypt(src, 16, 0, dst, len));

    ky::CAesFileCipher cipher;
    // Only 128, 192 and 256 are key sizes. A refused key leaves the object unkeyed, as checked
    // below.
    for (int bits : {0, 64, 127, 129, 512}) EXPECT_FALSE(cipher.SetKey(kFipsKey256.data(), bits));
    EXPECT_FALSE(cipher.SetKey(nullptr, 128));
    EXPECT_FALSE(cipher.IsKeyed());
    ASSERT_TRUE(cipher.SetKey(kFipsKey256.data(), 128));

    // Each row breaks one condition. In the last, 15 bytes need 16 once padded, so room equal to
    // the input length is not enough.
    const struct {
        const unsigned char* src;
        int srcLen;
        int clearLen;
        unsigned char* dst;
        int capacity;
    } encryptCases[] = {
        {src, 0, 0, dst, 64},    // nothing to encrypt
        {src, 16, 16, dst, 64},  // everything clear
        {src, 16, -1, dst, 64},    {nullptr, 16, 0, dst, 64},
        {src, 16, 0, nullptr, 64}, {src, 16, 0, dst, 31},  // one byte short of 32
        {src, 15, 0, dst, 15},
    };
    for (const auto& c : encryptCases) {
        // The length parameter is written on success, so each call gets its own copy. A refused
        // encryption must leave it as it was.
        int cap = c.capacity;
        EXPECT_FALSE(cipher.Encrypt(c.src, c.srcLen, c.clearLen, c.dst, cap)) << c.srcLen;
        EXPECT_EQ(cap, c.capacity);
    }
    const struct {
        int srcLen;
        int clearLen;
        int capacity;
    } decryptCases[] = {{31, 0, 64}, {32, 32, 64}, {33, 0, 64}, {32, 0, 31}, {32, -16, 64}};
    for (const auto& c : decryptCases) {
        int cap = c.capacity;
        EXPECT_FALSE(cipher.Decrypt(src, c.srcLen, c.clearLen, dst, cap)) << c.srcLen;
    }
}

TEST(AesFileCipher, DecryptLooksOnlyAtTheLastByte) {
    const Bytes key = FromHex("000102030405060708090a0b0c0d0e0f");
    ky::CAesFileCipher cipher;
    ASSERT_TRUE(cipher.SetKey(key.data(), 128));
    // The last byte is the number of bytes to remove, so 3 leaves 16 - 3 = 13 and 16 leaves
    // nothing. Zero and values above 16 are refused.
    const struct {
        unsigned char last;
        unsigned char beforeLast;
        bool ok;
        int length;
    } cases[] = {
        {0x03, 0x09, true, 13},  // the bytes before the count are not examined
        {0x10, 0x00, true, 0},  {0x01, 0x55, true, 15}, {0x00, 0x00, false, 0},
        {0x11, 0x11, false, 0}, {0xFF, 0xFF, false, 0},
    };
    for (const auto& c : cases) {
        Bytes block = Pattern(16);
        block[14] = c.beforeLast;
        block[15] = c.last;
        const Bytes enc = RawAes("AES-128-ECB", key, nullptr, block, true);
        unsigned char out[16];
        int len = sizeof out;
        EXPECT_EQ(cipher.Decrypt(enc.data(), 16, 0, out, len), c.ok) << int(c.last);
        // The length means something only after a success.
        if (c.ok) {
            EXPECT_EQ(len, c.length);
        }
    }
}

// Text is taken as raw bytes: short text is filled with zeros at the end, and anything past 16
// characters is cut off.
TEST(AesFileCipher, KeyFromText) {
    const auto shortKey = ky::CAesFileCipher::Key128FromText("abc");
    EXPECT_EQ(ToHex(shortKey.data(), 16), "61626300000000000000000000000000");
    const auto longKey = ky::CAesFileCipher::Key128FromText("0123456789abcdefXYZ");
    EXPECT_EQ(std::string(longKey.begin(), longKey.end()), "0123456789abcdef");
}

// The request only points into the vectors, so they must stay alive and must not be resized until
// the call is done. The size of out becomes the room on offer, and in and out may be the same
// vector.
ky::AesCbcRequest Request(const Bytes& in, Bytes& out, const Bytes& key, const Bytes& iv) {
    ky::AesCbcRequest r;
    r.pIn = in.data();
    r.nInLen = static_cast<int>(in.size());
    r.pOut = out.data();
    r.nOutLen = static_cast<int>(out.size());
    r.pKey = key.data();
    r.nKeyLen = static_cast<int>(key.size());
    r.pIv = iv.data();
    r.nIvLen = static_cast<int>(iv.size());
    return r;
}

TEST(AesCbc, KnownAnswer) {
    // SP 800-38A F.2.1, F.2.3, F.2.5; the IV's first 16 bytes chain, whatever its length.
    const Bytes plain = FromHex("6bc1bee22e409f96e93d7e117393172a");
    const struct {
        const char* key;
        const char* cipher;
    } cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", "7649abac8119b246cee98e9b12e9197d"},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "4f021db243bc633d7178183a9fa071e8"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd6"},
    };
    for (const auto& c : cases) {
        const Bytes key = FromHex(c.key);
        Bytes iv = FromHex("000102030405060708090a0b0c0d0e0f");
        // The IV is as long as the key, and the filler after byte 16 would change the result if it
        // were used.
        iv.resize(key.size(), 0xEE);
        const Bytes ivBefore = iv;
        // 32 bytes of input keep the padded length a whole number of blocks for 24-byte keys.
        Bytes in = plain;
        in.resize(key.size() == 24 ? 32 : 16, 0);
        Bytes out(64);
        auto r = Request(in, out, key, iv);
        ASSERT_TRUE(ky::AesCbcEncrypt(r)) << c.key;
        // The pad fills up to a multiple of the key length: 32 bytes under a 24-byte key become
        // 48, and 16 bytes under a 16- or 32-byte key become 32.
        EXPECT_EQ(r.nOutLen, key.size() == 24 ? 48 : 32);
        // The vector covers the first block only, as what follows depends on the filler and the
        // pad.
        EXPECT_EQ(ToHex(out.data(), 16), c.cipher);
        // CBC chaining must not write back into the caller's IV.
        EXPECT_EQ(iv, ivBefore);
    }
}

TEST(AesCbc, RoundTripsAndPadLengths) {
    for (std::size_t keyLen : {16u, 24u, 32u}) {
        const Bytes key = Pattern(keyLen, 9);
        for (std::size_t n : {1u, 15u, 16u, 17u, 23u, 24u, 31u, 32u, 33u, 100u}) {
            const Bytes in = Pattern(n);
            // The next multiple of the key length above n. For 24-byte keys, n = 23 gives 24,
            // which is no whole number of AES blocks and is refused, while n = 24 gives 48 and
            // works.
            const std::size_t padded = keyLen * ((n + keyLen) / keyLen);
            Bytes enc(padded);
            auto r = Request(in, enc, key, key);  // key = IV, as the users do
            if (padded % 16 != 0) {
                // No AES-CBC decrypter could undo a partial last block.
                EXPECT_FALSE(ky::AesCbcEncrypt(r)) << keyLen << "/" << n;
                continue;
            }
            ASSERT_TRUE(ky::AesCbcEncrypt(r)) << keyLen << "/" << n;
            ASSERT_EQ(static_cast<std::size_t>(r.nOutLen), padded);
            // The pad holds its own count, up to a whole key length.
            const Bytes raw = RawAes(keyLen == 16   ? "AES-128-CBC"
                                     : keyLen == 24 ? "AES-192-CBC"
                                                    : "AES-256-CBC",
                                     key, &key, enc, false);
            // With a 32-byte key and n = 32 the pad is 32 bytes long, more than the 16 that
            // ordinary AES padding allows. That is why the raw decryption leaves the pad on.
            EXPECT_EQ(raw.back(), padded - n);
            Bytes dec(padded);
            auto d = Request(enc, dec, key, key);
            ASSERT_TRUE(ky::AesCbcDecrypt(d)) << keyLen << "/" << n;
            ASSERT_EQ(static_cast<std::size_t>(d.nOutLen), n);
            EXPECT_EQ(Bytes(dec.begin(), dec.begin() + d.nOutLen), in);
        }
    }
}

TEST(AesCbc, InPlace) {
    const Bytes key = Pattern(16, 4);
    Bytes buf = Pattern(20);
    const Bytes plain = buf;
    // Done before the request is built, since resizing may move the buffer the request would point
    // to.
    buf.resize(32);
    ky::AesCbcRequest r = Request(buf, buf, key, key);
    // Request took the full 32 bytes as input. The real text is 20 bytes, and the rest is room for
    // 12 pad bytes.
    r.nInLen = 20;
    ASSERT_TRUE(ky::AesCbcEncrypt(r));
    ky::AesCbcRequest d = Request(buf, buf, key, key);
    ASSERT_TRUE(ky::AesCbcDecrypt(d));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + d.nOutLen), plain);
}

TEST(AesCbc, DecryptChecksTheWholePad) {
    const Bytes key = Pattern(16, 5);
    // In the second and third rows the final 3 is a valid count, but one of the two bytes before
    // it differs. In the fifth, 17 is more than the 16-byte key allows.
    const struct {
        std::vector<unsigned char> tail;  // the last bytes of the decrypted block
        bool ok;
        int length;
    } cases[] = {
        {{0x03, 0x03, 0x03}, true, 13},
        {{0x02, 0x03, 0x03}, false, 0},
        {{0x03, 0x02, 0x03}, false, 0},
        {{0x00}, false, 0},
        {{0x11}, false, 0},
        {{0x01}, true, 15},
    };
    for (const auto& c : cases) {
        Bytes block = Pattern(16);
        // Overwrites only the end of the block, so the bytes in front of the pad stay as Pattern
        // made them.
        std::copy(c.tail.begin(), c.tail.end(), block.end() - static_cast<long>(c.tail.size()));
        const Bytes enc = RawAes("AES-128-CBC", key, &key, block, true);
        Bytes out(16);
        auto r = Request(enc, out, key, key);
        EXPECT_EQ(ky::AesCbcDecrypt(r), c.ok);
        if (c.ok) {
            EXPECT_EQ(r.nOutLen, c.length);
        }
    }
    // A full block of sixteen 0x10 comes off whole.
    const Bytes enc = RawAes("AES-128-CBC", key, &key, Bytes(16, 0x10), true);
    Bytes out(16);
    auto r = Request(enc, out, key, key);
    ASSERT_TRUE(ky::AesCbcDecrypt(r));
    // An empty result still counts as success.
    EXPECT_EQ(r.nOutLen, 0);
}

TEST(AesCbc, RefusesBadArguments) {
    const Bytes key = Pattern(16);
    const Bytes in = Pattern(32);
    Bytes out(64);
    using Mutate = void (*)(ky::AesCbcRequest&);
    // Each entry spoils one aspect of an otherwise valid request. The lambdas capture nothing, so
    // they convert to plain function pointers.
    const Mutate cases[] = {
        [](ky::AesCbcRequest& r) { r.nIvLen = 8; },  // 16-byte key, 8-byte IV
        [](ky::AesCbcRequest& r) {
            // Key and IV change together, so that the key size is what gets refused and not a
            // mismatch between the two lengths.
            r.nKeyLen = 20;
            r.nIvLen = 20;
        },
        [](ky::AesCbcRequest& r) { r.pIn = nullptr; },
        [](ky::AesCbcRequest& r) { r.pOut = nullptr; },
        [](ky::AesCbcRequest& r) { r.pKey = nullptr; },
        [](ky::AesCbcRequest& r) { r.pIv = nullptr; },
        [](ky::AesCbcRequest& r) { r.nInLen = 0; },
        [](ky::AesCbcRequest& r) { r.nInLen = -16; },
        [](ky::AesCbcRequest& r) { r.nOutLen = 0; },
    };
    // Both directions must refuse each entry, and each gets a fresh request so that no earlier
    // call affects it.
    for (const Mutate mutate : cases) {
        auto e = Request(in, out, key, key);
        mutate(e);
        EXPECT_FALSE(ky::AesCbcEncrypt(e));
        auto d = Request(in, out, key, key);
        mutate(d);
        EXPECT_FALSE(ky::AesCbcDecrypt(d));
    }
    // Room: encryption needs the padded length, decryption the input length.
    Bytes small(47);
    // 32 bytes under a 16-byte key pad to 48, so 47 is one byte short. The next case is one short
    // of the 32 that decryption asks for.
    auto e = Request(in, small, key, key);
    EXPECT_FALSE(ky::AesCbcEncrypt(e));
    Bytes tiny(31);
    auto d = Request(in, tiny, key, key);
    EXPECT_FALSE(ky::AesCbcDecrypt(d));
    // Decryption input must be whole blocks.
    const Bytes odd = Pattern(20);
    auto o = Request(odd, out, key, key);
    EXPECT_FALSE(ky::AesCbcDecrypt(o));
}

TEST(AesCbc, KeyFromHexTextLikeTheUsers) {
    // A short key text decodes into the front of a zero-filled 16-byte buffer that serves as both
    // key and IV; the result matches OpenSSL with the same buffer.
    unsigned char keyBuf[16] = {};
    // Starts at a value no decoding can give, so the 4 below must have been written by the call.
    int keyLen = -1;
    ASSERT_TRUE(ky::HexDecodeKey("a1b2c3d4", keyBuf, keyLen));
    EXPECT_EQ(keyLen, 4);
    // All 16 bytes serve as the key, although the text supplied only four of them.
    const Bytes key(keyBuf, keyBuf + 16);
    const Bytes in = Pattern(10);
    Bytes out(16);
    auto r = Request(in, out, key, key);
    ASSERT_TRUE(ky::AesCbcEncrypt(r));
    Bytes padded = in;
    // Ten bytes need six more to fill the block, and each pad byte holds that count.
    padded.resize(16, 6);
    EXPECT_EQ(out, RawAes("AES-128-CBC", key, &key, padded, true));
}

}  // namespace

// The algorithms are fetched once from the provider and shared: threads racing on the first use
// all get the one fetched object.
TEST(EvpAlgorithms, FetchedOnceAndSharedByEveryThread) {
    using ky::EvpAlgorithm;
    for (EvpAlgorithm a : {EvpAlgorithm::kAes128Ecb, EvpAlgorithm::kAes256Cbc}) {
        std::vector<const EVP_CIPHER*> seen(8);
        std::vector<std::thread> threads;
        // Each thread writes only its own element, so no lock is needed, and the vector keeps its
        // size so that the references stay valid. The identifier is captured by value.
        for (auto& slot : seen) threads.emplace_back([&slot, a] { slot = ky::FetchedCipher(a); });
        // The results may be read only after every thread has finished.
        for (auto& t : threads) t.join();
        for (const EVP_CIPHER* c : seen) EXPECT_EQ(c, seen[0]);
        // Needed besides the comparison above, which eight null pointers would also pass.
        ASSERT_NE(seen[0], nullptr);
        EXPECT_NE(EVP_CIPHER_get0_provider(seen[0]), nullptr);  // not the built-in stand-in
    }
    // Digests are shared in the same way as ciphers: a second request returns the same object.
    const EVP_MD* md5 = ky::FetchedDigest(EvpAlgorithm::kMd5);
    EXPECT_EQ(md5, ky::FetchedDigest(EvpAlgorithm::kMd5));
    // The digest sizes, 16 bytes for MD5 and 20 for SHA-1, show that each identifier leads to its
    // own algorithm.
    EXPECT_EQ(EVP_MD_get_size(md5), 16);
    EXPECT_EQ(EVP_MD_get_size(ky::FetchedDigest(EvpAlgorithm::kSha1)), 20);
    // Asking for a digest through the cipher function gives null, so a mixed-up identifier does
    // not return an object of the wrong kind.
    EXPECT_EQ(ky::FetchedCipher(EvpAlgorithm::kSha1), nullptr);
}
