#include "platform/env.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/library_signature.h"
#include "platform/linux_facts.h"

namespace ky::platform {
namespace {

// Monotonic, so setting the wall clock during a ping cannot distort its timeout or round trip. 2 s
// and 500,000 ns give 2,000,500.
std::uint64_t MonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// The Internet checksum: big-endian 16-bit words are added, carries are folded back in, and the
// result is inverted. Folding needs a loop because it can carry again: 0x2FFFE becomes 0x10000,
// then 1, and the result is 0xFFFE.
std::uint16_t Checksum(const unsigned char* data, std::size_t len) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < len; i += 2) sum += (data[i] << 8) | data[i + 1];
    if (len & 1) sum += data[len - 1] << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// One echo over an ICMP socket. Datagram ("ping") sockets get only the ICMP message back and the
// kernel owns the identifier; raw sockets see every ICMP packet with its IP header.
int EchoOver(int fd, bool raw, const sockaddr_in& to, std::uint32_t timeoutMs, int stopFd) {
    // Shared by all threads, so overlapping pings get different numbers; it wraps to 0 after
    // 65535.
    static std::atomic<std::uint16_t> s_seq{0};
    const std::uint16_t seq = s_seq.fetch_add(1, std::memory_order_relaxed);
    const auto ident = static_cast<std::uint16_t>(getpid() ^ (seq << 4));

    unsigned char packet[8 + 32] = {};
    packet[0] = ICMP_ECHO;
    packet[4] = static_cast<unsigned char>(ident >> 8);
    packet[5] = static_cast<unsigned char>(ident);
    packet[6] = static_cast<unsigned char>(seq >> 8);
    packet[7] = static_cast<unsigned char>(seq);
    std::memcpy(packet + 8, "ping", 4);  // then 28 zero bytes: the server check's payload
    // Computed last, while bytes 2 and 3 are still zero, because the checksum covers its own field
    // as zero.
    const std::uint16_t sum = Checksum(packet, sizeof packet);
    packet[2] = static_cast<unsigned char>(sum >> 8);
    packet[3] = static_cast<unsigned char>(sum);

    const std::uint64_t start = MonotonicUs();
    if (sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(sizeof packet))
        return -1;
    for (;;) {
        // Measured from the send on each pass, so unrelated packets that wake the loop cannot
        // extend the wait. A timeout of 0 still sends the echo but returns -1 without polling.
        const std::uint64_t elapsedMs = (MonotonicUs() - start) / 1000u;
        if (elapsedMs >= timeoutMs) return -1;
        pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int ready = poll(p, stopFd >= 0 ? 2 : 1,
                               static_cast<int>(std::min<std::uint64_t>(timeoutMs - elapsedMs, 60000)));
        if (ready < 0 && errno == EINTR) continue;
        // A stop wins even when a reply is ready too, and an error or hang-up on the stop
        // descriptor counts as a stop.
        if (ready <= 0 || (stopFd >= 0 && p[1].revents != 0)) return -1;
        unsigned char reply[1500];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        // Replies from other hosts or to other echoes are dropped and the wait goes on with the
        // time that is left.
        if (from.sin_addr.s_addr != to.sin_addr.s_addr ||
            !linux_facts::IsEchoReplyFor(reply, static_cast<std::size_t>(n), raw, ident, seq))
            continue;
        // Rounded down, so 1,900 us gives 1 and a reply within the first millisecond gives 0,
        // which is a success.
        return static_cast<int>((MonotonicUs() - start) / 1000u);
    }
}

}  // namespace

bool linux_facts::IsEchoReplyFor(const unsigned char* packet, std::size_t size, bool withIpHeader,
                                 std::uint16_t ident, std::uint16_t seq) {
    std::size_t off = 0;
    if (withIpHeader) {
        if (size < 20) return false;
        // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and IP options can
        // raise it to 60.
        off = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
        if (off < 20) return false;  // a header length below the minimum is no IPv4 packet
    }
    if (size < off + 8) return false;
    const unsigned char* icmp = packet + off;
    const auto rseq = static_cast<std::uint16_t>((icmp[6] << 8) | icmp[7]);
    const auto rid = static_cast<std::uint16_t>((icmp[4] << 8) | icmp[5]);
    // The type test also drops the outgoing request, which a raw socket sees when it pings the
    // loopback address. Without an IP header the identifier is not compared, since the kernel put
    // its own in place of ours.
    return icmp[0] == ICMP_ECHOREPLY && rseq == seq && (!withIpHeader || rid == ident);
}

