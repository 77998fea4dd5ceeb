// The "Last-Modified" reader over any header value: a value it accepts formats back to a value
// it reads as the same time.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/asyn/asyn_http_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::int64_t t = 0;
    if (!ky::win32::net::parse_http_date(text, t)) return 0;
    std::int64_t back = 0;
    // A day past the month's end rolls into the next month, so the time is what must agree.
    const std::string formatted = ky::win32::net::format_http_date(t);
    if (!ky::win32::net::parse_http_date(formatted, back) || back != t) std::abort();
    return 0;
}
