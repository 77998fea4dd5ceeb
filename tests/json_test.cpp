/*
 * Checks JSON writing and the tolerant reading of answers. On the writing side the same document
 * goes through the styled writer and JsonCpp's own StyledWriter, and the bytes must agree; the
 * text object is then held to what the styled writer makes of an equal tree. On the reading side a
 * text is parsed and its members are fetched as text or numbers, where scalars convert, missing
 * members read as empty, and a wrong shape makes the reader unusable without stopping it.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "data/KyJson.h"

namespace {

// The reference output. JsonCpp marks StyledWriter as deprecated, so the warning is silenced for
// this one declaration and stays active elsewhere.
std::string ClassicStyled(const Json::Value& v) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter writer;
#pragma GCC diagnostic pop
    return writer.write(v);
}

// For texts that must parse. A failure is reported but does not end the calling test, which goes
// on with the returned value.
Json::Value Parse(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(ky::ParseJsonAnswer(text, v)) << text;
    return v;
}

// Random documents the classic writer must write exactly as we do: printable ASCII texts,
// every kind of value, empty and nested containers, arrays on both sides of the margin.
class DocumentMaker {
public:
    // A fixed seed repeats the same documents on each run, so a failing document number can be
    // reproduced.
    explicit DocumentMaker(unsigned seed) : m_rng(seed) {}

    Json::Value Make(int depth) {
        // At depth 0 only the six scalar kinds can be picked, which ends the recursion. Above
        // that, arrays take two of the nine choices and objects one.
        switch (Pick(depth > 0 ? 9 : 6)) {
            case 0: return Json::Value();
            case 1: return Json::Value(Pick(2) == 0);
            // The generator yields 0 to 2^32-1; taking off 0, 2^31 or 2^32 gives values down to
            // -2^32, so both signs and more than 32 bits occur.
            case 2: return Json::Value(static_cast<Json::Int64>(m_rng()) - Json::Int64{1ll << 31} * Pick(3));
            // The widest shift, 32, still fits: (2^32-1) << 32 stays below 2^64.
            case 3: return Json::Value(static_cast<Json::UInt64>(m_rng()) << Pick(33));
            case 4: {
                static const double kReals[] = {0.0, -0.0, 1.0, 0.1, -2.5, 1e21, 1e-7, 3.14159,
                                                1e300, 123456789.125, std::nan(""), INFINITY};
                // Pick(12) must match the number of entries in kReals. The other branch divides a
                // 32-bit number by up to 2^39 to get long fractions.
                return Json::Value(Pick(2) ? kReals[Pick(12)]
                                           : std::ldexp(static_cast<double>(m_rng()), -Pick(40)));
            }
            case 5: return Json::Value(Text(Pick(4) == 0 ? 30 : 6));
            case 6:
            case 7: {
                Json::Value a(Json::arrayValue);
                // Long runs of short scalars cross the one-line limit on either side.
                int n = Pick(4) == 0 ? 20 + Pick(10) : Pick(6);
                // Two thirds of the elements are forced to be scalars. This limits the growth of
                // the tree and leaves many arrays that are candidates for a single line.
                for (int i = 0; i < n; ++i) a.append(Pick(3) == 0 ? Make(depth - 1) : Make(0));
                return a;
            }
            default: {
                Json::Value o(Json::objectValue);
                int n = Pick(6);
                // Names can be empty or repeat; a repeated one replaces the earlier value, so the
                // object may end up with fewer than n members.
                for (int i = 0; i < n; ++i) o[Text(5)] = Make(depth - 1);
                return o;
            }
        }
    }

private:
    // Gives 0 to n-1; n must be positive.
    int Pick(int n) { return static_cast<int>(m_rng() % static_cast<unsigned>(n)); }
    std::string Text(int maxLen) {
        std::string s(Pick(maxLen + 1), ' ');
        // Codes 32 to 126, from blank to tilde, so no control characters or bytes above ASCII.
        for (char& c : s) c = static_cast<char>(' ' + Pick(95));  // includes '"' and '\\'
        return s;
    }
    std::mt19937 m_rng;
};

TEST(StyledJson, MatchesClassicWriterOnRandomDocuments) {
    DocumentMaker maker(20240601);
    for (int i = 0; i < 3000; ++i) {
        Json::Value doc = maker.Make(4);
        // Stops at the first difference; the number names the document under the fixed seed.
        ASSERT_EQ(ky::WriteStyledJson(doc), ClassicStyled(doc)) << "document " << i;
    }
}

// Empty and nested containers, member order and the one-line limit. Members come out in byte order
// of their names, whatever the input order: "", "B", "a", "aa", "z". Texts that end in a blank
// must keep it.
TEST(StyledJson, MatchesClassicWriterOnLayoutCornerCases) {
    const char* const kDocs[] = {
        "{}", "[]", "null", "0", "-1", "1.5", "\"\"", "true", "[[]]", "[{}]", "{\"a\":{}}",
        "{\"a\":[]}", "[[1]]", "[[],{}]", "[{\"a\":1},2,[3]]", "{\"a\":{\"b\":{\"c\":[1,2]}}}",
        "{\"z\":1,\"a\":2,\"B\":3,\"\":4,\"aa\":5}",
        // 24 elements: 24 * 3 < 74 but the line is long; 25 elements are multi-line by count.
        "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24]",
        "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25]",
        // One-line length 73 and 74: the first stays on one line, the second does not.
        "[\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"]",
        "[\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"]",
        "[\"a \",\"b \"]", "{\"k\":\"v \"}", "[[\"x \"],[\"y\",[]]]",
    };
    for (const char* text : kDocs) {
        Json::Value doc = Parse(text);
        EXPECT_EQ(ky::WriteStyledJson(doc), ClassicStyled(doc)) << text;
    }
}

// Spells out the layout instead of comparing two writers: names sorted although userName is set
// first, three blanks of indent, a blank on both sides of the colon, and a final newline.
TEST(StyledJson, RequestBodyLayout) {
    Json::Value body;
    body["userName"] = "Jos\xC3\xA9 \"J\"";
    body["sdkVersion"] = "109";
    body["appName"] = "PC-demo";
    EXPECT_EQ(ky::WriteStyledJson(body),
              "{\n"
              "   \"appName\" : \"PC-demo\",\n"
              "   \"sdkVersion\" : \"109\",\n"
              "   \"userName\" : \"Jos\xC3\xA9 \\\"J\\\"\"\n"
              "}\n");
}

// The request bodies skip the tree: the same bytes as the tree through our writer, whatever
// the names' order of setting, repeated names, and texts that need escaping.
TEST(StyledJson, TextObjectWritesWhatItsTreeWrites) {
    std::mt19937 rng(20261224);
    // Twelve texts serve as both names and values, so with up to seven members names repeat often
    // and Set must replace the value as the tree does. "aa" beside the secret "a" shows that names
    // are matched whole.
    const std::string kTexts[] = {"", "plain", "\"q\" \\", "\b\f\n\r\t\x01\x1F\x7F",
                                  std::string("a\0b", 3), "\xC3\xA9\xE4\xB8\xAD", "\xFF\x80\xC3",
                                  "Z", "a", "aa", "B", "\xC3\xA9"};
    // The list ends with a null pointer, since no length is passed.
    const char* const kSecrets[] = {"a", "\xC3\xA9", nullptr};
    for (int round = 0; round < 500; ++round) {
        ky::CTextObject object;
        // Typed as objects from the start: with no members a default value would be written as
        // null, not {}.
        Json::Value tree(Json::objectValue), masked(Json::objectValue);
        const int members = static_cast<int>(rng() % 8);
        for (int i = 0; i < members; ++i) {
            const std::string& name = kTexts[rng() % std::size(kTexts)];
            const std::string& value = kTexts[rng() % std::size(kTexts)];
            object.Set(name, value);
            tree[name] = value;
            // The mask replaces the value whatever it is, so even an empty secret shows as three
            // stars.
            masked[name] = name == "a" || name == "\xC3\xA9" ? "***" : value;
        }
        ASSERT_EQ(object.Styled(), ky::WriteStyledJson(tree)) << "round " << round;
        ASSERT_EQ(object.Styled(kSecrets), ky::WriteStyledJson(masked)) << "round " << round;
    }
}

// Only the quote, the backslash and codes below 0x20 are escaped, with upper-case hex digits where
// no short form exists. The slash, 0x7F and bytes from 0x80 up pass through.
TEST(StyledJson, Escaping) {
    struct Case {
        std::string in, out;
    } const kCases[] = {
        {"plain", "\"plain\""},
        {"\"", "\"\\\"\""},
        {"\\", "\"\\\\\""},
        {"/", "\"/\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\0", 1), "\"\\u0000\""},
        {"\x01\x0B\x1A\x1F", "\"\\u0001\\u000B\\u001A\\u001F\""},
        {"\x7F", "\"\x7F\""},
        {"\xC3\xA9\xE4\xB8\xAD", "\"\xC3\xA9\xE4\xB8\xAD\""},  // UTF-8 unchanged
        {"\xFF\x80\xC3", "\"\xFF\x80\xC3\""},                  // invalid UTF-8 unchanged
        {std::string("a\0b", 3), "\"a\\u0000b\""},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(ky::QuoteJsonString(c.in), c.out);
        Json::Value v;
        // The text is both name and value, so the two must be escaped alike.
        v[c.in] = c.in;
        EXPECT_EQ(ky::WriteStyledJson(v), "{\n   " + c.out + " : " + c.out + "\n}\n");
    }
}

TEST(StyledJson, EscapedLengthDecidesOneLineArrays) {
    // 30 bytes of UTF-8 count as 30 (a line of 70), where \u escapes would pass the margin.
    Json::Value a(Json::arrayValue);
    std::string e15;
    for (int i = 0; i < 15; ++i) e15 += "\xC3\xA9";
    a.append(e15);
    a.append(e15);
    // Each text is 30 bytes plus 2 quotes, so two make 64; the brackets, the comma and their
    // blanks add 6, which gives 70, below the limit of 74. Escaped, each text alone would take 90.
    EXPECT_EQ(ky::WriteStyledJson(a), "[ \"" + e15 + "\", \"" + e15 + "\" ]\n");
}

// Text after a complete value and comments are accepted; empty input, a trailing comma and
// unclosed brackets are not.
TEST(JsonAnswer, Parse) {
    struct Case {
        std::string text;
        bool ok;
    } const kCases[] = {
        {"{\"a\":1}", true},     {"  [1, 2]  ", true}, {"null", true},
        {"\"text\"", true},      {"{} trailing", true}, {"// note\n{}", true},
        {"", false},             {"   ", false},        {"{", false},
        {"[1,2,]", false},       {"<html>", false},     {"{\"a\":}", false},
        {std::string(1500, '['), false},  // beyond the reader's nesting limit: no throw
    };
    for (const auto& c : kCases) {
        // Starts as 7, so that a null afterwards proves that a failed parse cleared it.
        Json::Value root(7);
        EXPECT_EQ(ky::ParseJsonAnswer(c.text, root), c.ok) << c.text.substr(0, 40);
        if (!c.ok) {
            EXPECT_TRUE(root.isNull());
        }
    }
    // The accepted side of the nesting limit: 900 levels parse where 1500 are refused.
    std::string deep = std::string(900, '[') + std::string(900, ']');
    Json::Value root;
    EXPECT_TRUE(ky::ParseJsonAnswer(deep, root));
}

TEST(JsonAnswer, MembersReadAsText) {
    Json::Value root = Parse(R"({
        "s": "abc", "zero": "0", "num": 0, "neg": -12, "big": 18446744073709551615,
        "real": 1.5, "whole": 2.0, "t": true, "f": false, "n": null, "empty": "",
        "arr": [1], "obj": {"a": 1}, "emptyArr": [], "emptyObj": {}, "spaced": "  42abc" })");
    struct Case {
        const char* name;
        bool ok;
        const char* text;
        // What atoi makes of the member's text: "1.5" gives 1 and "true" gives 0. For big, the
        // value saturates at 2^63-1, and its low 32 bits, all ones, read as -1.
        int number;
    } const kCases[] = {
        {"s", true, "abc", 0},
        {"zero", true, "0", 0},
        {"num", true, "0", 0},
        {"neg", true, "-12", -12},
        {"big", true, "18446744073709551615", -1},  // atoi of an out-of-range text
        {"real", true, "1.5", 1},
        {"whole", true, "2.0", 2},
        {"t", true, "true", 0},
        {"f", true, "false", 0},
        {"n", true, "", 0},
        {"missing", true, "", 0},
        {"empty", true, "", 0},
        {"spaced", true, "  42abc", 42},
        {"arr", false, "", 0},
        {"obj", false, "", 0},
        {"emptyArr", false, "", 0},
        {"emptyObj", false, "", 0},
    };
    for (const auto& c : kCases) {
        // Neither start value may survive: a missing member or a wrong shape must still overwrite
        // the output, with empty text and 0.
        std::string text = "stale";
        int number = 99;
        EXPECT_EQ(ky::ReadString(root, c.name, text), c.ok) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
        EXPECT_EQ(ky::ReadInt(root, c.name, number), c.ok) << c.name;
        EXPECT_EQ(number, c.number) << c.name;

        // A new reader for each member, so that the bad shape of one case does not count against
        // the next.
        ky::CJsonReader reader(root);
        EXPECT_EQ(reader.String(c.name), c.text);
        EXPECT_EQ(reader.Usable(), c.ok) << c.name;
    }
    // The same member read as 64 bits stays at the maximum instead of wrapping.
    std::int64_t big = 0;
    EXPECT_TRUE(ky::ReadInt64(root, "big", big));
    EXPECT_EQ(big, INT64_MAX);
}

TEST(JsonAnswer, TopLevelThatIsNotAnObjectIsUnusable) {
    struct Case {
        const char* text;
        bool usable;
    } const kCases[] = {
        {"{\"errorCode\":\"0\"}", true}, {"null", true}, {"[]", false},
        {"[{\"errorCode\":0}]", false},  {"5", false},   {"\"x\"", false},
    };
    for (const auto& c : kCases) {
        Json::Value root = Parse(c.text);
        ky::CJsonReader reader(root);
        // The value is 0 in each case, also where the member really holds "0", so only Usable()
        // tells a good answer from a bad one. A null answer counts as an object without members.
        EXPECT_EQ(reader.Int("errorCode"), 0) << c.text;
        EXPECT_FALSE(reader.Has("errorCode") && !c.usable);
        EXPECT_EQ(reader.Usable(), c.usable) << c.text;
        std::string out = "stale";
        EXPECT_EQ(ky::ReadString(root, "errorCode", out), c.usable) << c.text;
        EXPECT_EQ(out, c.usable && *c.text == '{' ? "0" : "");
    }
}

TEST(JsonAnswer, ListMembers) {
    // A missing, null, empty or scalar vipList counts as an empty list and stays usable; an object
    // in its place does not. A bad element is still visited and gives an empty text, so the
    // entries after it keep their positions.
    struct Case {
        const char* text;
        std::vector<std::string> vasids;
        bool usable;
    } const kCases[] = {
        {R"({"vipList":[{"vasid":"1"},{"vasid":2},{}]})", {"1", "2", ""}, true},
        {R"({"vipList":[null,{"vasid":"3"}]})", {"", "3"}, true},
        {R"({})", {}, true},
        {R"({"vipList":null})", {}, true},
        {R"({"vipList":[]})", {}, true},
        {R"({"vipList":""})", {}, true},
        {R"({"vipList":7})", {}, true},
        {R"({"vipList":{"vasid":"1"}})", {}, false},
        {R"({"vipList":[{"vasid":"1"},5,{"vasid":"2"}]})", {"1", "", "2"}, false},
        {R"({"vipList":[{"vasid":[1]},{"vasid":"2"}]})", {"", "2"}, false},
        {R"({"vipList":[[{"vasid":"1"}]]})", {""}, false},
    };
    for (const auto& c : kCases) {
        Json::Value root = Parse(c.text);
        ky::CJsonReader reader(root);
        std::vector<std::string> seen;
        // What goes wrong in an element's reader must show in the outer one: {"vasid":[1]} fails
        // inside the callback, yet reader.Usable() turns false.
        reader.ForEach("vipList", [&](ky::CJsonReader& e) { seen.push_back(e.String("vasid")); });
        EXPECT_EQ(seen, c.vasids) << c.text;
        EXPECT_EQ(reader.Usable(), c.usable) << c.text;
    }
}

TEST(JsonAnswer, AtoiMatchesTheCLibrary) {
    const char* const kTexts[] = {
        "", "0", "42", "-42", "+7", "  \t\n\v\f\r13", "12abc", "abc", "-", "+", "- 1", "--1",
        "0x1F", "1.9", "1e5", "007", " -0", "2147483647", "2147483648", "-2147483648",
        "-2147483649", "4294967297", "9223372036854775807", "9223372036854775808",
        "-9223372036854775808", "-9223372036854775809", "99999999999999999999999",
        "-99999999999999999999999", "\xC2\xA0" "5", "18446744073709551615",
    };
    // The C standard leaves out-of-range results of atoi open, so the expected value comes from
    // the library in use, not from a table. A 64-bit glibc, for example, turns 4294967297, which
    // is 2^32+1, into 1.
    for (const char* text : kTexts) {
        EXPECT_EQ(ky::KyAtoi(text), std::atoi(text)) << '"' << text << '"';
        EXPECT_EQ(ky::KyAtoi64(text), std::atoll(text)) << '"' << text << '"';
    }
    // Stops at an embedded NUL like the C functions would.
    EXPECT_EQ(ky::KyAtoi(std::string_view("12\0" "3", 4)), 12);
}

}  // namespace
