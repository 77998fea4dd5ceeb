#include "SandboxJson.h"

#include <memory>

namespace ky::sandbox {

bool IsUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned c = *p++;
        if (c < 0x80) continue;
        int more = 0;
        unsigned cp = 0, min = 0;
        if ((c & 0xE0) == 0xC0) more = 1, cp = c & 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0) more = 2, cp = c & 0x0F, min = 0x800;
        else if ((c & 0xF8) == 0xF0) more = 3, cp = c & 0x07, min = 0x10000;
        else return false;
        if (end - p < more) return false;
        for (int i = 0; i < more; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (*p & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    }
    return true;
}

bool ParseStrictJson(const std::string& text, Json::Value& out, std::string& error) {
    if (!IsUtf8(text)) {
        error = "not valid JSON (the text is not UTF-8)";
        return false;
    }
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["stackLimit"] = 100;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    bool ok = false;
    try {
        ok = reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    } catch (const std::exception& e) {
        errors = e.what();
    }
    if (ok) return true;
    // jsoncpp's message spans lines ("* Line 1, Column 5\n  Missing ...").
    std::string line;
    for (char c : errors) line += c == '\n' ? ' ' : c;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
    if (line.rfind("* ", 0) == 0) line.erase(0, 2);
    error = "not valid JSON (" + (line.empty() ? std::string("empty") : line) + ")";
    return false;
}

std::string CompactJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

bool OnlyMembers(const Json::Value& object, std::initializer_list<const char*> allowed,
                 const std::string& where, std::string& error) {
    if (!object.isObject()) {
        error = where + ": must be a JSON object";
        return false;
    }
    for (const std::string& name : object.getMemberNames()) {
        bool known = false;
        for (const char* a : allowed) known = known || name == a;
        if (known) continue;
        std::string list;
        for (const char* a : allowed) list += std::string(list.empty() ? "" : ", ") + a;
        error = where + ": unknown member \"" + name + "\" (known: " + list + ")";
        return false;
    }
    return true;
}

bool OptString(const Json::Value& object, const char* name, const std::string& where,
               std::string& out, std::string& error) {
    // Absence counts as success, so a caller presets `out` with its default and tests isMember
    // itself when the member is required.
    if (!object.isMember(name)) return true;
    const Json::Value& v = object[name];
    if (!v.isString()) {
        error = where + ": member \"" + name + "\" must be a string";
        return false;
    }
    out = v.asString();
    return true;
}

bool OptInt(const Json::Value& object, const char* name, std::int64_t min, std::int64_t max,
            const std::string& where, std::int64_t& out, std::string& error) {
    if (!object.isMember(name)) return true;
    const Json::Value& v = object[name];
    const std::string range = " from " + std::to_string(min) + " to " + std::to_string(max);
    // A number such as 5.0 counts as whole here, while 5.5 does not.
    if (!v.isIntegral() || v.isBool()) {
        error = where + ": member \"" + name + "\" must be a whole number" + range +
                (v.isString() ? ", not a string" : "");
        return false;
    }
    // Values above the signed 64-bit maximum, such as 9223372036854775808, cannot go through
    // asInt64, so they are compared as unsigned. That cast needs a `max` that is not negative.
    if ((v.isInt64() && (v.asInt64() < min || v.asInt64() > max)) ||
        (!v.isInt64() && static_cast<std::uint64_t>(max) < v.asUInt64())) {
        error = where + ": member \"" + name + "\" is out of range (" + range.substr(1) + ")";
        return false;
    }
    out = v.asInt64();
    return true;
}

}  // namespace ky::sandbox
