// Helpers of the plain-HTTP stack's tests: a scripted raw TCP server whose script writes exact
// bytes with pauses, a private temporary folder, and recording events.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/asyn/asyn_http_file.h"
#include "support/temp_dir.h"

namespace ky::testing {

// Accepts connections on 127.0.0.1 (ephemeral port) and runs `script(fd)` for each on the
// server's own thread. Destruction stops accepting, shuts every connection and joins.
class ScriptServer {
public:
    using Script = std::function<void(int fd, ScriptServer& self)>;

    // Listens on 127.0.0.1, or on ::1 with `ipv6`.
    explicit ScriptServer(Script script, bool ipv6 = false) : m_script(std::move(script)), m_ipv6(ipv6) {
        m_listen = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 sa6{};
        sa6.sin6_family = AF_INET6;
        sa6.sin6_addr = in6addr_loopback;
        sockaddr* addr = ipv6 ? reinterpret_cast<sockaddr*>(&sa6) : reinterpret_cast<sockaddr*>(&sa);
        socklen_t len = ipv6 ? sizeof sa6 : sizeof sa;
        ::bind(m_listen, addr, len);
        ::listen(m_listen, 16);
        ::getsockname(m_listen, addr, &len);
        m_port = ntohs(ipv6 ? sa6.sin6_port : sa.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~ScriptServer() {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> lock(m_mu);
            for (int fd : m_conns) ::shutdown(fd, SHUT_RDWR);
        }
        m_thread.join();
        ::close(m_listen);
    }
    int Port() const { return m_port; }
    std::string Url(const std::string& path) const {
        return (m_ipv6 ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(m_port) + path;
    }
    bool Stopping() const { return m_stop; }
    int Connections() const { return m_count; }

    // Reads until the end of a request head (CR LF CR LF); the head's text ("" at end of stream).
    static std::string ReadHead(int fd) {
        std::string got;
        char c;
        while (got.find("\r\n\r\n") == std::string::npos) {
            if (::recv(fd, &c, 1, 0) != 1) return "";
            got += c;
        }
        return got;
    }
    static void Send(int fd, const std::string& bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    // Sleeps `ms` unless the server is stopping; false when stopping.
    bool Pause(int ms) {
        for (int i = 0; i < ms && !m_stop; i += 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return !m_stop;
    }

private:
    void Run() {
        std::vector<std::thread> workers;
        for (;;) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 || m_stop) {
                if (fd >= 0) ::close(fd);
                break;
            }
            ++m_count;
            {
                std::lock_guard<std::mutex> lock(m_mu);
                m_conns.push_back(fd);
            }
            workers.emplace_back([this, fd] {
                m_script(fd, *this);
                ::shutdown(fd, SHUT_WR);
            });
        }
        for (auto& t : workers) t.join();
        std::lock_guard<std::mutex> lock(m_mu);
        for (int fd : m_conns) ::close(fd);
    }

    Script m_script;
    bool m_ipv6 = false;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_count{0};
    std::mutex m_mu;
    std::vector<int> m_conns;
    std::thread m_thread;
};

// Points TMPDIR at `dir` for the scope (the user's temporary folder of the code under test),
// restoring the previous value afterwards.
class ScopedTmpdir {
public:
    explicit ScopedTmpdir(const std::string& dir) {
        const char* old = std::getenv("TMPDIR");
        m_had = old != nullptr;
        if (old) m_old = old;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~ScopedTmpdir() {
        if (m_had)
            ::setenv("TMPDIR", m_old.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    ScopedTmpdir(const ScopedTmpdir&) = delete;
    ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

private:
    bool m_had = false;
    std::string m_old;
};

// Records what an asyn_http delivers.
struct HttpRecorder : win32::net::asyn_http_event {
    struct Response {
        int id;
        int status;
        std::string body;
        win32::net::http_headers headers;
        win32::net::http_headers trailers;
        std::vector<win32::net::http_chunk> chunks;
        std::uint64_t chunkCount;
    };
    std::vector<Response> responses;
    std::vector<std::pair<int, int>> errors;  // (id, code)
    std::vector<std::string> order;           // "sent", "response", "error"
    std::function<void()> onDone;

    int on_asyn_http_response(int id, win32::net::http_response& r) override {
        responses.push_back({id, r.status, r.body, r.headers, r.trailers, r.chunks, r.chunk_count});
        order.push_back("response");
        if (onDone) onDone();
        return 0;
    }
    int on_asyn_http_error(int id, int code) override {
        errors.emplace_back(id, code);
        order.push_back("error");
        if (onDone) onDone();
        return 0;
    }
    int on_asyn_http_send_progress(int, const win32::net::http_request&, std::uint64_t sent,
                                   std::uint64_t total) override {
        if (sent == total) order.push_back("sent");
        return 0;
    }
    std::size_t Outcomes() const { return responses.size() + errors.size(); }
};

// Records what an asyn_http_file delivers.
struct FileRecorder : win32::net::asyn_http_file_event {
    std::vector<int> results;  // ready results
    std::vector<int> errors;   // error codes
    std::string lastPath;
    std::function<void()> onDone;

    void on_asyn_http_file_ready(int, const std::string&, const std::string& path, int result) override {
        results.push_back(result);
        lastPath = path;
        if (onDone) onDone();
    }
    void on_asyn_http_file_error(int, const std::string&, int code) override {
        errors.push_back(code);
        if (onDone) onDone();
    }
    std::size_t Outcomes() const { return results.size() + errors.size(); }
};

}  // namespace ky::testing
