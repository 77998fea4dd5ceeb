/*
 * Holds a bencoded value that can be empty, an integer, a text, a list or a dictionary, and
 * converts it to and from a stream. Both directions recurse through nested containers. Decoding
 * reports errors solely through the stream's fail bit, which each level checks after a nested
 * value before storing it. After a failure the target may hold the part that was read, so callers
 * must test the stream and not the value.
 */
#include "data/KyBencode.h"

#include <algorithm>
#include <charconv>
#include <istream>
#include <ostream>

namespace ky::bencoding {

var::~var() = default;

std::int64_t& var::as_int() {
    // Asking for another kind replaces the content with an empty value of that kind, so the old
    // content is lost. The other as_ accessors work the same way, which lets a fresh value become
    // a list or dictionary on first use.
    if (!std::holds_alternative<std::int64_t>(m_value)) m_value.emplace<std::int64_t>(0);
    return std::get<std::int64_t>(m_value);
}

std::string& var::as_text() {
    if (!std::holds_alternative<std::string>(m_value)) m_value.emplace<std::string>();
    return std::get<std::string>(m_value);
}

var::list_type& var::as_list() {
    if (!std::holds_alternative<list_type>(m_value)) m_value.emplace<list_type>();
    return std::get<list_type>(m_value);
}

var::dict_type& var::as_dict() {
    if (!std::holds_alternative<dict_type>(m_value)) m_value.emplace<dict_type>();
    return std::get<dict_type>(m_value);
}

void var::set_int(std::int64_t n) { m_value.emplace<std::int64_t>(n); }

void var::set_text(std::string text) { m_value.emplace<std::string>(std::move(text)); }

void var::clear() { m_value.emplace<std::monostate>(); }

// Even a lookup makes this value a dictionary, discarding what another kind held.
var& var::operator[](const std::string& key) { return as_dict()[key]; }

void var::append(var element) { as_list().push_back(std::move(element)); }

namespace {

// Decimal text written byte by byte: the stream's locale must not group digits.
void WriteNumber(std::ostream& out, std::int64_t n) {
    // The longest 64-bit number, the lowest negative one, takes 20 characters, so to_chars can't
    // run out of room.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.write(buf, res.ptr - buf);
}

void WriteText(std::ostream& out, const std::string& text) {
    WriteNumber(out, static_cast<std::int64_t>(text.size()));
    out.put(':');
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void Fail(std::istream& in) { in.setstate(std::ios::failbit); }

// The next non-blank character, left in the stream. False, with the stream failed, at its end.
bool PeekNonBlank(std::istream& in, char& c) {
    in >> std::ws;
    int ch = in.peek();
    if (ch == std::istream::traits_type::eof()) {
        Fail(in);
        return false;
    }
    c = static_cast<char>(ch);
    return true;
}

// "<len>:<bytes>". The bytes arrive in bounded chunks, so a length the stream cannot back up
// costs no more memory than the bytes actually there.
bool ReadText(std::istream& in, std::string& text) {
    int length = 0;
    char colon = 0;
    if (!(in >> length)) return false;
    // A value gets here only on a digit, but a dictionary key is read whatever its first character
    // is, so a minus sign can occur.
    if (length < 0) {
        Fail(in);
        return false;
    }
    if (!(in >> colon)) return false;
    if (colon != ':') {
        Fail(in);
        return false;
    }
    // A length of 100000 is read as 65536 and then 34464 bytes; if the stream ends during the
    // first chunk, the second is never allocated.
    constexpr std::size_t kChunk = 64 * 1024;
    const auto total = static_cast<std::size_t>(length);
    text.clear();
    while (text.size() < total) {
        std::size_t have = text.size();
        std::size_t chunk = std::min(kChunk, total - have);
        text.resize(have + chunk);
        in.read(text.data() + have, static_cast<std::streamsize>(chunk));
        if (static_cast<std::size_t>(in.gcount()) != chunk) return false;  // read set fail
    }
    return true;
}

void DecodeValue(std::istream& in, var& value, int depth) {
    value.clear();
    if (!in.good()) return;
    char c = 0;
    if (!PeekNonBlank(in, c)) return;
    // The digit stays in the stream because it belongs to the length that ReadText parses. The
    // letters i, l and d only mark the kind and are consumed below.
    if (c >= '0' && c <= '9') {
        std::string text;
        if (ReadText(in, text)) value.set_text(std::move(text));
        return;
    }
    in.get();
    switch (c) {
        case 'i': {
            // Fixes the kind first, so a malformed integer leaves 0 rather than an empty value.
            value.set_int(0);
            std::int64_t n = 0;
            char e = 0;
            if (!(in >> n) || !(in >> e)) return;
            if (e != 'e') {
                Fail(in);
                return;
            }
            value.set_int(n);
            return;
        }
        case 'l': {
            // depth is the number of containers around this one, so at most kMaxDecodeDepth of
            // them can nest. The limit bounds the recursion, which input made of opening letters
            // alone could otherwise drive until the stack ran out.
            if (depth >= kMaxDecodeDepth) return Fail(in);
            var::list_type& list = value.as_list();
            for (;;) {
                if (!PeekNonBlank(in, c)) return;
                if (c == 'e') {
                    in.get();
                    return;
                }
                // Decoded into a local first, so a broken element is never added while those
                // before it remain in the list.
                var element;
                DecodeValue(in, element, depth + 1);
                if (in.fail()) return;
                list.push_back(std::move(element));
            }
        }
        case 'd': {
            if (depth >= kMaxDecodeDepth) return Fail(in);
            var::dict_type& dict = value.as_dict();
            for (;;) {
                if (!PeekNonBlank(in, c)) return;
                if (c == 'e') {
                    in.get();
                    return;
                }
                std::string key;
                // Keys are bare texts without a kind letter: "d3:cowi7ee" reads the key "cow",
                // then the integer 7, then the closing e.
                if (!ReadText(in, key)) return;
                var entry;
                DecodeValue(in, entry, depth + 1);
                if (in.fail()) return;
                dict.emplace(std::move(key), std::move(entry));  // the first occurrence wins
            }
        }
        default:
            Fail(in);
    }
}

}  // namespace

void encode(const var& value, std::ostream& out) {
    struct Writer {
        std::ostream& out;
        // An empty value writes no bytes at all, which is why the dictionary case has to drop the
        // key as well.
        void operator()(std::monostate) const {}
        void operator()(std::int64_t n) const {
            out.put('i');
            WriteNumber(out, n);
            out.put('e');
        }
        void operator()(const std::string& text) const { WriteText(out, text); }
        void operator()(const var::list_type& list) const {
            out.put('l');
            for (const var& element : list) encode(element, out);
            out.put('e');
        }
        void operator()(const var::dict_type& dict) const {
            out.put('d');
            for (const auto& [key, entry] : dict) {
                // A key without a value would shift every later key into a value's place.
                if (entry.kind() == var::kind_none) continue;
                WriteText(out, key);
                encode(entry, out);
            }
            out.put('e');
        }
    };
    // The visit picks the overload for the kind held; list and dictionary call encode again for
    // their contents.
    std::visit(Writer{out}, value.m_value);
}

void decode(std::istream& in, var& value) { DecodeValue(in, value, 0); }

}  // namespace ky::bencoding
