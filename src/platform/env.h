// Facts of the machine behind one interface, so tests substitute any of them.
//
// Env::Default() is the Linux implementation. EnvWrapper forwards every call to a target, so a
// test overrides just the methods it needs. SetEnvForTesting installs an Env process-wide.
// All methods are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace ky::platform {

struct AdapterInfo {
    std::string name;          // interface name ("eth0")
    std::string description;   // carries "Virtual", "PPP", ... where the filter words apply
    std::uint8_t mac[8] = {};  // address bytes
    std::uint32_t macLength = 0;
    std::uint32_t type = 0;    // 6 Ethernet, 23 PPP, 24 loopback, 71 wireless
};

constexpr int kIcmpNoEcho = -2;

// Notice that what the connectivity queries read may have changed.
class ConnectivityWatch {
public:
    virtual ~ConnectivityWatch() = default;
    // Readable (poll POLLIN) while a change waits to be drained.
    virtual int Fd() const = 0;
    // Consumes the waiting notices; call when Fd is readable. False when the watch broke: the
    // caller then polls the queries instead.
    virtual bool Drain() = 0;
};

class Env {
public:
    virtual ~Env() = default;
    static Env* Default();

    // Network adapters in the kernel's order, at most `maxCount`.
    virtual std::vector<AdapterInfo> GetAdapters(std::size_t maxCount) = 0;
    // The two connectivity queries: "the system considers itself connected" and "a network is alive".
    // Linux: a default route exists; a non-loopback interface is up with an address.
    virtual bool IsInternetConnected() = 0;
    virtual bool IsNetworkAlive() = 0;
    // A watch that turns readable when links, addresses or routes change, so a watcher queries
    // only then; null when the system offers none (the caller then polls the two queries).
    // Linux: a netlink route socket subscribed to link, IPv4/IPv6 address and route events.
    virtual std::unique_ptr<ConnectivityWatch> WatchConnectivity() = 0;
    // IPv4 addresses of `host` as dotted text, in resolver order, without repeats. Empty on
    // failure. Blocks (the system resolver): call it on a worker thread.
    virtual std::vector<std::string> ResolveIPv4(const std::string& host) = 0;
    // As ResolveIPv4, but gives up (empty) as soon as `stopFd` turns readable, so a worker's
    // lookup never holds up an unload or exit (a name server that does not answer keeps the
    // system resolver busy for seconds). By default (and through an EnvWrapper, so that an
    // override of ResolveIPv4 is what answers) the plain lookup. Linux: the C library's
    // asynchronous lookup; an abandoned one finishes on its own thread, in the C library only.
    virtual std::vector<std::string> ResolveIPv4Until(const std::string& host, int stopFd) {
        return ResolveIPv4(host);
    }
    // IPv6 addresses of `host` as text without brackets, in resolver order, without repeats;
    // empty on failure or when `stopFd` turns readable first. Blocks: call it on a worker
    // thread. By default none, so an Env that only scripts IPv4 answers stays IPv4-only.
    virtual std::vector<std::string> ResolveIPv6Until(const std::string& host, int stopFd) {
        (void)host;
        (void)stopFd;
        return {};
    }
    // True when the system has a route to `ip` (IPv4 or IPv6 text, brackets allowed); false
    // for text that is no address. Sends nothing. By default true.
    // Linux: a datagram socket connected to the address (ENETUNREACH when no route).
    virtual bool HasRouteTo(const std::string& ip) {
        (void)ip;
        return true;
    }
    // First physical disk's serial, spaces removed; empty when unreadable.
    virtual std::string DiskSerial() = 0;
    // The system volume's 32-bit serial; false when unknown.
    virtual bool SystemVolumeSerial(std::uint32_t& serial) = 0;
    // Machine-wide data folder shared by sibling applications, with a trailing separator.
    virtual std::string CommonDataFolder() = 0;
    // Read-only system-folder copy location, with a trailing separator.
    virtual std::string SystemFolder() = 0;
    // ICMP echo to an IPv4 address: round trip in ms, -1 when the echo was sent but not
    // answered in time, kIcmpNoEcho (-2) when none could be sent (not an address, no socket).
    // Linux: an unprivileged ICMP datagram socket where net.ipv4.ping_group_range allows it, else
    // a raw socket (needs CAP_NET_RAW), else kIcmpNoEcho. Blocks up to `timeoutMs`.
    virtual int IcmpEcho(const std::string& ipv4, std::uint32_t timeoutMs) = 0;
    // As IcmpEcho, but the wait for the reply also ends (-1) when `stopFd` turns readable, so a
    // worker's echo never holds up an unload. By default (and through an EnvWrapper, so that an
    // override of IcmpEcho is what answers) the plain echo, whose wait is bounded.
    virtual int IcmpEchoUntil(const std::string& ipv4, std::uint32_t timeoutMs, int stopFd) {
        return IcmpEcho(ipv4, timeoutMs);
    }
    // Version of a library file as four 16-bit parts; false when it has none.
    // Linux carrier: the first NUL-terminated string "KYACCOUNT_FILE_VERSION=a.b.c.d" (four
    // decimal parts, each at most 65535) in the file's bytes, a signature trailer excluded (see
    // library_signature.h); our library embeds its own from the project version.
    // REQUIRES: `version` holds 4 elements; untouched on failure.
    virtual bool FileVersion(const std::string& path, std::uint16_t version[4]) = 0;
    // True when the file carries a valid signature of the component's publisher. Linux carrier:
    // an Ed25519 signature trailer checked against the compiled-in publisher keys
    // (library_signature.h).
    virtual bool VerifyFileSignature(const std::string& path) = 0;

