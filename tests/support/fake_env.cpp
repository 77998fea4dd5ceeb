/*
 * Answers platform queries from tables that a test fills in, and wakes connectivity watchers
 * through eventfds. FakeEnv's table lookups, setters and logs share one mutex, while the two
 * connectivity flags are atomics. SetConnectivity stores the flags and then calls Notify, which
 * writes to every registered descriptor. ScopedFakeEnv swaps an Env in for a scope and restores
 * the one it found.
 */
#include "support/fake_env.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ky::testing {

// Shares ownership of the descriptor set, so it can still unregister itself after the
// ConnectivityNotices that made it is gone.
class ConnectivityNotices::EventWatch final : public platform::ConnectivityWatch {
public:
    EventWatch(std::shared_ptr<Fds> fds, int fd) : m_fds(std::move(fds)), m_fd(fd) {}
    ~EventWatch() override {
        {
            // Unregistering under the lock Notify holds while writing, and before close, keeps
            // Notify from writing to a closed descriptor or to its number reused by another file.
            std::lock_guard<std::mutex> lock(m_fds->mu);
            m_fds->fds.erase(m_fd);
        }
        close(m_fd);
    }
    int Fd() const override { return m_fd; }
    bool Drain() override {
        std::uint64_t count = 0;
        // One read resets the counter, so two notices before a drain give a count of 2 but a
        // single wake-up. EAGAIN means nothing was pending and counts as success.
        return read(m_fd, &count, sizeof count) == sizeof count || errno == EAGAIN;
    }

private:
    std::shared_ptr<Fds> m_fds;
    int m_fd;
};

ConnectivityNotices::~ConnectivityNotices() = default;

std::unique_ptr<platform::ConnectivityWatch> ConnectivityNotices::Watch() {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    std::lock_guard<std::mutex> lock(m_fds->mu);
    m_fds->fds.insert(fd);
    return std::make_unique<EventWatch>(m_fds, fd);
}

void ConnectivityNotices::Notify() {
    std::lock_guard<std::mutex> lock(m_fds->mu);
    const std::uint64_t one = 1;
    // A write can fail only to add to a counter that is already full, and that descriptor is
    // readable anyway, so the result is ignored.
    for (int fd : m_fds->fds) [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
}

void FakeEnv::SetHost(const std::string& host, std::vector<std::string> addresses) {
    std::lock_guard<std::mutex> lock(m_mu);
    hosts[host] = std::move(addresses);
}

void FakeEnv::RemoveHost(const std::string& host) {
    std::lock_guard<std::mutex> lock(m_mu);
    hosts.erase(host);
}

void FakeEnv::SetIcmpAnswer(const std::string& ipv4, int rttMs) {
    std::lock_guard<std::mutex> lock(m_mu);
    icmpAnswers[ipv4] = rttMs;
}

void FakeEnv::SetFileVersion(const std::string& path, std::array<std::uint16_t, 4> version) {
    std::lock_guard<std::mutex> lock(m_mu);
    fileVersions[path] = version;
}

void FakeEnv::SetConnectivity(bool internet, bool alive) {
    // Both flags are stored before the notice, so a watcher woken by it reads the new values.
    internetConnected.store(internet);
    networkAlive.store(alive);
    m_notices.Notify();
}

std::vector<std::string> FakeEnv::ResolvedHosts() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_resolved;
}

std::vector<std::string> FakeEnv::EchoedAddresses() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_echoed;
}

std::vector<platform::AdapterInfo> FakeEnv::GetAdapters(std::size_t maxCount) {
    std::lock_guard<std::mutex> lock(m_mu);
    // Capped at the table's size: with three adapters, a maxCount of 2 gives the first two and 10
    // gives all three.
    return {adapters.begin(), adapters.begin() + std::min(maxCount, adapters.size())};
}

std::vector<std::string> FakeEnv::ResolveIPv4(const std::string& host) {
    std::lock_guard<std::mutex> lock(m_mu);
    // Logged before the lookup, so names that fail to resolve appear in ResolvedHosts too.
    m_resolved.push_back(host);
    auto it = hosts.find(host);
    return it == hosts.end() ? std::vector<std::string>() : it->second;
}

// Answers at once, so the stop descriptor is not used; these lookups are not logged.
std::vector<std::string> FakeEnv::ResolveIPv6Until(const std::string& host, int) {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = hosts6.find(host);
    return it == hosts6.end() ? std::vector<std::string>() : it->second;
}

std::string FakeEnv::DiskSerial() {
    std::lock_guard<std::mutex> lock(m_mu);
    return diskSerial;
}

bool FakeEnv::SystemVolumeSerial(std::uint32_t& serial) {
    std::lock_guard<std::mutex> lock(m_mu);
    if (!hasVolumeSerial) return false;
    serial = volumeSerial;
    return true;
}

std::string FakeEnv::CommonDataFolder() {
    std::lock_guard<std::mutex> lock(m_mu);
    return commonDataFolder;
}

std::string FakeEnv::SystemFolder() {
    std::lock_guard<std::mutex> lock(m_mu);
    return systemFolder;
}

// Logs the address and returns the scripted time without waiting; the timeout has no effect.
int FakeEnv::IcmpEcho(const std::string& ipv4, std::uint32_t) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_echoed.push_back(ipv4);
    auto it = icmpAnswers.find(ipv4);
    return it == icmpAnswers.end() ? icmpDefault : it->second;
}

bool FakeEnv::FileVersion(const std::string& path, std::uint16_t version[4]) {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = fileVersions.find(path);
    // For an unknown path the caller's `version` array is left untouched.
    if (it == fileVersions.end()) return false;
    std::copy(it->second.begin(), it->second.end(), version);
    return true;
}

bool FakeEnv::VerifyFileSignature(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mu);
    return signedFiles.count(path) != 0;
}

// The current Env is captured in the initialiser, before the swap. Nested scopes must end in
// reverse order for each to restore the right one.
ScopedFakeEnv::ScopedFakeEnv(platform::Env* env) : m_previous(platform::CurrentEnv()) {
    platform::SetEnvForTesting(env);
}

ScopedFakeEnv::~ScopedFakeEnv() {
    platform::SetEnvForTesting(m_previous == platform::Env::Default() ? nullptr : m_previous);
}

}  // namespace ky::testing
