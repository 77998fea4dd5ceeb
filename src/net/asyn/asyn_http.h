// asyn_http: a small HTTP/1.1 client for plain "http://" URLs on asyn_tcp_socket, running on
// its owner's thread. One request at a time; the response is parsed as it arrives (identity or
// chunked body, chunk extensions, trailers), interim 1xx answers are skipped, redirects
// 301/302/303/307 are followed (at most five per request), and the connection is kept when the
// request and the response both say "Connection: Keep-Alive". Header names compare
// case-insensitively. A GET sent on a kept connection that the server had closed, and of whose
// answer nothing arrived, is sent once more on a new connection.
//
// Every request that send_request()/get() accepted (true) ends in exactly one
// on_asyn_http_response or on_asyn_http_error, on the owner thread, after the client is idle
// again (so the event may start the next request from inside it). A refused call (false) sends
// nothing and calls nothing. close() abandons a request without a callback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/asyn/asyn_tcp_socket.h"

namespace ky::win32::net {

// The client's error codes, besides the socket's numbers and 995.
constexpr int kHttpErrMalformed = 25000021;      // chunk without CR LF; head, chunk line or trailers over the limit
constexpr int kHttpErrClosedEarly = 26000001;    // connection closed before the response was complete
constexpr int kHttpErrTooManyRedirects = 26000002;
constexpr int kHttpErrBadRedirect = 26000003;    // the redirect target cannot be requested
constexpr int kHttpErrBadHead = 26000004;
constexpr int kHttpErrBadChunkSize = 26000007;
// Parser results that are not errors of a request.
constexpr int kHttpParseNoData = 20100001;
constexpr int kHttpParseAlreadyComplete = 20100013;
constexpr int kHttpParseMoreData = 20100018;

constexpr std::size_t kHeadLimit = 8193;       // bytes pending without a head's end
constexpr std::size_t kChunkLineLimit = 8192;  // bytes pending without a chunk-size line's end
constexpr std::size_t kTrailerLimit = 8193;    // bytes pending without the trailers' end
constexpr int kMaxRedirects = 5;
constexpr std::int64_t kReserveCap = 8 << 20;  // most a "Content-Length" reserves up front
constexpr std::size_t kMaxChunkRecords = 8;    // chunk records a response keeps; the rest are counted

using http_header = std::pair<std::string, std::string>;

// Ordered (name, value) pairs; duplicates allowed. Names compare case-insensitively (ASCII), as
// HTTP's do.
struct http_headers {
    std::vector<http_header> items;

    // Value of the first pair named `name`; empty when none.
    const std::string& find(const std::string& name) const;
    bool contains(const std::string& name) const;
    // Replaces the first match's value, removes the pair when `value` is empty, appends when
    // there is no match.
    void set(const std::string& name, const std::string& value);
    void add(std::string name, std::string value) { items.emplace_back(std::move(name), std::move(value)); }
};

struct http_request {
    std::string method = "GET";
    std::string uri = "/";
    std::string version = "HTTP/1.1";
    http_headers headers;
    std::string body;

    void reset();
    // The request as sent. False when a line would hold CR, LF or NUL (which would let the text
    // of a URL or header add lines of its own). Bytes of the target that a request line cannot
    // carry (spaces, controls, non-ASCII) go out percent-encoded.
    bool serialize(std::string& out) const;
};

struct http_chunk {
    unsigned size = 0;
    std::vector<http_header> extensions;
};

struct http_response {
    std::string version = "HTTP/1.1";
    int status = 200;
    std::string reason = "OK";
    http_headers headers;
    std::string body;  // the bytes the event chose to keep
    std::vector<http_chunk> chunks;  // the first kMaxChunkRecords chunks of a chunked body
    std::uint64_t chunk_count = 0;   // every non-final chunk
    http_headers trailers;
};

// The RFC 2616 reason phrase of `status`; empty for codes it does not name.
const char* http_reason_phrase(int status);

// Incremental response parser. Results: 0 the response is complete; kHttpParseMoreData; or an
// error code (kHttpErrMalformed, kHttpErrBadHead, kHttpErrBadChunkSize). The body bytes that one
// call produced are appended to `body`. Limits hold whatever the split of the input. Interim
// (1xx) heads are dropped; a "Content-Length" beyond 64 bits fails the head.
class http_response_parser {
public:
    int parse(http_response& response, const char* data, std::size_t len, std::string& body);
    // The server closed the connection: an identity body of unknown length is complete now.
    bool complete_by_close();

