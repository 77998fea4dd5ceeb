// A plain TCP server on 127.0.0.1 with an ephemeral port and one scripted behaviour per
// connection, for what an HTTP server cannot do: a daytime answer (text, then close at once), a
// server that accepts and then never says a word, a reset on accept.
//
// Thread-safe. Destruction closes every held connection and stops the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace ky::testkit {

struct TcpBehaviour {
    enum class Kind {
        kSendAndClose,  // write `text`, then close
        kHold,          // accept and keep the connection open, silent, until destruction
        kReset,         // reset (RST) at once
        kCloseAtOnce,   // close (FIN) without a byte
    };
    Kind kind = Kind::kSendAndClose;
    std::string text;

    static TcpBehaviour Send(std::string text) { return {Kind::kSendAndClose, std::move(text)}; }
    static TcpBehaviour Hold() { return {Kind::kHold, {}}; }
    static TcpBehaviour Reset() { return {Kind::kReset, {}}; }
    static TcpBehaviour CloseAtOnce() { return {Kind::kCloseAtOnce, {}}; }
};

class RawTcpServer {
public:
    explicit RawTcpServer(TcpBehaviour behaviour);
    ~RawTcpServer();
    RawTcpServer(const RawTcpServer&) = delete;
    RawTcpServer& operator=(const RawTcpServer&) = delete;

    int Port() const;
    // The behaviour of every later connection without a queued one.
    void SetBehaviour(TcpBehaviour behaviour);
    // One behaviour per connection, in order, before the standing one.
    void QueueBehaviour(TcpBehaviour behaviour);
    std::size_t ConnectionCount() const;
    bool WaitForConnections(std::size_t count, std::uint32_t timeoutMs) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The daytime service (RFC 867): each connection gets `text` and is closed at once.
class DaytimeServer : public RawTcpServer {
public:
    // A line in the form the national time services use, for the given UTC time.
    static std::string LineFor(std::int64_t unixSeconds);
    explicit DaytimeServer(std::string text) : RawTcpServer(TcpBehaviour::Send(std::move(text))) {}
    void SetText(std::string text) { SetBehaviour(TcpBehaviour::Send(std::move(text))); }
};

}  // namespace ky::testkit
