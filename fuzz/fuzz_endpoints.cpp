// The endpoints document (KYACCOUNT_ENDPOINTS): any bytes either parse into settings that keep
// their fixed counts and well-formed hosts, or leave the base untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "module/KySettings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ky::Settings base = ky::DefaultSettings();
    const std::string text(reinterpret_cast<const char*>(data), size);
    ky::Settings out;
    std::string error;
    if (!ky::ParseEndpointsJson(text, base, out, &error)) {
        if (!(out == base) || error.empty()) std::abort();
        return 0;
    }
    if (out.loginHosts.size() != 3 || out.channelHosts.size() != 3 ||
        out.timeServers.size() != 4 || out.portalAddresses.size() != 4)
        std::abort();
    const std::string url = out.loginHosts[0].Url(true, "/login");
    if (url.find_first_of("/?#@ ", 8) != url.find("/login", 8)) std::abort();
    // What the writer makes reads back the same.
    ky::Settings again;
    if (!ky::ParseEndpointsJson(ky::EndpointsJson(out), base, again) || !(again == out))
        std::abort();
    return 0;
}
