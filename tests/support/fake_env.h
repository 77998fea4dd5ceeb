// An Env whose every fact a test sets. Install it with ScopedFakeEnv (or SetEnvForTesting).
//
// Set the public fields before the code under test runs. While worker threads may be reading
// (a connectivity watcher, lookup threads), change facts only through the setters, which take
// the same lock the readers take; SetConnectivity also tells the connectivity watches.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/env.h"

namespace ky::testing {

// Connectivity watches a fake hands out: each is an eventfd that Notify() makes readable.
class ConnectivityNotices {
public:
    ConnectivityNotices() = default;
    ~ConnectivityNotices();
    ConnectivityNotices(const ConnectivityNotices&) = delete;
    ConnectivityNotices& operator=(const ConnectivityNotices&) = delete;

    // A new watch (it may outlive this object: it then simply hears nothing more).
    std::unique_ptr<platform::ConnectivityWatch> Watch();
    // Every live watch turns readable.
    void Notify();

private:
    class EventWatch;
    struct Fds {
        std::mutex mu;
        std::set<int> fds;
    };
    std::shared_ptr<Fds> m_fds = std::make_shared<Fds>();
};

class FakeEnv : public platform::Env {
public:
    // Facts.
    std::vector<platform::AdapterInfo> adapters;
    std::atomic<bool> internetConnected{true};
    std::atomic<bool> networkAlive{true};
    std::map<std::string, std::vector<std::string>> hosts;  // resolver table; missing: failure
    std::map<std::string, std::vector<std::string>> hosts6;  // the same for IPv6
    std::string diskSerial = "FAKEDISK0001";
    bool hasVolumeSerial = true;
    std::uint32_t volumeSerial = 0x1234ABCDu;
    std::string commonDataFolder = "/tmp/kyaccount-fake-common/";
    std::string systemFolder = "/tmp/kyaccount-fake-system/";
    std::map<std::string, int> icmpAnswers;  // ipv4 -> round trip ms; missing: icmpDefault
    int icmpDefault = -1;
    std::map<std::string, std::array<std::uint16_t, 4>> fileVersions;  // path -> version
    std::set<std::string> signedFiles;

    // Setters for use while other threads read.
    void SetHost(const std::string& host, std::vector<std::string> addresses);
    void RemoveHost(const std::string& host);
    void SetIcmpAnswer(const std::string& ipv4, int rttMs);
    void SetFileVersion(const std::string& path, std::array<std::uint16_t, 4> version);
    void SetConnectivity(bool internet, bool alive);

    // What was asked, in order.
    std::vector<std::string> ResolvedHosts() const;
    std::vector<std::string> EchoedAddresses() const;

    // Env.
    std::vector<platform::AdapterInfo> GetAdapters(std::size_t maxCount) override;
    bool IsInternetConnected() override { return internetConnected.load(); }
    bool IsNetworkAlive() override { return networkAlive.load(); }
    std::unique_ptr<platform::ConnectivityWatch> WatchConnectivity() override {
        return m_notices.Watch();
    }
    std::vector<std::string> ResolveIPv4(const std::string& host) override;
    std::vector<std::string> ResolveIPv6Until(const std::string& host, int stopFd) override;
    std::string DiskSerial() override;
    bool SystemVolumeSerial(std::uint32_t& serial) override;
    std::string CommonDataFolder() override;
    std::string SystemFolder() override;
    int IcmpEcho(const std::string& ipv4, std::uint32_t timeoutMs) override;
    bool FileVersion(const std::string& path, std::uint16_t version[4]) override;
    bool VerifyFileSignature(const std::string& path) override;

private:
    ConnectivityNotices m_notices;
    mutable std::mutex m_mu;
    std::vector<std::string> m_resolved;
    std::vector<std::string> m_echoed;
};

// Installs `env` process-wide for the scope; the previous Env comes back afterwards.
class ScopedFakeEnv {
public:
    explicit ScopedFakeEnv(platform::Env* env);
    ~ScopedFakeEnv();
    ScopedFakeEnv(const ScopedFakeEnv&) = delete;
    ScopedFakeEnv& operator=(const ScopedFakeEnv&) = delete;

private:
    platform::Env* m_previous;
};

}  // namespace ky::testing