    bool head_done() const { return m_headDone; }
    bool chunked() const { return m_chunked; }
    bool complete() const { return m_complete; }
    std::int64_t content_length() const { return m_contentLength; }
    // Body bytes delivered so far (decoded bytes for a chunked body).
    std::uint64_t body_received() const { return m_bodyReceived; }

private:
    int parse_head(http_response& response);
    int parse_chunked(http_response& response, std::string& body);
    void deliver_identity(const char* data, std::size_t len, std::string& body);

    std::string m_pending;
    bool m_headDone = false;
    bool m_chunked = false;
    std::int64_t m_contentLength = -1;
    std::uint64_t m_bodyReceived = 0;
    std::string m_chunkPending;
    std::size_t m_chunkPos = 0;  // start of the unprocessed part of m_chunkPending
    unsigned m_chunkSize = 0;
    unsigned m_chunkReceived = 0;
    bool m_lastChunkSeen = false;
    bool m_chunksDone = false;
    bool m_complete = false;
};

// Parses "http://host[:port][/path]" (the prefix in any case). False when the host is empty or
// holds characters a host name cannot, or the port is 0 or above 65535. `path` is "/" when the
// URL has none.
bool parse_http_url(const std::string& url, std::string& host, std::uint16_t& port,
                    std::string& path);

// Parses one header block ("Name: value" lines, each ending in CR LF, up to the CR LF of the
// empty line). False when a line has an empty name or value, no colon, or no LF.
bool parse_header_lines(const std::string& text, std::size_t begin, std::size_t end,
                        http_headers& out);

class asyn_http_event {
public:
    virtual ~asyn_http_event() = default;
    // `response` is the client's and valid only during the call.
    virtual int on_asyn_http_response(int id, http_response& response) = 0;
    virtual int on_asyn_http_error(int id, int code) = 0;
    // Body bytes as they arrive (head filled in). Clearing `keep` leaves them out of
    // response.body. A non-zero result stops processing of the received block.
    virtual int on_asyn_http_data(int id, http_response& response, const char* data, int len,
                                  std::uint64_t offset, bool& keep) {
        return 0;
    }
    virtual int on_asyn_http_send_progress(int id, const http_request& request,
                                           std::uint64_t sent, std::uint64_t total) {
        return 0;
    }
};

class asyn_http : public asyn_tcp_socket_event {
public:
    explicit asyn_http(asyn_http_event* event);
    ~asyn_http() override;
    asyn_http(const asyn_http&) = delete;
    asyn_http& operator=(const asyn_http&) = delete;

    // GET `url` with the "Host" header, then `headers` in their order. False while busy or for
    // a URL parse_http_url refuses.
    bool get(int id, const std::string& url, const std::vector<http_header>& headers);
    // Sends `request` to the host and port of its "Host" header, reusing the connection when it
    // goes to the same host and port. False while busy, without a usable "Host" header, when the
    // request cannot be serialised or the socket refuses it.
    bool send_request(int id, const http_request& request);
    // Abandons any request without a callback and shuts the connection down.
    void close();
    // Inactivity time-out (ms) for a request's connection and response; -1 (the default): none.
    void set_response_timeout(int ms) { m_responseTimeout = ms; }
    // When set, a redirect to another host or port than the request's fails with
    // kHttpErrBadRedirect (another scheme always does).
    void set_same_origin_redirects(bool on) { m_sameOriginRedirects = on; }

    bool busy() const { return m_busy; }
    const asyn_tcp_socket& socket_for_testing() const { return m_socket; }

private:
    int on_connect(std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t) override { return 0; }
    int on_send_complete(int total) override;
    int on_send_progress(int sent, int total) override;
    int on_recv(const char* data, int len, int& consumed) override;
    int on_error(int code) override;
    int on_close() override;

    bool start(int id, const http_request& request);
    bool retry_on_new_connection();
    void completion_check();
    void redirect();
    void reset_request_state();
    void fail(int code);

    asyn_http_event* m_event;
    asyn_tcp_socket m_socket;
    std::string m_host;
    int m_responseTimeout = -1;
    int m_id = 0;
    bool m_busy = false;
    bool m_requestSent = false;
    bool m_responseComplete = false;
    std::uint16_t m_port = 80;
    int m_redirectCount = 0;
    bool m_sameOriginRedirects = false;
    bool m_sentOnKeptConnection = false;  // the request went out on a connection kept from before
    http_request m_request;
    std::unique_ptr<http_response> m_response;
    std::unique_ptr<http_response_parser> m_parser;
    std::string m_piece;  // the body bytes of one received block, reused
    std::uint64_t m_generation = 0;  // bumped when a request ends: a callback knows it is over
    std::shared_ptr<bool> m_alive;
};

}  // namespace ky::win32::net
