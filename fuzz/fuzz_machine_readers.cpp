// The text readers of the machine's facts on arbitrary bytes: the IPv4 and IPv6 route tables,
// the file system identifier, the ICMP echo-reply test and the KYACCOUNT_TRACE value. None may
// read past its input; the answers must agree with what the input plainly says.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "module/KyTraceProvider.h"
#include "platform/linux_facts.h"

namespace lf = ky::platform::linux_facts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 16)) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);

    lf::RouteTableHasDefault(text);
    lf::Ipv6RouteTableHasDefault(text);

    std::uint32_t serial = 0x5A5A5A5A;
    if (lf::ParseVolumeSerial(text, serial)) {
        // Eight hexadecimal digits were there: an identifier of fewer cannot succeed.
        std::size_t digits = 0;
        for (char c : text) digits += std::isxdigit(static_cast<unsigned char>(c)) ? 1 : 0;
        if (digits < 8) std::abort();
    }

    // The reply test reads only what the packet holds: a copy of exactly `size` bytes lets the
    // address sanitizer see any read beyond it.
    auto* packet = static_cast<unsigned char*>(std::malloc(size ? size : 1));
    std::copy(data, data + size, packet);
    const std::uint16_t ident = size > 1 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
    for (bool raw : {false, true})
        if (lf::IsEchoReplyFor(packet, size, raw, ident, 7) && size < (raw ? 28u : 8u)) std::abort();
    std::free(packet);

    int level = 0;
    std::string file;
    if (ky::trace::ParseTraceSetting(text, level, file) && (level < -1 || level > 1000))
        std::abort();
    return 0;
}
