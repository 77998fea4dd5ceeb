// A small HTTP proxy on 127.0.0.1 with an ephemeral port, for tests of clients behind a proxy.
//
// It tunnels CONNECT requests (HTTPS: the client's TLS runs end to end through the tunnel) and
// forwards plain requests in absolute form ("POST http://host:port/path"). Whatever host a
// request names, the proxy connects to that port on 127.0.0.1, so names that only the client's
// pins know still reach the kit's servers, and no traffic leaves loopback. Each client
// connection is relayed to the one upstream its first request named.
//
// Thread-safe. Destruction closes every connection and waits for its threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace ky::testkit {

class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    int Port() const;
    // "http://127.0.0.1:port", as a proxy variable or setting names it.
    std::string Url() const;
    // The first request line of every client connection, in order ("CONNECT host:port
    // HTTP/1.1", "POST http://host:port/path HTTP/1.1").
    std::vector<std::string> Requests() const;
    std::size_t ConnectCount() const;  // how many of them were CONNECT tunnels

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace ky::testkit
