// HTTPS and plain HTTP servers on 127.0.0.1 with an ephemeral port, with scripted answers and
// faults per path and a capture of every request, for exact assertions in tests.
//
// Answers are chosen per path (the request target without its query): first the queue set with
// QueueAnswers, one answer per request; then the handler or fixed answer set with SetHandler or
// SetAnswer; else the default handler (SetDefaultHandler) or answer (SetDefaultAnswer; 404 with
// an empty body at first). Every request is captured before
// its answer is chosen, so a test can wait for a request whose answer stalls.
//
// Thread-safe. Destruction stops the server and releases every stalled answer first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/TestPki.h"

namespace httplib {
class Server;
}

namespace ky::testkit {

struct Answer {
    enum class Fault {
        kNone,
        kReset,               // the connection is reset (RST) instead of answering
        kCloseWithoutAnswer,  // the connection is closed (FIN) without a byte of answer
    };

    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // extra answer headers
    std::uint32_t delayMs = 0;  // wait before answering (released early when the server stops)
    Fault fault = Fault::kNone;

    static Answer Json(std::string body, int status = 200);
    static Answer Status(int status);                          // empty body
    static Answer Sized(std::size_t bytes, int status = 200);  // `bytes` of 'x'
    static Answer NonJson();                                   // a 200 HTML page
    static Answer Redirect(int status, const std::string& location);
    static Answer Stall(std::uint32_t ms);  // 200 "{}" after `ms`
    static Answer Reset();
    static Answer CloseWithoutAnswer();
};

struct CapturedRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // as sent: path and query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int remotePort = 0;        // the client's port: one value per connection
    bool tlsResumed = false;   // the connection's TLS session was resumed, not negotiated afresh

    // Value of the first header named `name` (case-insensitive); empty when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

// Listens with a backlog of 4096 (the kernel may cap it at net.core.somaxconn), so a crowd of
// clients connecting at once is served instead of waiting for SYN retransmits.
class LoopbackServer {
public:
    struct Options {
        bool tls = true;
        CertKind cert = CertKind::kValid;
        const TestPki* pki = nullptr;  // null: TestPki::Shared()
        int threads = 16;              // connections served at once
        // Connections stay open for further requests (up to 1000, idle up to keepAliveSeconds); false: every
        // answer closes its connection, so each request of a client arrives on a new one.
        bool keepAlive = true;
        std::string address = "127.0.0.1";  // a loopback address
        int port = 0;  // 0: an ephemeral port; else this one (throws when taken)
        // Non-empty: the server's certificate and key, in place of the PKI's.
        std::string certPem{}, keyPem{};
        // Non-zero: request bodies beyond this many bytes are refused before they are read
        // (see LimitRequestBodies).
        std::size_t maxBodyBytes = 0;
        int keepAliveSeconds = 1;  // how long an idle kept connection stays open
    };

    using Handler = std::function<Answer(const CapturedRequest&)>;

    LoopbackServer();  // HTTPS with the valid certificate
    explicit LoopbackServer(Options options);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int Port() const;
    bool Tls() const;
    // "https://127.0.0.1:port" + path (or "http://...", with the server's address).
    std::string Url(const std::string& path) const;
    // The same with `host` in place of the address (for a pinned host name).
    std::string UrlFor(const std::string& host, const std::string& path) const;

    void SetAnswer(const std::string& path, Answer answer);
    void SetHandler(const std::string& path, Handler handler);
    void QueueAnswers(const std::string& path, std::vector<Answer> answers);
    void SetDefaultAnswer(Answer answer);
    void SetDefaultHandler(Handler handler);  // every path without an answer of its own

    std::vector<CapturedRequest> Requests() const;
    std::size_t RequestCount() const;
    // Connections that carried the captured requests (distinct client ports).
    std::size_t ConnectionCount() const;
    // True once at least `count` requests were captured within `timeoutMs`.
    bool WaitForRequests(std::size_t count, std::uint32_t timeoutMs) const;
    void ClearRequests();

    // Ends every delay in progress now (their answers are then sent).
    void ReleaseStalled();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Makes `server` refuse, before reading a byte of it, a request body it could not bound: 413 for
// a Content-Length above `maxBytes`, 411 for a chunked body or a POST, PUT or PATCH without a
// length, 415 for a compressed one (it would grow while it is read). The connection is closed
// after the refusal.
void LimitRequestBodies(httplib::Server& server, std::size_t maxBytes);

// A loopback port on which nothing listens (connections are refused), held for the rest of the
// process so that no other socket can take it.
int UnusedLoopbackPort();

}  // namespace ky::testkit
