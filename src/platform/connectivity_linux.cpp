// Connectivity readings on Linux: the interface list and the kernel's routing tables.
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstdlib>
#include <sstream>

#include "platform/files.h"
#include "platform/linux_facts.h"

namespace ky::platform::linux_facts {
namespace {

constexpr unsigned long kRtfUp = 0x0001;
constexpr unsigned long kRtfReject = 0x0200;

bool ParseHex(const std::string& s, unsigned long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    out = std::strtoul(s.c_str(), &end, 16);
    return end && *end == '\0';
}

}  // namespace

bool HasConnectedInterface() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* ifa = list; ifa && !found; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr) continue;
        const int family = ifa->ifa_addr->sa_family;
        const unsigned flags = ifa->ifa_flags;
        found = (family == AF_INET || family == AF_INET6) && !(flags & IFF_LOOPBACK) &&
                (flags & IFF_UP) && (flags & IFF_RUNNING);
    }
    freeifaddrs(list);
    return found;
}

bool RouteTableHasDefault(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
        if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask))
            continue;
        unsigned long f = 0;
        if (dest == "00000000" && mask == "00000000" && ParseHex(flags, f) && (f & kRtfUp))
            return true;
    }
    return false;
}

bool Ipv6RouteTableHasDefault(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string dest, destLen, src, srcLen, nextHop, metric, refcnt, use, flags, iface;
        if (!(fields >> dest >> destLen >> src >> srcLen >> nextHop >> metric >> refcnt >> use >>
              flags >> iface))
            continue;
        unsigned long f = 0;
        if (dest == std::string(32, '0') && destLen == "00" && ParseHex(flags, f) &&
            (f & kRtfUp) && !(f & kRtfReject) && iface != "lo")
            return true;
    }
    return false;
}

bool HasDefaultRoute() {
    std::string text;
    if (ReadWholeFile("/proc/net/route", text) && RouteTableHasDefault(text)) return true;
    return ReadWholeFile("/proc/net/ipv6_route", text) && Ipv6RouteTableHasDefault(text);
}

}  // namespace ky::platform::linux_facts
