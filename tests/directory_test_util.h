// Small fixtures shared by the server-directory and service tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <condition_variable>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "module/KySettings.h"
#include "module/KyTrace.h"
#include "platform/env.h"
#include "platform/message_loop.h"
#include "support/fake_env.h"

namespace ky::test {

// An Env whose resolver and connectivity answers the test sets; the rest is the real one.
// A resolver gate, when closed, holds every lookup until it is opened.
class ScriptedEnv : public platform::EnvWrapper {
public:
    // Installs this object as the process-wide Env for as long as it lives. Instances don't nest,
    // because the destructor sets the override to null instead of putting an earlier one back.
    ScriptedEnv() : EnvWrapper(platform::Env::Default()) { platform::SetEnvForTesting(this); }
    ~ScriptedEnv() override {
        // Lets go of lookups still held in ResolveIPv4, which would otherwise wait for a gate that
        // nobody can open any more. It doesn't wait for those threads to return, so a test stops
        // its workers before this object goes.
        OpenGate();
        platform::SetEnvForTesting(nullptr);
    }

    void SetAddresses(const std::string& host, std::vector<std::string> addresses) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_table[host] = std::move(addresses);
    }
    // IPv6 answers (without brackets), and addresses without a route from this machine.
    void SetAddresses6(const std::string& host, std::vector<std::string> addresses) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_table6[host] = std::move(addresses);
    }
    void SetUnroutable(const std::string& ip) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_unroutable.insert(ip);
    }
    void SetConnectivity(bool connected, bool alive) {
        m_connected = connected;
        m_alive = alive;
        m_notices.Notify();
    }
    void CloseGate() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_gateOpen = false;
    }
    void OpenGate() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_gateOpen = true;
        m_gateChanged.notify_all();
    }
    int Lookups() const { return m_lookups; }
    // Waits until at least `n` lookups have started.
    bool WaitLookups(int n, int ms = 5000) {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_gateChanged.wait_for(guard, std::chrono::milliseconds(ms),
                                      [&] { return m_lookups >= n; });
    }

    std::vector<std::string> ResolveIPv4(const std::string& host) override {
        std::unique_lock<std::mutex> guard(m_lock);
        ++m_lookups;
        m_gateChanged.notify_all();
        m_gateChanged.wait(guard, [this] { return m_gateOpen; });
        auto it = m_table.find(host);
        return it == m_table.end() ? std::vector<std::string>() : it->second;
    }
    std::vector<std::string> ResolveIPv6Until(const std::string& host, int) override {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_table6.find(host);
        return it == m_table6.end() ? std::vector<std::string>() : it->second;
    }
    bool HasRouteTo(const std::string& ip) override {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_unroutable.count(ip) == 0;
    }
    bool IsInternetConnected() override { return m_connected; }
    bool IsNetworkAlive() override { return m_alive; }
    std::unique_ptr<platform::ConnectivityWatch> WatchConnectivity() override {
        return m_notices.Watch();
    }

private:
    testing::ConnectivityNotices m_notices;
    std::mutex m_lock;
    std::condition_variable m_gateChanged;
    std::map<std::string, std::vector<std::string>> m_table;
    std::map<std::string, std::vector<std::string>> m_table6;
    std::set<std::string> m_unroutable;
    bool m_gateOpen = true;
    std::atomic<int> m_lookups{0};
    std::atomic<bool> m_connected{true};
    std::atomic<bool> m_alive{true};
};

// Collects trace lines while it lives (tracing switched on at the component's level).
class TraceCapture {
public:
    TraceCapture() {
        trace::SetTraceLevel(trace::kLevel);
        trace::SetTraceCaptureForTesting([this](const std::string& line) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_lines.push_back(line);
        });
    }
    ~TraceCapture() {
        // The callback holds this object's address, so it is removed before the members are
        // destroyed.
        trace::SetTraceCaptureForTesting(nullptr);
        trace::SetTraceLevel(0);
    }
    // Lines containing `text`.
    int Count(const std::string& text) {
        std::lock_guard<std::mutex> guard(m_lock);
        // Counts lines, not occurrences: a line that contains the text twice adds one.
        int n = 0;
        for (const std::string& line : m_lines)
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.clear();
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// Settings for a test, restored afterwards.
class ScopedSettings {
public:
    // The current settings are saved in the initializer, before the body replaces them.
    explicit ScopedSettings(const Settings& settings) : m_saved(GetSettings()) {
        SetSettingsForTesting(settings);
    }
    ~ScopedSettings() { SetSettingsForTesting(m_saved); }

private:
    Settings m_saved;
};

// Pumps the calling thread until `done` holds or `ms` of real time passed.
inline bool Pump(const std::function<bool()>& done, int ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the deadline, so even with ms = 0 it gets one check.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        platform::PumpMessages(10);
    }
    return true;
}

// A loopback TCP server that answers every connection with scripted pieces (each after its
// delay) and then closes: a daytime server, or one that closes at once (no pieces).
class ScriptedTcpServer {
public:
    struct Piece {
        std::string text;
        int delayMs = 0;
    };

    // On 127.0.0.1, or on ::1 with `ipv6`.
    explicit ScriptedTcpServer(std::vector<Piece> pieces, bool ipv6 = false)
        : m_pieces(std::move(pieces)) {
        m_fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 addr6{};
        addr6.sin6_family = AF_INET6;
        addr6.sin6_addr = in6addr_loopback;
        sockaddr* a = ipv6 ? reinterpret_cast<sockaddr*>(&addr6) : reinterpret_cast<sockaddr*>(&addr);
        socklen_t len = ipv6 ? sizeof addr6 : sizeof addr;
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        bind(m_fd, a, len);
        listen(m_fd, 16);
        getsockname(m_fd, a, &len);
        m_port = ntohs(ipv6 ? addr6.sin6_port : addr.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~ScriptedTcpServer() {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    std::uint16_t port() const { return m_port; }
    int Connections() const { return m_connections; }

    // A loopback port with nothing listening (connections are refused).
    static std::uint16_t RefusingPort() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        // The port was bound but never listened on; closing releases it, and only its number is
        // returned.
        close(fd);
        return ntohs(addr.sin_port);
    }

private:
    void Serve() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            // The 20 ms timeout lets the loop notice m_stop when no client connects.
            if (poll(&p, 1, 20) <= 0) continue;
            int client = accept(m_fd, nullptr, nullptr);
            if (client < 0) continue;
            ++m_connections;
            // Clients are served one at a time, and delays add up: pieces with delays of 100 and
            // 50 leave after about 100 and 150 ms.
            for (const Piece& piece : m_pieces) {
                if (piece.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(piece.delayMs));
                // With MSG_NOSIGNAL, a client that has hung up causes a failed send instead of a
                // SIGPIPE that would end the test process.
                [[maybe_unused]] ssize_t n = send(client, piece.text.data(), piece.text.size(), MSG_NOSIGNAL);
            }
            close(client);
        }
    }

    std::vector<Piece> m_pieces;
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

}  // namespace ky::test
