#include "support/ConnectProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ky::testkit {

namespace {

int ConnectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool SendAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The port of "host:port" or of "http://host:port/...", 80 when none is written; 0 when bad.
int PortOf(std::string target, std::string* path) {
    const std::string scheme = "http://";
    if (target.compare(0, scheme.size(), scheme) == 0) {
        target.erase(0, scheme.size());
        const std::size_t slash = target.find('/');
        if (path) *path = slash == std::string::npos ? "/" : target.substr(slash);
        if (slash != std::string::npos) target.erase(slash);
    }
    const std::size_t colon = target.rfind(':');
    if (colon == std::string::npos) return 80;
    const int port = std::atoi(target.c_str() + colon + 1);
    return port > 0 && port < 65536 ? port : 0;
}

}  // namespace

struct ConnectProxy::Impl {
    int listenFd = -1;
    int port = 0;
    int stopPipe[2] = {-1, -1};
    std::thread acceptor;

    mutable std::mutex mu;
    std::vector<std::string> requests;
    std::size_t connects = 0;
    std::list<std::thread> relays;
    std::list<int> openFds;

    void Track(int fd) {
        std::lock_guard<std::mutex> lock(mu);
        openFds.push_back(fd);
    }
    void Untrack(int fd) {
        std::lock_guard<std::mutex> lock(mu);
        openFds.remove(fd);
    }

    void Accept() {
        for (;;) {
            pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            Track(client);
            std::lock_guard<std::mutex> lock(mu);
            relays.emplace_back([this, client] { Serve(client); });
        }
    }

    void Serve(int client) {
        // The request head, up to the blank line.
        std::string head;
        char buf[16384];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            ssize_t n = recv(client, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t end = head.find("\r\n\r\n");
        const std::size_t lineEnd = head.find("\r\n");
        int upstream = -1;
        if (end != std::string::npos) {
            const std::string line = head.substr(0, lineEnd);
            const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
            const std::string method = line.substr(0, sp1);
            const std::string target =
                sp1 != std::string::npos && sp2 > sp1 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : "";
            {
                std::lock_guard<std::mutex> lock(mu);
                requests.push_back(line);
                if (method == "CONNECT") ++connects;
            }
            std::string path;
            const int port = PortOf(target, method == "CONNECT" ? nullptr : &path);
            if (port > 0) upstream = ConnectLoopback(port);
            if (upstream >= 0) {
                Track(upstream);
                bool ok;
                if (method == "CONNECT") {
                    const char reply[] = "HTTP/1.1 200 Connection established\r\n\r\n";
                    ok = SendAll(client, reply, sizeof reply - 1) &&
                         SendAll(upstream, head.data() + end + 4, head.size() - end - 4);
                } else {
                    // Origin form for the server; the rest of the head and any body as sent.
                    const std::string rewritten =
                        method + " " + path + line.substr(sp2) + head.substr(lineEnd);
                    ok = SendAll(upstream, rewritten.data(), rewritten.size());
                }
                if (ok) Relay(client, upstream);
            } else {
                const char reply[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
                SendAll(client, reply, sizeof reply - 1);
            }
        }
        if (upstream >= 0) {
            Untrack(upstream);
            close(upstream);
        }
        Untrack(client);
        close(client);
    }

    void Relay(int a, int b) {
        char buf[16384];
        for (;;) {
            pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
            if (poll(fds, 3, -1) < 0) continue;
            if (fds[2].revents) return;
            for (int i = 0; i < 2; ++i) {
                if (!fds[i].revents) continue;
                ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0 || !SendAll(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) return;
            }
        }
    }
};

ConnectProxy::ConnectProxy() : m_impl(std::make_unique<Impl>()) {
    Impl& impl = *m_impl;
    if (pipe2(impl.stopPipe, O_CLOEXEC) != 0) throw std::runtime_error("proxy: no pipe");
    impl.listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (impl.listenFd < 0 || bind(impl.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(impl.listenFd, 256) != 0 ||
        getsockname(impl.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("proxy: cannot listen");
    impl.port = ntohs(addr.sin_port);
    impl.acceptor = std::thread([&impl] { impl.Accept(); });
}

ConnectProxy::~ConnectProxy() {
    Impl& impl = *m_impl;
    const char stop = 1;
    [[maybe_unused]] ssize_t n = write(impl.stopPipe[1], &stop, 1);
    impl.acceptor.join();
    {
        std::lock_guard<std::mutex> lock(impl.mu);
        for (int fd : impl.openFds) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : impl.relays) t.join();
    close(impl.listenFd);
    close(impl.stopPipe[0]);
    close(impl.stopPipe[1]);
}

int ConnectProxy::Port() const { return m_impl->port; }

std::string ConnectProxy::Url() const { return "http://127.0.0.1:" + std::to_string(Port()); }

std::vector<std::string> ConnectProxy::Requests() const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->requests;
}

std::size_t ConnectProxy::ConnectCount() const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->connects;
}

}  // namespace ky::testkit
