// The component's one door to jsoncpp: include this header, never <json/json.h> itself.
//
// Writing: `WriteStyledJson` produces the bytes of the classic styled writer (three-space indent,
// " : ", members in Json::Value's order, short arrays of scalars on one line) with our escaping:
// quotation mark, backslash, \b \f \n \r \t as two-character escapes, the other bytes below 0x20
// as "\u" and four upper-case hex digits, every other byte (UTF-8 or not) unchanged.
//
// Reading: `ParseJsonAnswer` parses with the classic reader and never throws. Members are then
// read by name as text (the way Json::Value::asString turns a scalar into text) and numbers are
// converted from that text with `KyAtoi`/`KyAtoi64`. A member that is missing or null reads as ""
// or 0. An answer is "unusable" when
//   - `ParseJsonAnswer` returns false (not JSON, or nested deeper than the reader allows), or
//   - the object read is neither an object nor null (for the top level: `root.isObject()` or
//     `root.isNull()` tells), or
//   - a member read as text holds an array or an object, or
//   - a member read as a list holds an object, or one of its elements is neither an object nor
//     null.
// The free `Read*` functions report that through their bool result; `CJsonReader` collects it in
// one sticky flag so that a caller reads every field and checks `Usable()` once at the end.
//
// Everything here is reentrant; no function throws.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/json.h>
#pragma GCC diagnostic pop

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ky {

// The styled text of `value`, ending with a line break. Comments attached to values are not
// written (the component never attaches any).
std::string WriteStyledJson(const Json::Value& value);

// One JSON string literal, quotes included, escaped as described above.
std::string QuoteJsonString(std::string_view text);

// One text member of a styled object whose members are written in key order: after a comma
// unless `first`, on a line of its own that starts with `indent` (three spaces per level).
void AppendStyledTextMember(std::string& out, std::string_view indent, std::string_view name,
                            std::string_view value, bool first);

// A flat object whose every member is text, written with the bytes WriteStyledJson gives the
// same object (members in byte order of their names) without building its tree: the request
// bodies, made on the owner thread for every command.
class CTextObject {
public:
    // Sets member `name`, replacing a member of that name.
    void Set(std::string_view name, std::string value);
    // The styled text; with `masked` (a null-terminated list of names) those members' values are
    // written as "***", for the trace.
    std::string Styled(const char* const* masked = nullptr) const;

private:
    std::vector<std::pair<std::string, std::string>> m_members;
};

// Parses `text` with the classic reader (comments allowed, text after the first value ignored).
// True on success with the value in `root`; false when the text cannot be read, with `root` null.
bool ParseJsonAnswer(std::string_view text, Json::Value& root);

// C atoi/atoll on Linux: leading white space, an optional sign, decimal digits up to the first
// other byte; no digits gives 0. Out of range: KyAtoi64 saturates; KyAtoi takes the low 32 bits
// of the saturated 64-bit value, as glibc's atoi (a cast of strtol) does.
int KyAtoi(std::string_view text);
std::int64_t KyAtoi64(std::string_view text);

// The text of a scalar as Json::Value::asString gives it ("" for null). False, with `out` empty,
// for an array or an object.
bool JsonScalarText(const Json::Value& value, std::string& out);

// Member `name` of `obj` read as text / as a number. False (out = "" or 0) when the answer is
// unusable: `obj` is neither an object nor null, or the member is an array or an object.
bool ReadString(const Json::Value& obj, const char* name, std::string& out);
bool ReadInt(const Json::Value& obj, const char* name, int& out);
bool ReadInt64(const Json::Value& obj, const char* name, std::int64_t& out);

// Reads members of one object and remembers whether anything made the answer unusable.
// The reader refers to `obj`, which must outlive it.
class CJsonReader {
public:
    explicit CJsonReader(const Json::Value& obj);

    // False once the object itself or any member read so far was unusable. Sticky.
    bool Usable() const { return m_bUsable; }

    std::string String(const char* name);
    int Int(const char* name);
    std::int64_t Int64(const char* name);

    // True when the member exists and is not null.
    bool Has(const char* name) const;

    // Calls `fn(CJsonReader& element)` for each element of the list member `name`, in index
    // order. A missing, null or scalar member (servers send "" for an empty list) has no
    // elements; an object member makes the answer unusable. An unusable element (not an object
    // or null, or a bad member of it) makes this reader unusable too; the remaining elements
    // are still visited.
    template <class Fn>
    void ForEach(const char* name, Fn&& fn) {
        const Json::Value* list = ListMember(name);
        if (list == nullptr) return;
        for (Json::ArrayIndex i = 0; i < list->size(); ++i) {
            CJsonReader element((*list)[i]);
            fn(element);
            if (!element.Usable()) m_bUsable = false;
        }
    }

private:
    // The member as an array, or null when it has no elements (marking unusable if it must).
    const Json::Value* ListMember(const char* name);

    const Json::Value& m_obj;
    bool m_bUsable;
};

}  // namespace ky
