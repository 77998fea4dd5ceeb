// A small dynamically typed value with a bencode writer and reader. The identity record of the
// machine-wide store is one of these: a dictionary of three text entries.
//
// A value holds one of five kinds: none, a signed 64-bit integer, a byte string (text), a list
// of values, or a dictionary from byte-string keys to values ordered by key bytes. Values copy
// deeply. Not thread-safe: one value belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace ky::bencoding {

class var {
public:
    enum Kind { kind_none = 0, kind_int = 1, kind_text = 2, kind_list = 3, kind_dict = 4 };
    using list_type = std::vector<var>;
    using dict_type = std::map<std::string, var>;

    var() = default;
    var(const var&) = default;
    var(var&&) noexcept = default;
    var& operator=(const var&) = default;
    var& operator=(var&&) noexcept = default;
    virtual ~var();

    int kind() const { return static_cast<int>(m_value.index()); }

    // Each returns the storage of that kind. A value of another kind first loses its content
    // and becomes an empty value (0, "", [], {}) of the requested kind.
    std::int64_t& as_int();
    std::string& as_text();
    list_type& as_list();
    dict_type& as_dict();

    void set_int(std::int64_t n);
    void set_text(std::string text);
    // Back to kind none.
    void clear();

    // The dictionary entry for `key`, inserted as kind none when absent; a value that is not a
    // dictionary becomes an empty one first.
    var& operator[](const std::string& key);

    // Appends to the list; a value that is not a list becomes an empty one first.
    void append(var element);

private:
    friend void encode(const var& value, std::ostream& out);

    std::variant<std::monostate, std::int64_t, std::string, list_type, dict_type> m_value;
};

// Containers nested deeper than this fail to decode, so hostile input cannot exhaust the stack.
constexpr int kMaxDecodeDepth = 256;

// Writes the bencode form: nothing for none, "i<n>e", "<len>:<bytes>", "l...e", "d...e" with the
// entries in ascending key order. A none inside a list writes nothing; a dictionary entry whose
// value is none is left out, key included, so the output always reads back.
void encode(const var& value, std::ostream& out);

// Reads one value; success is `in.good()` afterwards. Formatted reads skip white space between
// tokens. On failure the stream's fail bit is set and `value` keeps what was read: kind none for
// a text cut short or a bad start, integer 0 for a bad integer, the elements read so far for a
// list or dictionary cut short. A text that claims more bytes than the stream holds fails
// without reserving that length. In a dictionary the first occurrence of a key wins.
void decode(std::istream& in, var& value);

}  // namespace ky::bencoding
