/*
 * One background thread accepts loopback connections and plays a scripted behaviour on each,
 * taking queued ones first and the standing one after that. The test's threads change the script
 * and read the connection count under a mutex shared with that thread. The constructor opens the
 * socket and the wake pipe before the thread starts; the destructor writes to the pipe, joins the
 * thread and only then closes the descriptors it was using.
 */
#include "support/RawTcpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ky::testkit {

struct RawTcpServer::Impl {
    int listenFd = -1;
    int wakePipe[2] = {-1, -1};
    int port = 0;
    std::thread thread;

    // Guards standing, queued, held and connections. The descriptors and the port are set before
    // the thread starts, so they are read without it.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    TcpBehaviour standing;
    std::deque<TcpBehaviour> queued;
    std::vector<int> held;
    std::size_t connections = 0;

    void Run() {
        for (;;) {
            pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            // The wake pipe is checked before the listener, so a stop request wins over a waiting
            // connection.
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            TcpBehaviour b;
            {
                // The behaviour is moved or copied out so that the lock ends before Handle, which
                // locks the same non-recursive mutex for kHold and may block in send.
                std::lock_guard<std::mutex> lock(mu);
                if (!queued.empty()) {
                    b = std::move(queued.front());
                    queued.pop_front();
                } else {
                    b = standing;
                }
                ++connections;
            }
            // Waiters wake once the connection is counted, which can be before its behaviour has
            // been carried out.
            cv.notify_all();
            Handle(fd, b);
        }
    }

    void Handle(int fd, const TcpBehaviour& b) {
        switch (b.kind) {
            case TcpBehaviour::Kind::kSendAndClose: {
                std::size_t off = 0;
                while (off < b.text.size()) {
                    // send may take only part of the text, so the loop resumes at off.
                    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a
                    // SIGPIPE.
                    ssize_t n = send(fd, b.text.data() + off, b.text.size() - off, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    off += static_cast<std::size_t>(n);
                }
                close(fd);
                break;
            }
            case TcpBehaviour::Kind::kHold: {
                std::lock_guard<std::mutex> lock(mu);
                held.push_back(fd);
                break;
            }
            case TcpBehaviour::Kind::kReset: {
                // Lingering switched on with a zero timeout makes close drop the connection with
                // RST instead of FIN.
                linger l{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                close(fd);
                break;
            }
            case TcpBehaviour::Kind::kCloseAtOnce:
                close(fd);
                break;
        }
    }
};

RawTcpServer::RawTcpServer(TcpBehaviour behaviour) : m_impl(std::make_unique<Impl>()) {
    Impl& impl = *m_impl;
    impl.standing = std::move(behaviour);
    impl.listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, so bind lets the kernel pick a free one, and getsockname writes
    // the chosen port back into addr.
    if (impl.listenFd < 0 || bind(impl.listenFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(impl.listenFd, 128) != 0 ||
        getsockname(impl.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        pipe2(impl.wakePipe, O_CLOEXEC) != 0) {
        if (impl.listenFd >= 0) close(impl.listenFd);
        throw std::runtime_error("raw TCP server: cannot listen");
    }
    impl.port = ntohs(addr.sin_port);
    impl.thread = std::thread([&impl] { impl.Run(); });
}

RawTcpServer::~RawTcpServer() {
    char c = 0;
    (void)!write(m_impl->wakePipe[1], &c, 1);
    m_impl->thread.join();
    // The thread has ended, so held can be read without the lock.
    for (int fd : m_impl->held) close(fd);
    close(m_impl->listenFd);
    close(m_impl->wakePipe[0]);
    close(m_impl->wakePipe[1]);
}

int RawTcpServer::Port() const { return m_impl->port; }

void RawTcpServer::SetBehaviour(TcpBehaviour behaviour) {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    m_impl->standing = std::move(behaviour);
}

void RawTcpServer::QueueBehaviour(TcpBehaviour behaviour) {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    m_impl->queued.push_back(std::move(behaviour));
}

std::size_t RawTcpServer::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->connections;
}

bool RawTcpServer::WaitForConnections(std::size_t count, std::uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_impl->mu);
    return m_impl->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return m_impl->connections >= count; });
}

std::string DaytimeServer::LineFor(std::int64_t unixSeconds) {
    // "JJJJJ YR-MO-DA HH:MM:SS TT L H msADV UTC(NIST) OTM", the day number being the MJD.
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Day 40587 is the MJD of the Unix epoch: 86400 seconds give 1 + 40587 = 40588.
    long mjd = static_cast<long>(unixSeconds / 86400) + 40587;
    char buf[96];
    std::snprintf(buf, sizeof buf,
                  "\n%05ld %02d-%02d-%02d %02d:%02d:%02d 00 0 0 950.0 UTC(NIST) *\n", mjd,
                  tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace ky::testkit
