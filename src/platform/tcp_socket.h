// Non-blocking TCP sockets (IPv4, and IPv6 where a name has only that) for the plain-HTTP
// stack, with Winsock's error numbers.
//
// Every call that fails returns the Windows socket number (10035 "would block" for a connect or
// transfer that cannot complete now, 10061 refused, ...) and leaves the descriptor as it was.
// Readiness is watched with WatchSocket (message_loop.h) on the owner thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ky::platform {

constexpr int kInvalidSocket = -1;
constexpr std::uint32_t kInaddrNone = 0xFFFFFFFFu;

// Address in network byte order from dotted text, as inet_addr: kInaddrNone when `text` is not
// a dotted IPv4 address.
std::uint32_t ParseIPv4(const std::string& text);

// IPv6 address bytes from text, with or without brackets ("[2001:2::1]"); false when `text`
// is no IPv6 address.
bool ParseIPv6(const std::string& text, std::uint8_t out[16]);

// A non-blocking, close-on-exec stream socket (IPv4, or IPv6 with `ipv6`) with Nagle's algorithm
// off; kInvalidSocket with `*winError` set on failure.
int TcpCreate(int* winError, bool ipv6 = false);
// Starts a connect to `addr` (network order) and `port`. 0 when connected at once, 10035 while
// under way (wait for writability, then TcpPendingError), else the error.
int TcpConnect(int fd, std::uint32_t addr, std::uint16_t port);
// The same for an IPv6 socket and address.
int TcpConnect6(int fd, const std::uint8_t addr[16], std::uint16_t port);
// The socket's pending error (SO_ERROR) as a Windows number; 0 when none.
int TcpPendingError(int fd);
// Sends up to `len` bytes: the count sent (>= 0), or -(Windows error), e.g. -10035.
long TcpSend(int fd, const void* data, std::size_t len);
// Receives up to `len` bytes: the count (0 = end of stream), or -(Windows error).
long TcpRecv(int fd, void* data, std::size_t len);
// Local and remote address (network order) and port (host order); false leaves them 0.
bool TcpLocalAddress(int fd, std::uint32_t& addr, std::uint16_t& port);
bool TcpPeerAddress(int fd, std::uint32_t& addr, std::uint16_t& port);
void TcpClose(int fd);

}  // namespace ky::platform