    // The system calls files are read and written with (file_system.h). Never null.
    virtual FileSystem* Files() { return FileSystem::Posix(); }
};

class EnvWrapper : public Env {
public:
    explicit EnvWrapper(Env* target) : m_target(target) {}
    Env* target() const { return m_target; }
    std::vector<AdapterInfo> GetAdapters(std::size_t n) override { return m_target->GetAdapters(n); }
    bool IsInternetConnected() override { return m_target->IsInternetConnected(); }
    bool IsNetworkAlive() override { return m_target->IsNetworkAlive(); }
    std::unique_ptr<ConnectivityWatch> WatchConnectivity() override {
        return m_target->WatchConnectivity();
    }
    std::vector<std::string> ResolveIPv4(const std::string& h) override { return m_target->ResolveIPv4(h); }
    std::vector<std::string> ResolveIPv6Until(const std::string& h, int stopFd) override {
        return m_target->ResolveIPv6Until(h, stopFd);
    }
    bool HasRouteTo(const std::string& ip) override { return m_target->HasRouteTo(ip); }
    std::string DiskSerial() override { return m_target->DiskSerial(); }
    bool SystemVolumeSerial(std::uint32_t& s) override { return m_target->SystemVolumeSerial(s); }
    std::string CommonDataFolder() override { return m_target->CommonDataFolder(); }
    std::string SystemFolder() override { return m_target->SystemFolder(); }
    int IcmpEcho(const std::string& ip, std::uint32_t t) override { return m_target->IcmpEcho(ip, t); }
    bool FileVersion(const std::string& p, std::uint16_t v[4]) override { return m_target->FileVersion(p, v); }
    bool VerifyFileSignature(const std::string& p) override { return m_target->VerifyFileSignature(p); }
    FileSystem* Files() override { return m_target->Files(); }

private:
    Env* m_target;
};

// The address a plain connection to `host` goes to: a literal as it is (IPv4 dotted, or IPv6
// with or without brackets); else the first IPv4 answer when there is a route to it; else the
// first IPv6 answer with a route; else the first IPv4 answer (its connect then says why). Empty
// when the name does not resolve. IPv6 text comes without brackets. Blocks (CurrentEnv()).
std::string ConnectAddressFor(const std::string& host, int stopFd);

// The version marker search of Env::Default()'s FileVersion, over a file's bytes.
bool FindFileVersion(std::string_view bytes, std::uint16_t version[4]);

// The Env in force (never null).
Env* CurrentEnv();
// nullptr restores Env::Default(). The caller keeps ownership.
void SetEnvForTesting(Env* env);

}  // namespace ky::platform
