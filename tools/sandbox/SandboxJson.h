// JSON helpers of the sandbox: one strict reader (no comments, no trailing text, no duplicate
// members, bounded nesting) that never throws, a compact writer, and member checks that name
// what is wrong, for the accounts file and the control API alike.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include <json/json.h>

namespace ky::sandbox {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool IsUtf8(const std::string& text);

// False with `error` set (jsoncpp's message, one line) when `text` is not one JSON value or not
// UTF-8.
bool ParseStrictJson(const std::string& text, Json::Value& out, std::string& error);
std::string CompactJson(const Json::Value& value);

// Member checks of an object: each returns false with `error` naming the member and what it
// must be. `where` prefixes the message ("accounts[2]", "request body").
bool OnlyMembers(const Json::Value& object, std::initializer_list<const char*> allowed,
                 const std::string& where, std::string& error);
// Absent members leave `out` as it is.
bool OptString(const Json::Value& object, const char* name, const std::string& where,
               std::string& out, std::string& error);
bool OptInt(const Json::Value& object, const char* name, std::int64_t min, std::int64_t max,
            const std::string& where, std::int64_t& out, std::string& error);

}  // namespace ky::sandbox
