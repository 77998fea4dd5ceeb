#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "module/KyBstr.h"

namespace {

TEST(Bstr, AllocatesLengthPrefixedTerminatedText) {
    BSTR b = SysAllocString(u"h\u00e9llo");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 5u);
    std::uint32_t prefix;
    std::memcpy(&prefix, reinterpret_cast<char*>(b) - 4, 4);
    EXPECT_EQ(prefix, 10u);  // bytes, not units
    EXPECT_EQ(b[5], u'\0');
    SysFreeString(b);

    const OLECHAR withZero[] = {u'a', u'\0', u'b'};
    b = SysAllocStringLen(withZero, 3);
    EXPECT_EQ(SysStringLen(b), 3u);
    EXPECT_EQ(b[2], u'b');
    EXPECT_EQ(b[3], u'\0');
    SysFreeString(b);

    b = SysAllocStringLen(nullptr, 4);  // room only, zero-filled
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 4u);
    EXPECT_EQ(std::u16string(b, 4), std::u16string(4, u'\0'));
    SysFreeString(b);
}

TEST(Bstr, NullAndOversizedInputs) {
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
    EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(ky::Utf8FromBstr(nullptr), "");
}

struct ConvCase {
    const char* name;
    std::u16string utf16;
    std::string utf8;
};

TEST(Bstr, Utf16ToUtf8ReplacesUnpairedSurrogates) {
    const ConvCase cases[] = {
        {"ascii", u"abc", "abc"},
        {"two and three bytes", u"\u00e9\u4e2d", "\xc3\xa9\xe4\xb8\xad"},
        {"pair", u"\U0001F600", "\xf0\x9f\x98\x80"},
        {"lone high", std::u16string{0xD83D, u'x'}, "\xef\xbf\xbdx"},
        {"lone low", std::u16string{u'x', 0xDE00}, "x\xef\xbf\xbd"},
        {"high at end", std::u16string{0xD800}, "\xef\xbf\xbd"},
        {"reversed pair", std::u16string{0xDC00, 0xD800}, "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(ky::Utf16ToUtf8(c.utf16), c.utf8) << c.name;
}

TEST(Bstr, Utf8ToUtf16ReplacesInvalidInput) {
    const ConvCase cases[] = {
        {"ascii", u"abc", "abc"},
        {"mixed", u"\u00e9\u4e2d\U0001F600", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
        {"stray continuation", u"a\uFFFDb", "a\x80" "b"},
        {"overlong slash", u"\uFFFD\uFFFD", "\xc0\xaf"},
        {"encoded surrogate", u"\uFFFD\uFFFD\uFFFD", "\xed\xa0\x80"},
        {"above U+10FFFF", u"\uFFFD\uFFFD\uFFFD\uFFFD", "\xf4\x90\x80\x80"},
        {"truncated at end", u"a\uFFFD", "a\xe4\xb8"},
        {"truncated before ascii", u"\uFFFDz", "\xe4z"},
        {"invalid lead", u"\uFFFD", "\xff"},
    };
    for (const auto& c : cases) EXPECT_EQ(ky::Utf8ToUtf16(c.utf8), c.utf16) << c.name;
}

TEST(Bstr, RoundTripThroughBstr) {
    const std::string text = "\xe7\x94\xa8\xe6\x88\xb7 name \xf0\x9f\x98\x80";
    BSTR b = ky::BstrFromUtf8(text);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 10u);
    EXPECT_EQ(ky::Utf8FromBstr(b), text);
    SysFreeString(b);
    // A plain zero-terminated string is read the same way as a BSTR.
    EXPECT_EQ(ky::Utf8FromBstr(u"plain"), "plain");
    // Empty text is a real, empty BSTR.
    b = ky::BstrFromUtf8("");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 0u);
    SysFreeString(b);
}

}  // namespace
