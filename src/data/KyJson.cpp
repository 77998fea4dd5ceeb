/*
 * Writes JSON in a fixed styled layout and reads parsed answers leniently by member name. The tree
 * writer and the flat CTextObject path share one quoting routine, so both give the same bytes for
 * the same text members. On the reading side numbers go through text: a member is found, turned
 * into text as a scalar and then converted, so 12, "12" and "12abc" read alike. Failures travel up
 * as a false result, which CJsonReader gathers in its sticky flag.
 */
#include "data/KyJson.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace ky {

namespace {

constexpr std::size_t kRightMargin = 74;  // the classic writer's limit for a one-line array
constexpr std::size_t kIndentSize = 3;

// Declared early because StyledWriter calls it; the definition further down belongs to the same
// unnamed namespace.
void AppendQuoted(std::string& out, std::string_view text);

template <class Int>
void AppendInteger(std::string& out, Int value) {
    // The longest 64-bit values take 20 characters, so to_chars cannot run out of room and its
    // error code needs no check.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

std::string RealText(double d) {
    // The classic writer's spellings of the values JSON has no literal for.
    if (std::isnan(d)) return "null";
    if (std::isinf(d)) return d < 0 ? "-1e+9999" : "1e+9999";
    // "%.17g" in the C locale, whatever the process locale is.
    char buf[64];
    // At most 24 characters result (sign, 17 digits, point, exponent). 17 digits are enough to
    // read the same double back: 0.1 gives 0.10000000000000001. 1e20 gives 1e+20, which already
    // shows that it is a real.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 17);
    std::string text(buf, res.ptr);
    // Keep a real recognisable as one: 1.0 is written "1.0", not "1".
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Reproduces the classic styled writer's layout step by step (its indentation rule looks at the
// last byte written, so the order of appends matters).
class StyledWriter {
public:
    std::string Write(const Json::Value& root) {
        m_doc.clear();
        m_indent.clear();
        m_addChildValues = false;
        WriteValue(root);
        m_doc += '\n';
        return std::move(m_doc);
    }

private:
    // Where the next scalar goes: the document, or a new element text while an array's
    // elements are measured.
    std::string& Out() {
        // While elements are measured, each call starts a new text, so WriteValue must call this
        // exactly once per element to keep m_childValues in step with the array index.
        if (!m_addChildValues) return m_doc;
        m_childValues.emplace_back();
        return m_childValues.back();
    }
    void PushValue(std::string_view text) { Out() += text; }

    void WriteIndent() {
        if (!m_doc.empty()) {
            char last = m_doc.back();
            // A trailing space is either fresh indentation or the end of the " : " after a name.
            // Returning here keeps an opening brace or bracket on the line of its name.
            if (last == ' ') return;  // already indented
            if (last != '\n') m_doc += '\n';
        }
        m_doc += m_indent;
    }

    void WriteWithIndent(std::string_view text) {
        WriteIndent();
        m_doc += text;
    }

    void Indent() { m_indent.append(kIndentSize, ' '); }
    // Needs a matching earlier Indent; without one the subtraction would wrap.
    void Unindent() { m_indent.resize(m_indent.size() - kIndentSize); }

    void WriteValue(const Json::Value& value) {
        switch (value.type()) {
            case Json::nullValue:
                PushValue("null");
                break;
            case Json::intValue:
                AppendInteger(Out(), value.asLargestInt());
                break;
            case Json::uintValue:
                AppendInteger(Out(), value.asLargestUInt());
                break;
            case Json::realValue:
                PushValue(RealText(value.asDouble()));
                break;
            case Json::stringValue: {
                const char* begin = nullptr;
                const char* end = nullptr;
                // Taken before getString is tried, so that an element being measured gets its
                // entry even if no text follows.
                std::string& out = Out();
                if (value.getString(&begin, &end))
                    AppendQuoted(out, std::string_view(begin, end - begin));
                break;
            }
            case Json::booleanValue:
                PushValue(value.asBool() ? "true" : "false");
                break;
            case Json::arrayValue:
                WriteArrayValue(value);
                break;
            case Json::objectValue:
                WriteObjectValue(value);
                break;
        }
    }

    void WriteObjectValue(const Json::Value& value) {
        if (value.empty()) {
            PushValue("{}");
            return;
        }
        WriteWithIndent("{");
        Indent();
        for (auto it = value.begin(); it != value.end();) {
            WriteIndent();
            const char* nameEnd = nullptr;
            const char* name = it.memberName(&nameEnd);
            // Names go straight to m_doc, not through Out(): a non-empty object is never written
            // while elements are being measured.
            AppendQuoted(m_doc, name ? std::string_view(name, nameEnd - name) : std::string_view());
            m_doc += " : ";
            WriteValue(*it);
            // The iterator moves on before the comma is written, so the last member gets none.
            if (++it == value.end()) break;
            m_doc += ',';
        }
        Unindent();
        WriteWithIndent("}");
    }

    void WriteArrayValue(const Json::Value& value) {
        const Json::ArrayIndex size = value.size();
        if (size == 0) {
            PushValue("[]");
            return;
        }
        if (IsMultilineArray(value)) {
            WriteWithIndent("[");
            Indent();
            // The element texts are ready when the array was multi-line only for its length.
            const bool hasChildValues = !m_childValues.empty();
            // hasChildValues was read before this loop because a nested array written inside it
            // clears and may refill m_childValues.
            for (Json::ArrayIndex i = 0;;) {
                if (hasChildValues) {
                    WriteWithIndent(m_childValues[i]);
                } else {
                    WriteIndent();
                    WriteValue(value[i]);
                }
                if (++i == size) break;
                m_doc += ',';
            }
            Unindent();
            WriteWithIndent("]");
        } else {
            // No WriteIndent here: a one-line array continues after the name or the indentation
            // already written.
            m_doc += "[ ";
            for (Json::ArrayIndex i = 0; i < size; ++i) {
                if (i > 0) m_doc += ", ";
                m_doc += m_childValues[i];
            }
            m_doc += " ]";
        }
    }

    // One line when every element is a scalar or an empty container and "[ a, b ]" stays
    // below the right margin. Leaves the element texts in m_childValues when it measured them.
    bool IsMultilineArray(const Json::Value& value) {
        const Json::ArrayIndex size = value.size();
        // 25 elements or more are multi-line at once (25 * 3 = 75). Even one-character texts would
        // need 4 + 48 + 25 = 77 columns, so measuring them would be wasted work.
        bool multiLine = std::size_t{size} * 3 >= kRightMargin;
        // Cleared even when nothing gets measured, or the caller would take the texts of an
        // earlier array for this one's.
        m_childValues.clear();
        for (Json::ArrayIndex i = 0; i < size && !multiLine; ++i) {
            const Json::Value& child = value[i];
            multiLine = (child.isArray() || child.isObject()) && !child.empty();
        }
        if (!multiLine) {
            m_childValues.reserve(size);
            m_addChildValues = true;
            // Three one-digit numbers give 4 + 4 + 3 = 11, the length of "[ 1, 2, 3 ]"; 24 of them
            // give 4 + 46 + 24 = 74 and go multi-line. The size is at least 1 here, because
            // WriteArrayValue has already dealt with an empty array.
            std::size_t lineLength = 4 + (std::size_t{size} - 1) * 2;  // "[ " + ", " * n + " ]"
            for (Json::ArrayIndex i = 0; i < size; ++i) {
                // Each child is a scalar or an empty container by now, so this call cannot start
                // another measurement and disturb the shared texts.
                WriteValue(value[i]);
                lineLength += m_childValues[i].size();
            }
            // Reset before anything else is written, or later text would land in m_childValues
            // instead of the document.
            m_addChildValues = false;
            multiLine = lineLength >= kRightMargin;
        }
        return multiLine;
    }

    std::string m_doc;
    std::string m_indent;
    std::vector<std::string> m_childValues;
    bool m_addChildValues = false;
};

// Null counts as an object without members, so its members read as empty rather than unusable.
bool IsReadableObject(const Json::Value& obj) { return obj.isObject() || obj.isNull(); }

// The member, or null when missing; `obj` must be an object or null.
const Json::Value* FindMember(const Json::Value& obj, const char* name) {
    if (!obj.isObject()) return nullptr;
    return obj.find(name, name + std::strlen(name));
}

}  // namespace

namespace {

// Appends runs of bytes that need no escape whole.
void AppendQuoted(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    out += '"';
    // Start of the bytes not yet copied. For a"b the quotation mark flushes "a" and moves run to
    // 2, and the append after the loop adds "b".
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Compared as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative
        // and be taken for control characters.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Just bytes below 0x20 get here, so the upper two digits are zero: 0x1F is
                // written as 001F.
                out += "\\u00";
                out += kHex[byte >> 4];
                out += kHex[byte & 0xF];
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

}  // namespace

void AppendStyledTextMember(std::string& out, std::string_view indent, std::string_view name,
                            std::string_view value, bool first) {
    if (!first) out += ',';
    out += '\n';
    out += indent;
    AppendQuoted(out, name);
    out += " : ";
    AppendQuoted(out, value);
}

void CTextObject::Set(std::string_view name, std::string value) {
    // The search keeps names unique, which Styled relies on: it would write two equal names as two
    // members.
    for (auto& member : m_members)
        if (member.first == name) {
            member.second = std::move(value);
            return;
        }
    m_members.emplace_back(std::string(name), std::move(value));
}

std::string CTextObject::Styled(const char* const* masked) const {
    // The same bytes WriteStyledJson gives for an empty object.
    if (m_members.empty()) return "{}\n";
    // Json::Value orders members by their bytes (unsigned), as string_view compares.
    std::vector<const std::pair<std::string, std::string>*> order;
    order.reserve(m_members.size());
    // 4 bytes for the braces and their line breaks; each member adds 12 for three spaces, four
    // quotation marks, " : ", a comma and a line break. Escapes can exceed the estimate, which
    // costs no more than a reallocation.
    std::size_t size = 4;
    for (const auto& member : m_members) {
        order.push_back(&member);
        size += member.first.size() + member.second.size() + 12;
    }
    // Pointers are sorted instead of the members, so the function stays const and copies no text.
    std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->first) < std::string_view(b->first);
    });
    std::string out;
    out.reserve(size);
    out += '{';
    for (std::size_t i = 0; i < order.size(); ++i) {
        bool secret = false;
        // Names must match whole and in case. A null list ends the loop at once.
        for (const char* const* name = masked; name && *name && !secret; ++name)
            secret = order[i]->first == *name;
        AppendStyledTextMember(
            out, "   ", order[i]->first,
            secret ? std::string_view("***") : std::string_view(order[i]->second), i == 0);
    }
    out += "\n}\n";
    return out;
}

