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

// What crosses the COM boundary: BSTR arguments become UTF-8, UTF-8 becomes event BSTRs; bad
// input on either side is replaced, never refused.
TEST(Bstr, BoundaryConversionsReplaceInvalidText) {
    struct Case {
        const char* name;
        std::u16string utf16;
        std::string utf8;
    };
    const Case toUtf8[] = {
        {"lone high", std::u16string{0xD83D, u'x'}, "\xef\xbf\xbdx"},
        {"lone low at end", std::u16string{u'x', 0xDE00}, "x\xef\xbf\xbd"},
        {"pair", u"\U0001F600", "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : toUtf8) EXPECT_EQ(ky::Utf8FromBstr(c.utf16.c_str()), c.utf8) << c.name;
    const Case toBstr[] = {
        {"stray continuation", u"a\uFFFDb", "a\x80" "b"},
        {"truncated at end", u"a\uFFFD", "a\xe4\xb8"},
    };
    for (const auto& c : toBstr) {
        BSTR b = ky::BstrFromUtf8(c.utf8);
        ASSERT_NE(b, nullptr) << c.name;
        EXPECT_EQ(std::u16string(b, SysStringLen(b)), c.utf16) << c.name;
        SysFreeString(b);
    }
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
