// Our styled writer against the classic one: on every document whose texts (values and member
// names) are printable ASCII, where both writers must agree, the bytes must be identical.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "data/KyJson.h"

namespace {

bool PrintableAscii(const std::string& s) {
    for (char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

bool Comparable(const Json::Value& v) {
    if (v.isString()) return PrintableAscii(v.asString());
    if (v.isArray()) {
        for (const Json::Value& e : v)
            if (!Comparable(e)) return false;
    }
    if (v.isObject()) {
        for (auto it = v.begin(); it != v.end(); ++it)
            if (!PrintableAscii(it.name()) || !Comparable(*it)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json::Value root;
    if (!ky::ParseJsonAnswer(std::string(reinterpret_cast<const char*>(data), size), root))
        return 0;
    std::string ours = ky::WriteStyledJson(root);
    if (ours.empty() || ours.back() != '\n') std::abort();
    if (!Comparable(root)) return 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter classic;
#pragma GCC diagnostic pop
    if (ours != classic.write(root)) std::abort();
    return 0;
}
