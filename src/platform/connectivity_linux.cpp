// Connectivity readings on Linux: the interface list and the kernel's routing tables, and the
// netlink notices that tell when to read them again.
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "platform/files.h"
#include "platform/linux_facts.h"

namespace ky::platform::linux_facts {
namespace {

constexpr unsigned long kRtfUp = 0x0001;
constexpr unsigned long kRtfReject = 0x0200;

// The groups whose events can change either query's answer.
constexpr unsigned kWatchedGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                                    RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

class NetlinkWatch final : public ConnectivityWatch {
public:
    // Takes ownership of fd, which the destructor closes.
    explicit NetlinkWatch(int fd) : m_fd(fd) {}
    ~NetlinkWatch() override { close(m_fd); }
    int Fd() const override { return m_fd; }

    // The notices' content does not matter: any of them means "read again". A lost notice
    // (the socket's queue overflowed) means the same.
    bool Drain() override {
        char buffer[8192];
        for (;;) {
            // Reads until the queue is empty, so notices that piled up cause a single re-read.
            // MSG_DONTWAIT keeps the last call from blocking.
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) return true;
            // End of stream or any other error: the watch can deliver nothing more.
            return false;
        }
    }

private:
    int m_fd;
};

// The whole string must be hex: "0003" gives 3, while "3x" fails on the leftover character. out
// may be written even on failure.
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
        // Interfaces without an address are listed with a null ifa_addr.
        if (!ifa->ifa_addr) continue;
        const int family = ifa->ifa_addr->sa_family;
        const unsigned flags = ifa->ifa_flags;
        // An entry counts only if it carries an IPv4 or IPv6 address, so a running link with no IP
        // address is not connected.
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
    // Unlike the IPv4 table, this one has no title row, so the first line is already data.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string dest, destLen, src, srcLen, nextHop, metric, refcnt, use, flags, iface;
        if (!(fields >> dest >> destLen >> src >> srcLen >> nextHop >> metric >> refcnt >> use >>
              flags >> iface))
            continue;
        unsigned long f = 0;
        // The kernel can list an unreachable ::/0 entry on lo, which must not pass for a way out.
        // Flags 00200200, for example, lack the up bit and have the reject bit (0x0200).
        if (dest == std::string(32, '0') && destLen == "00" && ParseHex(flags, f) &&
            (f & kRtfUp) && !(f & kRtfReject) && iface != "lo")
            return true;
    }
    return false;
}

bool HasDefaultRoute() {
    std::string text;
    // Either family is enough; a table that cannot be read counts as having no default route.
    if (ReadWholeFile("/proc/net/route", text) && RouteTableHasDefault(text)) return true;
    return ReadWholeFile("/proc/net/ipv6_route", text) && Ipv6RouteTableHasDefault(text);
}

std::unique_ptr<ConnectivityWatch> OpenConnectivityWatch() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return nullptr;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = kWatchedGroups;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return nullptr;
    }
    try {
        return std::make_unique<NetlinkWatch>(fd);
    } catch (...) {
        // If the allocation throws, no NetlinkWatch owns fd yet, so it is closed here.
        close(fd);
        return nullptr;
    }
}

}  // namespace ky::platform::linux_facts
