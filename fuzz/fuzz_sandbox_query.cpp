// The query of a request to the sandbox's service hosts (Request::Query, percent-decoded;
// RawQueryValue, as sent) and the picture handler that reads it ("/image?t=TYPE").
//
// Input: the first byte picks what the rest is. Bit 0 clear: a request target as sent. Bit 0
// set: NAME=VALUE lines, each name and value percent-encoded here into the target's query.
// Bit 1 set: the target also goes to the picture host (a sandbox with the picture service).
//
// Invariants: no target crashes either reader; of an encoded query each reader gives, for
// every name, the value of its first occurrence (decoded, or as encoded); the picture host
// answers 200 with a JPEG and a "verifykey" cookie when "t" has a value, else 400.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "Sandbox.h"
#include "SandboxCaptcha.h"
#include "SandboxChannel.h"

namespace {

std::string Encode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ky::sandbox;
    if (size == 0) return 0;
    const unsigned char pick = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    Request req;
    std::map<std::string, std::string> first;  // decoded name -> decoded value
    if (pick & 1) {
        req.target = "/image?";
        std::size_t start = 0;
        while (start < rest.size()) {
            std::size_t end = rest.find('\n', start);
            if (end == std::string_view::npos) end = rest.size();
            const std::string line(rest.substr(start, end - start));
            start = end + 1;
            const std::size_t eq = line.find('=');
            const std::string name = line.substr(0, eq);
            const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
            if (req.target.back() != '?') req.target += '&';
            req.target += Encode(name) + "=" + Encode(value);
            first.emplace(name, value);
        }
    } else {
        req.target = std::string(rest);
    }
    req.path = req.target.substr(0, req.target.find('?'));

    for (const auto& [name, value] : first) {
        if (req.Query(name) != value) __builtin_trap();
        if (RawQueryValue(req.target, Encode(name)) != Encode(value)) __builtin_trap();
    }
    const std::string type = req.Query("t");
    (void)RawQueryValue(req.target, "t");

    if (pick & 2) {
        Sandbox sb(SandboxOptions{});
        RegisterCaptcha(sb);
        const Reply r = sb.ServeForTesting(Host::kPicture, "GET", "/image" +
                                               req.target.substr(req.path.size()), "");
        if (type.empty()) {
            if (r.status != 400) __builtin_trap();
        } else {
            bool cookie = false;
            for (const auto& [k, v] : r.headers) cookie = cookie || (k == "Set-Cookie" && v.rfind("verifykey=", 0) == 0);
            if (r.status != 200 || r.contentType != "image/jpeg" || r.body.rfind("\xff\xd8", 0) != 0 ||
                !cookie)
                __builtin_trap();
        }
    }
    return 0;
}