namespace {

// The IPv4 addresses of a lookup's result as dotted text, in order, without repeats.
std::vector<std::string> AddressTexts(const addrinfo* res, int family) {
    std::vector<std::string> out;
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family != family || !ai->ai_addr) continue;
        char text[INET6_ADDRSTRLEN];
        const void* addr =
            family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr)
                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
        if (!inet_ntop(family, addr, text, sizeof text)) continue;
        if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
    return out;
}

// How soon a stop ends a lookup in progress.
constexpr long kLookupSliceNs = 2'000'000;

// A zero timeout makes this a glance that never blocks. A failed poll (-1) counts as no stop.
bool StopSignalled(int stopFd) {
    pollfd p{stopFd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// One asynchronous lookup. The C library's resolver thread writes into it until the lookup is
// done, so a lookup given up while in progress is never freed (a few dozen bytes per lookup
// abandoned at a stop).
struct AsyncLookup {
    // The request points into name and hints, so the three live in one heap object that must
    // neither move nor die while the lookup runs.
    std::string name;
    addrinfo hints{};
    gaicb request{};
};

class LinuxEnv final : public Env {
public:
    std::vector<AdapterInfo> GetAdapters(std::size_t maxCount) override {
        return linux_facts::ReadAdapters(maxCount);
    }
    bool IsInternetConnected() override { return linux_facts::HasDefaultRoute(); }
    bool IsNetworkAlive() override { return linux_facts::HasConnectedInterface(); }
    std::unique_ptr<ConnectivityWatch> WatchConnectivity() override {
        return linux_facts::OpenConnectivityWatch();
    }

    std::vector<std::string> ResolveIPv4(const std::string& host) override {
        return Resolve(host, AF_INET);
    }

    std::vector<std::string> ResolveIPv4Until(const std::string& host, int stopFd) override {
        return ResolveUntil(host, AF_INET, stopFd);
    }

    std::vector<std::string> ResolveIPv6Until(const std::string& host, int stopFd) override {
        return ResolveUntil(host, AF_INET6, stopFd);
    }

    bool HasRouteTo(const std::string& ip) override {
        std::string text = ip;
        if (text.size() > 2 && text.front() == '[' && text.back() == ']')
            text = text.substr(1, text.size() - 2);
        sockaddr_storage ss{};
        socklen_t len = 0;
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        if (inet_pton(AF_INET, text.c_str(), &sin->sin_addr) == 1) {
            sin->sin_family = AF_INET;
            sin->sin_port = htons(9);
            len = sizeof *sin;
        } else if (inet_pton(AF_INET6, text.c_str(), &sin6->sin6_addr) == 1) {
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = htons(9);
            len = sizeof *sin6;
        } else {
            return false;
        }
        // A datagram connect only picks the route: nothing goes out.
        const int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return true;  // cannot tell: let the connect say
        const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&ss), len);
        const int err = errno;
        close(fd);
        return rc == 0 || (err != ENETUNREACH && err != EHOSTUNREACH && err != EADDRNOTAVAIL);
    }

private:
    static std::vector<std::string> Resolve(const std::string& host, int family) {
        std::vector<std::string> out;
        if (host.empty()) return out;
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
        out = AddressTexts(res, family);
        freeaddrinfo(res);
        return out;
    }

    static std::vector<std::string> ResolveUntil(const std::string& host, int family, int stopFd) {
        if (stopFd < 0) return Resolve(host, family);
        if (host.empty() || StopSignalled(stopFd)) return {};
#if defined(__SANITIZE_THREAD__)
        // The thread sanitizer cannot follow threads that the C library starts by itself (the
        // asynchronous lookup's): its builds wait for the lookup as before.
        return Resolve(host, family);
#endif
        AsyncLookup* lookup = nullptr;
        try {
            lookup = new AsyncLookup;
            lookup->name = host;
        } catch (...) {
            delete lookup;
            return {};
        }
        lookup->hints.ai_family = family;
        lookup->hints.ai_socktype = SOCK_STREAM;
        lookup->request.ar_name = lookup->name.c_str();
        lookup->request.ar_request = &lookup->hints;
        gaicb* list[1] = {&lookup->request};
        if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
            delete lookup;
            return {};
        }
        // The wait wakes when the lookup ends; the stop descriptor is looked at every slice.
        const gaicb* const waiting[1] = {&lookup->request};
        while (gai_error(&lookup->request) == EAI_INPROGRESS) {
            if (StopSignalled(stopFd)) {
                if (gai_cancel(&lookup->request) == EAI_NOTCANCELED) return {};  // left to finish
                break;
            }
            const timespec slice{0, kLookupSliceNs};
            gai_suspend(waiting, 1, &slice);
        }
        std::vector<std::string> out;
        if (gai_error(&lookup->request) == 0) {
            try {
                out = AddressTexts(lookup->request.ar_result, family);
            } catch (...) {
                out.clear();
            }
        }
        if (lookup->request.ar_result) freeaddrinfo(lookup->request.ar_result);
        delete lookup;
        return out;
    }