std::string QuoteJsonString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    AppendQuoted(out, text);
    return out;
}

std::string WriteStyledJson(const Json::Value& value) {
    try {
        return StyledWriter().Write(value);
    } catch (...) {
        // Only allocation can fail here; the caller gets no document rather than an exception.
        return std::string();
    }
}

bool ParseJsonAnswer(std::string_view text, Json::Value& root) {
    try {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        Json::Reader reader;
#pragma GCC diagnostic pop
        // A default string_view has a null data pointer; the literal gives the reader a real
        // address for empty text.
        const char* begin = text.empty() ? "" : text.data();
        // The false argument tells the reader not to collect comments into the values.
        if (reader.parse(begin, begin + text.size(), root, false)) return true;
    } catch (...) {
        // The reader throws past its nesting limit.
    }
    // A failed parse can leave a partly filled value behind, which callers must not see.
    root = Json::Value();
    return false;
}

std::int64_t KyAtoi64(std::string_view text) {
    std::size_t i = 0;
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    // Steps over one sign at most. In "--5" the second sign stops the digit loop at once, and the
    // result is 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulate towards the sign so the most negative value needs no special case.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        int digit = text[i] - '0';
        if (negative) {
            // With value at -922337203685477580, digit 8 passes and gives exactly kMin, while
            // digit 9 moves the limit to -922337203685477579 and saturates. Testing before
            // multiplying avoids signed overflow, which is undefined.
            if (value < (kMin + digit) / 10) return kMin;
            value = value * 10 - digit;
        } else {
            // With value at 922337203685477580, digit 7 passes and gives exactly kMax, while digit
            // 8 lowers the limit to 922337203685477579 and saturates.
            if (value > (kMax - digit) / 10) return kMax;
            value = value * 10 + digit;
        }
    }
    return value;
}

