/*
 * Wraps the Linux socket calls so that callers get Windows socket error numbers instead of errno
 * values. A caller creates a descriptor, starts a connect, waits for writability and reads the
 * pending error before it transfers data. Nothing is stored here: the descriptor is the only
 * state, and the caller owns it.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/errors.h"

namespace ky::platform {

std::uint32_t ParseIPv4(const std::string& text) {
    in_addr a{};
    // inet_aton accepts the same shorthand forms as inet_addr, without its all-ones ambiguity.
    if (text.empty() || inet_aton(text.c_str(), &a) == 0) return kInaddrNone;
    return a.s_addr;
}

// `out` is written only on success. The brackets come off first, so "[::1]" (5 characters) is
// parsed as "::1".
bool ParseIPv6(const std::string& text, std::uint8_t out[16]) {
    std::string bare = text;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    in6_addr a{};
    if (bare.find(':') == std::string::npos || inet_pton(AF_INET6, bare.c_str(), &a) != 1)
        return false;
    for (int i = 0; i < 16; ++i) out[i] = a.s6_addr[i];
    return true;
}

int TcpCreate(int* winError, bool ipv6) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (winError) *winError = WinErrorFromErrno(errno);
        return kInvalidSocket;
    }
    // The result is ignored because the socket works without the option; small writes may then
    // just be delayed.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

namespace {

// connect(2) retried across signals; 0 or the mapped error.
int ConnectRetrying(int fd, const sockaddr* sa, socklen_t len) {
    int rc;
    // On a non-blocking socket EINPROGRESS also leaves this loop as a mapped error, so a nonzero
    // result need not mean that the attempt is over.
    do {
        rc = ::connect(fd, sa, len);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : WinErrorFromErrno(errno);
}

}  // namespace

int TcpConnect(int fd, std::uint32_t addr, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(port);
    return ConnectRetrying(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

int TcpConnect6(int fd, const std::uint8_t addr[16], std::uint16_t port) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    for (int i = 0; i < 16; ++i) sa.sin6_addr.s6_addr[i] = addr[i];
    sa.sin6_port = htons(port);
    return ConnectRetrying(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

int TcpPendingError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so a second call gives 0 unless a new error arose.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return WinErrorFromErrno(errno);
    return err == 0 ? 0 : WinErrorFromErrno(err);
}

long TcpSend(int fd, const void* data, std::size_t len) {
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // would by default end the process.
        n = ::send(fd, data, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n >= 0 ? static_cast<long>(n) : -static_cast<long>(WinErrorFromErrno(errno));
}

long TcpRecv(int fd, void* data, std::size_t len) {
    ssize_t n;
    do {
        n = ::recv(fd, data, len, 0);
    } while (n < 0 && errno == EINTR);
    return n >= 0 ? static_cast<long>(n) : -static_cast<long>(WinErrorFromErrno(errno));
}

namespace {

bool Address(int fd, bool local, std::uint32_t& addr, std::uint16_t& port) {
    addr = 0;
    port = 0;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const int rc = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                         : ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    // An IPv6 socket reports another family, so it gives false and the zeros set above stay.
    if (rc != 0 || sa.sin_family != AF_INET) return false;
    addr = sa.sin_addr.s_addr;
    port = ntohs(sa.sin_port);
    return true;
}

}  // namespace

bool TcpLocalAddress(int fd, std::uint32_t& addr, std::uint16_t& port) {
    return Address(fd, true, addr, port);
}

bool TcpPeerAddress(int fd, std::uint32_t& addr, std::uint16_t& port) {
    return Address(fd, false, addr, port);
}

void TcpClose(int fd) {
    // kInvalidSocket is -1, so closing a socket that was never created does nothing.
    if (fd >= 0) ::close(fd);
}

}  // namespace ky::platform