public:
    std::string DiskSerial() override { return linux_facts::ReadDiskSerial(); }
    bool SystemVolumeSerial(std::uint32_t& serial) override {
        return linux_facts::ReadSystemVolumeSerial(serial);
    }
    std::string CommonDataFolder() override { return linux_facts::CommonDataFolder(); }
    std::string SystemFolder() override { return linux_facts::SystemFolder(); }

    int IcmpEcho(const std::string& ipv4, std::uint32_t timeoutMs) override {
        return IcmpEchoUntil(ipv4, timeoutMs, -1);
    }

    int IcmpEchoUntil(const std::string& ipv4, std::uint32_t timeoutMs, int stopFd) override {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        // Only dotted decimal passes, so a host name is turned away before a socket is opened.
        if (inet_pton(AF_INET, ipv4.c_str(), &to.sin_addr) != 1) return kIcmpNoEcho;
        bool raw = false;
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd < 0) {
            fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
            // Tells EchoOver that replies arrive with their IP header and that it must check the
            // identifier itself.
            raw = true;
        }
        if (fd < 0) return kIcmpNoEcho;
        const int ttl = 128;
        // The result is ignored: if this fails, the echo goes out with the system's default TTL.
        setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
        const int rtt = EchoOver(fd, raw, to, timeoutMs, stopFd);
        close(fd);
        return rtt;
    }

    bool FileVersion(const std::string& path, std::uint16_t version[4]) override {
        std::string bytes;
        return ReadWholeFile(path, bytes) && FindFileVersion(SignedContent(bytes), version);
    }

    bool VerifyFileSignature(const std::string& path) override {
        std::string bytes;
        // Anything but kValid, an unreadable file included, gives false.
        return ReadWholeFile(path, bytes) &&
               VerifyLibrarySignature(bytes, TrustedPublisherKeys()) == SignatureCheck::kValid;
    }
};

std::atomic<Env*> g_testEnv{nullptr};

}  // namespace

std::string ConnectAddressFor(const std::string& host, int stopFd) {
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, bare.c_str(), &a4) == 1 || inet_pton(AF_INET6, bare.c_str(), &a6) == 1)
        return bare;
    Env* env = CurrentEnv();
    const std::vector<std::string> v4 = env->ResolveIPv4Until(host, stopFd);
    if (!v4.empty() && env->HasRouteTo(v4.front())) return v4.front();
    for (const std::string& a : env->ResolveIPv6Until(host, stopFd))
        if (env->HasRouteTo(a)) return a;
    return v4.empty() ? std::string() : v4.front();
}

bool FindFileVersion(std::string_view bytes, std::uint16_t version[4]) {
    static constexpr std::string_view kMarker = "KYACCOUNT_FILE_VERSION=";
    // A marker followed by a malformed version does not end the search; it resumes one byte
    // further on.
    for (std::size_t at = bytes.find(kMarker); at != std::string::npos;
         at = bytes.find(kMarker, at + 1)) {
        std::size_t i = at + kMarker.size();
        // Parts are collected here first, so the caller's array stays untouched unless all four
        // are good.
        std::uint16_t parts[4];
        int got = 0;
        for (; got < 4; ++got) {
            std::uint32_t n = 0;
            std::size_t digits = 0;
            // The six-digit limit keeps n at 999999 or less, so it cannot overflow before the
            // range check. "70000" is read whole and then refused as above 65535.
            while (i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9' && digits < 6) {
                n = n * 10 + static_cast<std::uint32_t>(bytes[i++] - '0');
                ++digits;
            }
            if (digits == 0 || n > 0xFFFF) break;
            parts[got] = static_cast<std::uint16_t>(n);
            if (got < 3) {
                if (i >= bytes.size() || bytes[i] != '.') break;
                ++i;
            }
        }
        // Exactly four parts, ended by the string's terminator.
        if (got == 4 && i < bytes.size() && bytes[i] == '\0') {
            std::copy(parts, parts + 4, version);
            return true;
        }
    }
    return false;
}

Env* Env::Default() {
    static Env* env = new LinuxEnv;  // never destroyed: detached workers may use it at exit
    return env;
}

Env* CurrentEnv() {
    // Pairs with the release store in SetEnvForTesting, so a thread that sees the new pointer also
    // sees the object behind it fully built.
    Env* env = g_testEnv.load(std::memory_order_acquire);
    return env ? env : Env::Default();
}

void SetEnvForTesting(Env* env) { g_testEnv.store(env, std::memory_order_release); }

}  // namespace ky::platform
