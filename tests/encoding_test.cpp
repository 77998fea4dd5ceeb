/*
 * Pins down the byte-level contracts of the Base64, hex and UTF-8/UTF-16 converters, mostly
 * through tables of input and expected output that a loop feeds to each call. The buffer-based
 * Base64 calls share one in/out length: it enters as the capacity and leaves as the size produced,
 * or as the size needed when there is too little room. Many checks therefore preload buffers and
 * lengths with marker values, so that a refused call which still writes something is noticed. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "data/KyBase64.h"
#include "data/KyHex.h"
#include "data/KyStringConv.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The pointer borrows the string's storage, so the string must outlive the call that uses it;
// passing a named local does that.
const unsigned char* U(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(Base64, EncodesRfc4648Vectors) {
    const struct {
        const char* plain;
        const char* text;
    } cases[] = {{"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        const std::string plain = c.plain;
        char out[16];
        // Filling with 'x' makes a missing terminator visible: the string comparison below would
        // run on into the filler instead of meeting a zero left by chance.
        std::memset(out, 'x', sizeof out);
        int len = static_cast<int>(std::strlen(c.text)) + 1;  // exactly enough
        ASSERT_TRUE(ky::Base64Encode(U(plain), static_cast<int>(plain.size()), out, len));
        // The length goes in counting the terminator and comes out without it: for "f" it enters
        // as 5 and returns as 4.
        EXPECT_EQ(len, static_cast<int>(std::strlen(c.text)));
        EXPECT_STREQ(out, c.text);  // terminated

        std::string viaString;
        ASSERT_TRUE(ky::Base64EncodeString(plain, viaString));
        EXPECT_EQ(viaString, c.text);

        unsigned char dec[16];
        int decLen = sizeof dec;
        ASSERT_TRUE(ky::Base64Decode(c.text, static_cast<int>(std::strlen(c.text)), dec, decLen));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(dec), static_cast<std::size_t>(decLen)),
                  plain);
    }
}

TEST(Base64, EncodeReportsRoomAndRefusesEmpty) {
    const std::string plain = "foobar!";  // 12 characters + zero
    // Seven bytes make three groups, so 12 characters. A capacity of 12 holds the text but not its
    // zero, and the call must fail while reporting 13.
    int len = 12;
    char out[16];
    EXPECT_FALSE(ky::Base64Encode(U(plain), 7, out, len));
    EXPECT_EQ(len, 13);
    len = 0;
    // A null output with capacity 0 serves as a size query: it still returns false, and the answer
    // is in the length.
    EXPECT_FALSE(ky::Base64Encode(U(plain), 7, nullptr, len));
    EXPECT_EQ(len, 13);
    // Refused input differs from a short buffer: the three calls below must leave the length at
    // 16, so a caller cannot mistake it for a size request.
    len = 16;
    EXPECT_FALSE(ky::Base64Encode(U(plain), 0, out, len));
    EXPECT_FALSE(ky::Base64Encode(nullptr, 3, out, len));
    EXPECT_FALSE(ky::Base64Encode(U(plain), -1, out, len));
    EXPECT_EQ(len, 16);
    std::string s = "kept";
    EXPECT_FALSE(ky::Base64EncodeString("", s));
}

// Every decoding rule, with room for anything (one pass) and with no room at all (the counting
// pass must reject bad input before it reports a size).
TEST(Base64, DecodeRules) {
    // The reported room is an upper bound, not the decoded size. It matches six bits per
    // character, padding included and line breaks left out, rounded up to bytes: "Zg==" gives 24
    // bits and 3 bytes though it decodes to 1, and "Zm9vYg" gives 36 bits and 5 bytes.
    const struct {
        std::string text;
        bool ok;
        std::string plain;  // when ok
        int room;           // the room reported with capacity 0 (ok cases), -1: untouched
    } cases[] = {
        {"Zm9v\r\nYmFy", true, "foobar", 6},
        {"Zm9v\nYmFy\n", true, "foobar", 6},
        {"Zm9v YmFy", false, "", -1},
        {"Zm9v\rYmFy", false, "", -1},
        {"Zm9vYmFy\r", false, "", -1},
        {"Zg=a", false, "", -1},
        {"Zg===", false, "", -1},
        {"Zg==Zg==", false, "", -1},
        {"Zm9v\x80", false, "", -1},
        {"Zm-v", false, "", -1},
        {"Zm9", true, "", 3},  // an incomplete group is dropped
        {"Zm9vYg", true, "foo", 5},
        {"Zg==", true, "f", 3},
        {"Zm8=", true, "fo", 3},
        {"\r\n", true, "", -1},  // nothing to decode: success, size untouched
        {"\n\n\r\n", true, "", -1},
        {"==", true, "", 2},
    };
    for (const auto& c : cases) {
        const int n = static_cast<int>(c.text.size());
        unsigned char out[32];
        // No case decodes to 99 bytes, so this value still standing proves the length was not
        // written. That separates "\r\n", which leaves it alone, from "Zm9", which sets it to 0.
        int len = 99;
        EXPECT_EQ(ky::Base64Decode(c.text.data(), n, out, len), c.ok) << c.text;
        if (c.ok) {
            const int expected = c.room == -1 ? 99 : static_cast<int>(c.plain.size());
            EXPECT_EQ(len, expected) << c.text;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out),
                                  static_cast<std::size_t>(c.room == -1 ? 0 : len)),
                      c.plain);
        }
        int room = 0;
        // A false result is ambiguous here, so the room tells the cases apart: still 0 means bad
        // input, a positive value means valid text that needs a buffer.
        const bool withoutRoom = ky::Base64Decode(c.text.data(), n, nullptr, room);
        if (!c.ok) {
            EXPECT_FALSE(withoutRoom) << c.text;
            EXPECT_EQ(room, 0) << c.text;
        } else if (c.room == -1) {
            EXPECT_TRUE(withoutRoom) << c.text;
            EXPECT_EQ(room, 0);
        } else {
            EXPECT_FALSE(withoutRoom) << c.text;
            EXPECT_EQ(room, c.room) << c.text;
            // With exactly the reported room the two-pass path decodes it.
            Bytes exact(static_cast<std::size_t>(room));
            // The length shrinks from the bound to the true size, for example from 3 to 1 for
            // "Zg==", so only that many bytes are compared.
            int exactLen = room;
            ASSERT_TRUE(ky::Base64Decode(c.text.data(), n, exact.data(), exactLen)) << c.text;
            EXPECT_EQ(std::string(exact.begin(), exact.begin() + exactLen), c.plain) << c.text;
        }
    }
    int len = 8;
    unsigned char out[8];
    EXPECT_FALSE(ky::Base64Decode(nullptr, 4, out, len));
    EXPECT_FALSE(ky::Base64Decode("Zg==", 0, out, len));
    EXPECT_FALSE(ky::Base64Decode("Zg==", -4, out, len));
}

// Lengths 1 to 199 cover all three remainders modulo 3, and so each form of padding.
TEST(Base64, RoundTripsEveryLength) {
    for (std::size_t n = 1; n < 200; ++n) {
        std::string plain(n, '\0');
        // Since 37 is odd, the values do not repeat within 256 positions. The bytes of one string
        // are all different, and a swapped or lost byte cannot go unnoticed.
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 37 + n);
        std::string text, back;
        ASSERT_TRUE(ky::Base64EncodeString(plain, text)) << n;
        // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 =
        // 8.
        ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
        ASSERT_TRUE(ky::Base64DecodeString(text, back)) << n;
        EXPECT_EQ(back, plain) << n;
        // Line breaks every 76 characters, as mail-style writers add them, decode the same.
        std::string wrapped;
        // The last piece gets a line break too, so even short texts test a trailing one. As 76 is
        // a multiple of 4, breaks never split a group here.
        for (std::size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
        ASSERT_TRUE(ky::Base64DecodeString(wrapped, back)) << n;
        EXPECT_EQ(back, plain) << n;
    }
}

TEST(Hex, Codecs) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x7f, 0xff};
    EXPECT_EQ(ky::HexEncodeLower(bytes, 4), "00ab7fff");
    EXPECT_EQ(ky::HexEncodeLower(nullptr, 4), "");
    EXPECT_EQ(ky::HexEncodeLower(bytes, 0), "");

    // An odd last digit is dropped, but a bad digit voids the whole result: "abc" gives one byte,
    // while "12zz" gives nothing, not even the valid 0x12.
    const struct {
        const char* text;
        std::string result;
    } decodes[] = {{"00aB7f", std::string("\x00\xab\x7f", 3)},
                   {"abc", "\xab"},
                   {"zz12", ""},
                   {"12zz", ""},
                   {"1", ""},
                   {"", ""}};
    for (const auto& c : decodes) EXPECT_EQ(ky::HexDecode(c.text), c.result) << c.text;

    char pair[2];
    // Two characters of room are enough because no terminator is written, which is why the strings
    // below are built with an explicit length.
    ASSERT_TRUE(ky::ByteToHexUpper(0xAB, pair, 2));
    EXPECT_EQ(std::string(pair, 2), "AB");
    ASSERT_TRUE(ky::ByteToHexUpper(0x0F, pair, 3));
    EXPECT_EQ(std::string(pair, 2), "0F");
    EXPECT_FALSE(ky::ByteToHexUpper(0xAB, pair, 1));
    EXPECT_FALSE(ky::ByteToHexUpper(0xAB, nullptr, 2));
}

TEST(Hex, DecodeKey) {
    // Stricter than HexDecode: an odd digit count is an error here, and so are 34 digits, whose 17
    // bytes exceed the 16-byte key. Empty text is a valid key of length 0.
    const struct {
        std::string text;
        bool ok;
        int length;
    } cases[] = {
        {"000102030405060708090A0B0C0D0E0f", true, 16},
        {"a1b2", true, 2},
        {"", true, 0},
        {std::string(34, 'a'), false, 0},
        {"abc", false, 0},
        {"a1g2", false, 0},
        {"a1 2", false, 0},
    };
    for (const auto& c : cases) {
        unsigned char key[16];
        std::memset(key, 0xEE, sizeof key);
        int len = -7;
        EXPECT_EQ(ky::HexDecodeKey(c.text, key, len), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(len, -7);
            EXPECT_EQ(key[0], 0xEE);  // untouched
            continue;
        }
        EXPECT_EQ(len, c.length);
        // The mask undoes sign extension where char is signed: 0xA1 would otherwise compare as a
        // negative number against the unsigned 161.
        for (int i = 0; i < len; ++i) EXPECT_EQ(key[i], ky::HexDecode(c.text)[i] & 0xFF);
        for (int i = len; i < 16; ++i) EXPECT_EQ(key[i], 0xEE);  // nothing beyond the decoded bytes
    }
    int len = 0;
    EXPECT_FALSE(ky::HexDecodeKey("ab", nullptr, len));
}

TEST(StringConv, Utf8ToUtf16) {
    // How many replacements appear depends on how far a sequence stays valid. E2 82 is a proper
    // beginning, so it becomes one U+FFFD and the 'z' survives; ED cannot be followed by A0, so
    // each of those three bytes is replaced separately.
    const struct {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"abc", u"abc"},
        {"\xC3\xA9t\xC3\xA9", u"\u00e9t\u00e9"},
        {"\xE2\x82\xAC", u"\u20ac"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        // Ill-formed input: one U+FFFD per maximal subpart.
        {"\xFF", u"\uFFFD"},
        {"a\xC3", u"a\uFFFD"},
        {"\xE2\x82z", u"\uFFFDz"},
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xF0\x9F\x98", u"\uFFFD"},
        {"\x80\x80", u"\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ky::Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(ky::Utf8ToUtf16(c.utf8.data(), static_cast<int>(c.utf8.size())), c.utf16);
        // The length counts UTF-16 units, not characters: the four bytes of U+1F600 count as 2. It
        // must agree with the real conversion for ill-formed input too.
        EXPECT_EQ(ky::Utf16LengthOfUtf8(c.utf8), c.utf16.size()) << c.utf8;
    }
    EXPECT_EQ(ky::Utf8ToUtf16(nullptr, 5), u"");
    EXPECT_EQ(ky::Utf8ToUtf16("abc", 0), u"");
    EXPECT_EQ(ky::Utf8ToUtf16("abc", -1), u"");
}

TEST(StringConv, Utf16ToUtf8) {
    // In D83D D83D DE00 the first unit has no partner and becomes U+FFFD, while the second must
    // still pair with DE00. A converter that skipped two units after the error would lose the
    // character.
    const struct {
        std::u16string utf16;
        std::string utf8;
    } cases[] = {
        {u"", ""},
        {u"abc", "abc"},
        {u"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {std::u16string(1, char16_t(0xD800)) + u"a",
         "\xEF\xBF\xBD"
         "a"},                                                  // lone high surrogate
        {std::u16string(1, char16_t(0xDC00)), "\xEF\xBF\xBD"},  // lone low surrogate
        {std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
         "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ky::Utf16ToUtf8(c.utf16), c.utf8);
        EXPECT_EQ(ky::Utf16ToUtf8(c.utf16.data(), static_cast<int>(c.utf16.size())), c.utf8);
        // Well-formed text comes back unchanged.
        if (c.utf8.find("\xEF\xBF\xBD") == std::string::npos) {
            // Cases containing a replacement are left out because the original lone surrogate
            // cannot be recovered from U+FFFD.
            EXPECT_EQ(ky::Utf8ToUtf16(c.utf8), c.utf16);
        }
    }
    EXPECT_EQ(ky::Utf16ToUtf8(nullptr, 3), "");
    EXPECT_EQ(ky::Utf16ToUtf8(u"abc", 0), "");
}

}  // namespace
