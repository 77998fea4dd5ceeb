/*
 * Pins down the bencode encoder and decoder by comparing exact text. Small helpers wrap both
 * directions in string streams and build values, so each table row can pair an input with its
 * expected output. Decoded values are mostly judged by encoding them again, which makes the
 * encoder the yardstick for the decoder. The later tests cover the nesting limit and the
 * accessors, which change a value's kind when used.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>

#include "data/KyBencode.h"

namespace {

using ky::bencoding::var;
using namespace std::string_literals;

std::string Encode(const var& v) {
    std::ostringstream out;
    ky::bencoding::encode(v, out);
    return out.str();
}

// The value matters even when ok is false: it holds whatever was decoded before the failure.
struct Decoded {
    var value;
    bool ok;
};

Decoded Decode(const std::string& text) {
    std::istringstream in(text);
    Decoded d;
    ky::bencoding::decode(in, d.value);
    // good() is also false once the end of input has been seen, so a decoder that peeked past a
    // complete value such as "0:" would count as failed here.
    d.ok = in.good();
    return d;
}

var Text(const std::string& s) {
    var v;
    v.set_text(s);
    return v;
}

var Int(std::int64_t n) {
    var v;
    v.set_int(n);
    return v;
}

TEST(Bencode, EncodesEveryKind) {
    var record;
    record["serial"] = Text("S1");
    record["mac"] = Text("00-11");
    record["hash"] = Text("");
    var list;
    list.append(Int(-3));
    list.append(var());  // none contributes nothing
    // The explicit length keeps the zero byte; a plain literal would stop at "a" and encode as
    // "1:a".
    list.append(Text(std::string("a\0b", 3)));
    list.append(var());
    var nested;
    nested["z"] = Int(0);
    nested["a"] = list;
    // The smallest 64-bit value has no positive counterpart, so an encoder that negated it before
    // printing would overflow. The 0xFF key must sort after "z", which holds only if bytes compare
    // as unsigned.
    nested["\xFF"] = Int(std::numeric_limits<std::int64_t>::min());
    nested["b"];  // a none entry is left out with its key

    struct Case {
        var value;
        std::string text;
    } const kCases[] = {
        {var(), ""},
        {Int(0), "i0e"},
        {Int(-3), "i-3e"},
        {Int(std::numeric_limits<std::int64_t>::max()), "i9223372036854775807e"},
        {Text(""), "0:"},
        {Text("spam"), "4:spam"},
        {record, "d4:hash0:3:mac5:00-116:serial2:S1e"},
        {list, "li-3e3:a\0be"s},
        {nested, "d1:ali-3e3:a\0be1:zi0e1:\xFFi-9223372036854775808ee"s},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(Encode(c.value), c.text);
        // None encodes to empty text, which the decoder rejects, so there is no round trip to
        // check.
        if (c.value.kind() == var::kind_none) continue;
        Decoded back = Decode(c.text);
        EXPECT_TRUE(back.ok) << c.text;
        EXPECT_EQ(Encode(back.value), c.text);
    }
    // Numbers stay plain digits whatever the stream's locale groups.
    std::ostringstream grouped;
    struct Thousands : std::numpunct<char> {
        char do_thousands_sep() const override { return ','; }
        // The character's value, three, is the group size, so an encoder that followed the locale
        // would write i1,234,567e.
        std::string do_grouping() const override { return "\3"; }
    };
    // The locale takes ownership of the facet and deletes it, so it must come from new.
    grouped.imbue(std::locale(grouped.getloc(), new Thousands));
    ky::bencoding::encode(Int(1234567), grouped);
    EXPECT_EQ(grouped.str(), "i1234567e");
}

TEST(Bencode, Decodes) {
    struct Case {
        std::string text;
        bool ok;
        int kind;
        std::string reencoded;  // what the value holds afterwards
    } const kCases[] = {
        {"0:", true, var::kind_text, "0:"},
        {"i-3e", true, var::kind_int, "i-3e"},
        {"i 42 e", true, var::kind_int, "i42e"},
        {"3:a b", true, var::kind_text, "3:a b"},
        {" 3 :abc", true, var::kind_text, "3:abc"},
        {"le", true, var::kind_list, "le"},
        {"l i1e 1:x e", true, var::kind_list, "li1e1:xe"},
        {"d1:bi2e1:ai1ee", true, var::kind_dict, "d1:ai1e1:bi2ee"},  // keys out of order
        {"d1:a1:x1:a1:ye", true, var::kind_dict, "d1:a1:xe"},          // first key wins
        {"ll1:xee", true, var::kind_list, "ll1:xee"},
        {"i5eTRAILING", true, var::kind_int, "i5e"},
        // Failures keep what was read before them.
        {"", false, var::kind_none, ""},
        {"x", false, var::kind_none, ""},
        {"5:abc", false, var::kind_none, ""},
        {"3abc", false, var::kind_none, ""},
        {"99999999999:x", false, var::kind_none, ""},
        {"2147483647:x", false, var::kind_none, ""},
        {"i", false, var::kind_int, "i0e"},
        {"i12", false, var::kind_int, "i0e"},
        {"i12x", false, var::kind_int, "i0e"},
        {"iabce", false, var::kind_int, "i0e"},
        {"i99999999999999999999e", false, var::kind_int, "i0e"},
        {"li1ei2e", false, var::kind_list, "li1ei2ee"},
        {"li1e5:ab", false, var::kind_list, "li1ee"},
        {"li1elxe", false, var::kind_list, "li1ee"},
        {"d1:ai1e1:b", false, var::kind_dict, "d1:ai1ee"},
        {"d1:ai1ei2ei3ee", false, var::kind_dict, "d1:ai1ee"},  // a key must be text
        {"d1:ai1e-1:xe", false, var::kind_dict, "d1:ai1ee"},    // negative key length
        {"d1ai1ee", false, var::kind_dict, "de"},
        {"d", false, var::kind_dict, "de"},
    };
    // A container keeps its finished elements and drops the one that failed: "li1e5:ab" leaves
    // li1ee. An integer takes its kind before its digits are accepted, so "i12" leaves 0, while a
    // text cut short leaves none.
    for (const auto& c : kCases) {
        Decoded d = Decode(c.text);
        EXPECT_EQ(d.ok, c.ok) << c.text;
        EXPECT_EQ(d.value.kind(), c.kind) << c.text;
        EXPECT_EQ(Encode(d.value), c.reencoded) << c.text;
    }
}

TEST(Bencode, NestingDepthIsBounded) {
    // A depth of 2 gives "llee".
    auto nested = [](int depth) { return std::string(depth, 'l') + std::string(depth, 'e'); };
    const int limit = ky::bencoding::kMaxDecodeDepth;
    EXPECT_TRUE(Decode(nested(limit)).ok);
    EXPECT_FALSE(Decode(nested(limit + 1)).ok);
    EXPECT_FALSE(Decode(std::string(1000000, 'l')).ok);  // would exhaust the stack unbounded
    std::string dicts;
    // Each piece opens a dictionary whose key "k" has the next dictionary as its value. The text
    // is completed below with an innermost "0:" and every closing "e", so only its depth can make
    // it fail.
    for (int i = 0; i < limit + 1; ++i) dicts += "d1:k";
    EXPECT_FALSE(Decode(dicts + "0:" + std::string(limit + 1, 'e')).ok);
}

TEST(Bencode, KindAccessorsReplaceOtherKinds) {
    var v;
    EXPECT_EQ(v.kind(), var::kind_none);
    v.set_int(7);
    EXPECT_EQ(v.as_text(), "");  // another kind: content discarded
    EXPECT_EQ(v.kind(), var::kind_text);
    v.as_text() = "kept";
    EXPECT_EQ(v.as_text(), "kept");
    // Appending to a text discards "kept" and starts a new list, hence the size of 1.
    v.append(Int(1));
    EXPECT_EQ(v.kind(), var::kind_list);
    EXPECT_EQ(v.as_list().size(), 1u);
    EXPECT_EQ(v.as_int(), 0);

    var rec;
    EXPECT_EQ(rec["missing"].as_text(), "");  // reading leaves an empty text entry behind
    EXPECT_EQ(Encode(rec), "d7:missing0:e");

    var copy = rec;  // deep copy
    // Writes through the returned reference; if the copy shared its entries, rec would change too.
    copy["missing"].as_text() = "changed";
    EXPECT_EQ(rec["missing"].as_text(), "");
}

}  // namespace