// "3000000000" gives -1294967296, and a text beyond the positive 64-bit range gives -1.
int KyAtoi(std::string_view text) { return static_cast<int>(KyAtoi64(text)); }

bool JsonScalarText(const Json::Value& value, std::string& out) {
    out.clear();
    if (value.isArray() || value.isObject()) return false;
    try {
        out = value.asString();
        return true;
    } catch (...) {
        out.clear();
        return false;
    }
}

bool ReadString(const Json::Value& obj, const char* name, std::string& out) {
    out.clear();
    if (!IsReadableObject(obj)) return false;
    const Json::Value* member = FindMember(obj, name);
    if (member == nullptr) return true;
    return JsonScalarText(*member, out);
}

bool ReadInt64(const Json::Value& obj, const char* name, std::int64_t& out) {
    std::string text;
    bool ok = ReadString(obj, name, text);
    // No branch for failure: ReadString leaves the text empty then, and empty text converts to 0.
    out = KyAtoi64(text);
    return ok;
}

bool ReadInt(const Json::Value& obj, const char* name, int& out) {
    std::string text;
    bool ok = ReadString(obj, name, text);
    out = KyAtoi(text);
    return ok;
}

CJsonReader::CJsonReader(const Json::Value& obj) : m_obj(obj), m_bUsable(IsReadableObject(obj)) {}

std::string CJsonReader::String(const char* name) {
    std::string out;
    // The flag is lowered and never raised again, so one bad member outlasts later good reads.
    if (!ReadString(m_obj, name, out)) m_bUsable = false;
    return out;
}

// Goes through String, so a member of the wrong type lowers the flag and reads as 0.
int CJsonReader::Int(const char* name) { return KyAtoi(String(name)); }

std::int64_t CJsonReader::Int64(const char* name) { return KyAtoi64(String(name)); }

bool CJsonReader::Has(const char* name) const {
    const Json::Value* member = FindMember(m_obj, name);
    return member != nullptr && !member->isNull();
}

const Json::Value* CJsonReader::ListMember(const char* name) {
    // Tests the object and not m_bUsable: a bad member read earlier must not hide a list that can
    // still be read.
    if (!IsReadableObject(m_obj)) {
        m_bUsable = false;
        return nullptr;
    }
    const Json::Value* member = FindMember(m_obj, name);
    if (member == nullptr || member->isNull()) return nullptr;
    if (member->isObject()) {
        m_bUsable = false;
        return nullptr;
    }
    return member->isArray() ? member : nullptr;
}

}  // namespace ky
