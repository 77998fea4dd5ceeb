// One answer of the account service, read member by member the way every command reads it:
// a member's value as text (numbers and flags as their text, missing or null as ""), then
// atoi/_atoi64 for numbers. Reading never throws; a member holding an array or an object where
// text is read makes the read fail, and so does a top-level value that is neither an object
// nor null (callers treat both like a body that is not JSON).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "account/KyUserRecords.h"
#include "data/KyJson.h"

namespace ky {

class CKyUserAnswer {
public:
    CKyUserAnswer() = default;

    // False when the text is not JSON (or too deeply nested to read) or its top-level value is
    // neither an object nor null.
    bool Parse(const std::string& text);

    // Each returns false (and leaves `out` alone) only when the member cannot be read as text.
    bool Text(const char* name, std::string& out) const;
    bool Int(const char* name, int& out) const;
    bool Int64(const char* name, std::int64_t& out) const;
    bool UInt64(const char* name, std::uint64_t& out) const;

    // Calls `fn` for each element of the array member `name` in index order (none when missing
    // or null). False when the member is not an array, an element is neither an object nor
    // null, or `fn` returns false.
    bool ForEach(const char* name, const std::function<bool(const CKyUserAnswer&)>& fn) const;

    // errorCode, errorDesc, errorDescUrl, errorIsRetry.
    bool ReadErrorRecord(ErrorRecord& record) const;

    // `text` for the trace with the values of the named top-level members masked. Text that
    // cannot be read is not written at all (it could hold anything).
    static std::string Masked(const std::string& text, const char* const* secretNames);

private:
    Json::Value m_value;  // an object or null
};

}  // namespace ky
