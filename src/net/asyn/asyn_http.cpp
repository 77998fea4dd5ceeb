#include "net/asyn/asyn_http.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/errors.h"
#include "platform/tcp_socket.h"

namespace ky::win32::net {

namespace {

// http_headers::find returns a reference to this on a miss, so it has to outlive the call.
const std::string kEmpty;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IEquals(const char* a, std::size_t an, const char* b, std::size_t bn) {
    if (an != bn) return false;
    for (std::size_t i = 0; i < an; ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

bool IEquals(const std::string& a, const char* b) { return IEquals(a.data(), a.size(), b, std::strlen(b)); }
bool IEquals(const std::string& a, const std::string& b) { return IEquals(a.data(), a.size(), b.data(), b.size()); }

bool IStartsWith(const std::string& a, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    if (a.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (Lower(a[i]) != Lower(prefix[i])) return false;
    return true;
}

// Leaves out ':', '@' and brackets, so user information and IPv6 literals in a URL are refused.
bool HostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

std::uint16_t ReadPort(const std::string& text);

// "host[:port]" of a URL or a Host header: a name, a dotted address or a bracketed IPv6
// address ("[2001:2::1]:8080"), whose colons are not the port's; otherwise the port follows the
// last colon of a URL's authority and the first of a Host header. False when the host is empty
// or holds anything else, or the port is 0.
bool SplitAuthority(const std::string& authority, bool lastColon, std::string& host,
                    std::uint16_t& port) {
    std::size_t colon;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        std::uint8_t bytes[16];
        if (close == std::string::npos || !platform::ParseIPv6(authority.substr(0, close + 1), bytes))
            return false;
        if (close + 1 < authority.size() && authority[close + 1] != ':') return false;
        host = authority.substr(0, close + 1);
        colon = close + 1 < authority.size() ? close + 1 : std::string::npos;
    } else {
        colon = lastColon ? authority.rfind(':') : authority.find(':');
        host = colon == std::string::npos ? authority : authority.substr(0, colon);
        if (!std::all_of(host.begin(), host.end(), HostChar)) return false;
    }
    port = colon == std::string::npos ? 80 : ReadPort(authority.substr(colon + 1));
    return !host.empty() && port != 0;
}

// Port text as atol reads it; 0 for anything outside 1..65535.
std::uint16_t ReadPort(const std::string& text) {
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') return 0;
    unsigned long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<unsigned long>(*p - '0');
        // Testing inside the loop keeps v small however long the digit run is: it can reach at
        // most 655359 before this returns.
        if (v > 65535) return 0;
        ++p;
    }
    return static_cast<std::uint16_t>(v);
}

std::string Trim(const std::string& s, bool quotes) {
    std::size_t b = 0, e = s.size();
    auto skip = [quotes](char c) { return c == ' ' || c == '\t' || (quotes && c == '"'); };
    while (b < e && skip(s[b])) ++b;
    while (e > b && skip(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// "size[;ext[=value]]..." -> size and extensions. False when the size is not hexadecimal or does
// not fit 32 bits.
bool ParseChunkLine(const std::string& line, unsigned& size, std::vector<http_header>& ext) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // 64 bits wide so that a ninth significant digit shows as a value above 0xFFFFFFFF instead of
    // wrapping. The limit is on the value, so leading zeros are accepted.
    std::uint64_t v = 0;
    std::size_t digits = 0;
    for (; i < line.size(); ++i, ++digits) {
        const char c = line[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else break;
        v = v * 16 + static_cast<unsigned>(d);
        if (v > 0xFFFFFFFFu) return false;
    }
    if (digits == 0) return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size() && line[i] != ';') return false;
    size = static_cast<unsigned>(v);
    while (i < line.size()) {
        const std::size_t start = i + 1;  // past ';'
        std::size_t next = line.find(';', start);
        if (next == std::string::npos) next = line.size();
        const std::string item = line.substr(start, next - start);
        const std::size_t eq = item.find('=');
        std::string name = Trim(eq == std::string::npos ? item : item.substr(0, eq), false);
        std::string value = eq == std::string::npos ? std::string() : Trim(item.substr(eq + 1), true);
        if (!name.empty()) ext.emplace_back(std::move(name), std::move(value));
        i = next;
    }
    return true;
}

// '%' is not in the range, so a URI that is already percent-encoded goes out unchanged instead of
// being encoded twice.
bool NeedsEscape(unsigned char c) { return c <= 0x20 || c >= 0x7F; }

}  // namespace

// ---- headers, request, response ----

const std::string& http_headers::find(const std::string& name) const {
    for (const auto& h : items)
        if (IEquals(h.first, name)) return h.second;
    return kEmpty;
}

bool http_headers::contains(const std::string& name) const {
    for (const auto& h : items)
        if (IEquals(h.first, name)) return true;
    return false;
}

void http_headers::set(const std::string& name, const std::string& value) {
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (!IEquals(it->first, name)) continue;
        if (value.empty())
            items.erase(it);
        else
            it->second = value;
        return;
    }
    if (!value.empty()) items.emplace_back(name, value);
}

void http_request::reset() {
    method.clear();
    uri.clear();
    version.clear();
    headers.items.clear();
    body.clear();
}

bool http_request::serialize(std::string& out) const {
    // The explicit length 3 puts the zero byte into the search set; a plain literal would stop
    // before it. CR or LF inside a field would end its line early and turn the remainder into
    // extra header lines.
    auto clean = [](const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; };
    if (!clean(method) || !clean(uri) || !clean(version)) return false;
    for (const auto& h : headers.items)
        if (!clean(h.first) || !clean(h.second)) return false;
    // Reached after the checks have passed, so a refused request leaves the caller's string as it
    // was.
    out.clear();
    out.reserve(64 + uri.size() + body.size() + headers.items.size() * 32);
    out += method;
    out += ' ';
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : uri) {
        // For example, "/a b" becomes "/a%20b": 0x20 is split into its high digit 2 and its low
        // digit 0.
        if (NeedsEscape(c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += ' ';
    out += version;
    out += "\r\n";
    // A length supplied by the caller takes precedence, which avoids sending two. A request with
    // an empty body gets no automatic Content-Length.
    if (!body.empty() && !headers.contains("Content-Length")) {
        out += "Content-Length: ";
        out += std::to_string(body.size());
        out += "\r\n";
    }
    for (const auto& h : headers.items) {
        out += h.first;
        out += ": ";
        out += h.second;
        out += "\r\n";
    }
    out += "\r\n";
    out += body;
    return true;
}

// Codes without an entry, such as 306, give an empty string, not null, so the result can be used
// directly as text.
const char* http_reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Time-out";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request-URI Too Large";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested range not satisfiable";
        case 417: return "Expectation Failed";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Time-out";
        case 505: return "HTTP Version not supported";
        default: return "";
    }
}

bool parse_http_url(const std::string& url, std::string& host, std::uint16_t& port,
                    std::string& path) {
    if (!IStartsWith(url, "http://")) return false;
    const std::size_t start = 7;
    const std::size_t slash = url.find('/', start);
    const std::string authority = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    std::string h;
    std::uint16_t p = 0;
    if (!SplitAuthority(authority, true, h, p)) return false;
    host = std::move(h);
    port = p;
    path = slash == std::string::npos ? "/" : url.substr(slash);
    return true;
}

// Reads lines from pos until the empty line; end is the offset just past that line. Success is
// reported at the empty line alone, so running into end is a failure. Lines parsed before a
// failure stay in out.
bool parse_header_lines(const std::string& text, std::size_t pos, std::size_t end,
                        http_headers& out) {
    while (pos < end) {
        if (text.compare(pos, 2, "\r\n") == 0) return true;  // the empty line
        const std::size_t cr = text.find('\r', pos);
        if (cr == std::string::npos || cr + 1 >= text.size() || text[cr + 1] != '\n' || cr >= end)
            return false;
        const std::size_t colon = text.find(':', pos);
        // The search for ':' is not bounded by the line, so a colon past cr belongs to a later
        // line and means this one has none. An empty name is refused too.
        if (colon == std::string::npos || colon >= cr || colon == pos) return false;
        std::size_t v = colon + 1;
        // One space is dropped and further ones stay in the value, which is why parse_head skips
        // blanks before it reads the Content-Length digits.
        if (v < cr && text[v] == ' ') ++v;
        if (v >= cr) return false;
        out.add(text.substr(pos, colon - pos), text.substr(v, cr - v));
        pos = cr + 2;
    }
    return false;
}

// ---- parser ----

int http_response_parser::parse(http_response& response, const char* data, std::size_t len,
                                std::string& body) {
    if (!data || len == 0) return kHttpParseNoData;
    if (m_complete) return kHttpParseAlreadyComplete;
    if (!m_headDone) {
        m_pending.append(data, len);
        int rc;
        while ((rc = parse_head(response)) == 0 && !m_headDone) {
        }
        if (rc != 0) return rc;
        if (m_complete) return 0;
        if (m_chunked) {
            m_chunkPending.swap(m_pending);
            m_pending.clear();
            m_chunkPos = 0;
            return parse_chunked(response, body);
        }
        std::string rest;
        rest.swap(m_pending);
        deliver_identity(rest.data(), rest.size(), body);
        return m_complete ? 0 : kHttpParseMoreData;
    }
    if (m_chunked) {
        m_chunkPending.append(data, len);
        return parse_chunked(response, body);
    }
    deliver_identity(data, len, body);
    return m_complete ? 0 : kHttpParseMoreData;
}

int http_response_parser::parse_head(http_response& response) {
    const std::size_t end = m_pending.find("\r\n\r\n");
    if (end == std::string::npos) return m_pending.size() < kHeadLimit ? kHttpParseMoreData : kHttpErrMalformed;
    const std::size_t headLen = end + 4;
    // The same limit whatever the split: a head that a byte-wise feed would have refused.
    if (headLen > kHeadLimit) return kHttpErrMalformed;

    const std::size_t sp1 = m_pending.find(' ');
    const std::size_t lineEnd = m_pending.find("\r\n");
    if (sp1 == std::string::npos || sp1 == 0 || sp1 > lineEnd) return kHttpErrBadHead;
    std::size_t sp2 = m_pending.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || sp2 > lineEnd) sp2 = lineEnd;
    const long status = std::atol(m_pending.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
    if (status <= 0 || status > 999) return kHttpErrBadHead;
    response.version = m_pending.substr(0, sp1);
    response.status = static_cast<int>(status);
    response.reason = sp2 < lineEnd ? m_pending.substr(sp2 + 1, lineEnd - sp2 - 1) : std::string();
    response.headers.items.clear();
    if (!parse_header_lines(m_pending, lineEnd + 2, headLen, response.headers)) return kHttpErrBadHead;
    if (status >= 100 && status < 200) {
        // An interim answer (100 Continue and the like): the real one follows.
        m_pending.erase(0, headLen);
        response = http_response();
        return 0;
    }

    if (status == 204 || status == 205 || status == 304) {
        m_contentLength = 0;
    } else {
        m_contentLength = -1;
        const std::string& cl = response.headers.find("Content-Length");
        if (!cl.empty()) {
            const char* p = cl.c_str();
            while (*p == ' ' || *p == '\t') ++p;
            if (*p >= '0' && *p <= '9') {
                std::int64_t v = 0;
                for (; *p >= '0' && *p <= '9'; ++p) {
                    if (v > (INT64_MAX - (*p - '0')) / 10) return kHttpErrBadHead;  // no such length
                    v = v * 10 + (*p - '0');
                }
                m_contentLength = v;
            }
        }
        m_chunked = IStartsWith(response.headers.find("Transfer-Encoding"), "chunked");
    }
    m_pending.erase(0, headLen);
    m_headDone = true;
    if (!m_chunked && m_contentLength == 0) m_complete = true;
    return 0;
}

void http_response_parser::deliver_identity(const char* data, std::size_t len, std::string& body) {
    std::size_t take = len;
    if (m_contentLength >= 0) {
        // m_bodyReceived cannot pass the length, because take is clipped below, so the subtraction
        // does not wrap. With length 10, 8 bytes received and 5 arriving, 2 are taken and the
        // response completes.
        const std::uint64_t rest = static_cast<std::uint64_t>(m_contentLength) - m_bodyReceived;
        if (take > rest) take = static_cast<std::size_t>(rest);
    }
    body.append(data, take);
    m_bodyReceived += take;
    if (m_contentLength >= 0 && m_bodyReceived == static_cast<std::uint64_t>(m_contentLength))
        m_complete = true;
}

int http_response_parser::parse_chunked(http_response& response, std::string& body) {
    std::string& buf = m_chunkPending;
    int rc = kHttpParseMoreData;
    for (;;) {
        const std::size_t avail = buf.size() - m_chunkPos;
        if (m_chunkSize > 0) {
            if (m_chunkReceived < m_chunkSize) {
                const std::size_t take = std::min<std::size_t>(avail, m_chunkSize - m_chunkReceived);
                body.append(buf, m_chunkPos, take);
                m_chunkPos += take;
                m_chunkReceived += static_cast<unsigned>(take);
                m_bodyReceived += take;
                if (m_chunkReceived < m_chunkSize) break;
                continue;
            }
            if (avail < 2) {
                if (avail == 1 && buf[m_chunkPos] != '\r') { rc = kHttpErrMalformed; break; }
                break;
            }
            if (buf.compare(m_chunkPos, 2, "\r\n") != 0) { rc = kHttpErrMalformed; break; }
            m_chunkPos += 2;
            m_chunkSize = 0;
            m_chunkReceived = 0;
            continue;
        }
        if (!m_lastChunkSeen) {
            const std::size_t eol = buf.find("\r\n", m_chunkPos);
            if (eol == std::string::npos) {
                if (avail >= kChunkLineLimit) rc = kHttpErrMalformed;
                break;
            }
            if (eol - m_chunkPos + 2 > kChunkLineLimit) { rc = kHttpErrMalformed; break; }
            unsigned size = 0;
            std::vector<http_header> ext;
            if (!ParseChunkLine(buf.substr(m_chunkPos, eol - m_chunkPos), size, ext)) {
                rc = kHttpErrBadChunkSize;
                break;
            }
            m_chunkPos = eol + 2;
            if (size == 0) {
                m_lastChunkSeen = true;
            } else {
                // A count, not a record per chunk: endless tiny chunks cannot grow memory.
                if (response.chunks.size() < kMaxChunkRecords)
                    response.chunks.push_back(http_chunk{size, std::move(ext)});
                ++response.chunk_count;
                m_chunkSize = size;
                m_chunkReceived = 0;
            }
            continue;
        }
        // After the last chunk: CR LF alone, or trailers ending in CR LF CR LF.
        if (avail < 2) break;
        if (buf.compare(m_chunkPos, 2, "\r\n") == 0) {
            m_chunkPos += 2;
            m_chunksDone = true;
            break;
        }
        const std::size_t end = buf.find("\r\n\r\n", m_chunkPos);
        if (end == std::string::npos) {
            if (avail >= kTrailerLimit) rc = kHttpErrMalformed;
            break;
        }
        if (end + 4 - m_chunkPos > kTrailerLimit) { rc = kHttpErrMalformed; break; }
        if (!parse_header_lines(buf, m_chunkPos, end + 4, response.trailers)) {
            rc = kHttpErrMalformed;
            break;
        }
        m_chunkPos = end + 4;
        m_chunksDone = true;
        break;
    }
    if (m_chunksDone) {
        m_complete = true;
        rc = 0;
    }
    // Keep only the unprocessed tail.
    if (m_chunkPos > 0 && (m_chunkPos == buf.size() || m_chunkPos > 65536)) {
        buf.erase(0, m_chunkPos);
        m_chunkPos = 0;
    }
    return rc;
}

// A close is a valid end just for a body that is neither chunked nor of known length. In other
// cases it returns false and on_close reports the response as cut off.
bool http_response_parser::complete_by_close() {
    if (!m_headDone || m_chunked || m_contentLength != -1 || m_complete) return false;
    m_complete = true;
    return true;
}

// ---- client ----

asyn_http::asyn_http(asyn_http_event* event)
    : m_event(event), m_socket(this), m_alive(std::make_shared<bool>(true)) {}

asyn_http::~asyn_http() {
    // Cancels silently: close makes no event callback. Clearing the flag afterwards tells
    // functions still on the stack, which hold their own copy of the pointer, that the members are
    // gone.
    close();
    *m_alive = false;
}

bool asyn_http::get(int id, const std::string& url, const std::vector<http_header>& headers) {
    if (m_busy) return false;
    std::string host, path;
    std::uint16_t port = 0;
    if (!parse_http_url(url, host, port, path)) return false;
    http_request req;
    req.uri = path;
    // The default port is left out of Host, and send_request reads its absence as 80 again.
    req.headers.add("Host", port == 80 ? host : host + ":" + std::to_string(port));
    for (const auto& h : headers) req.headers.add(h.first, h.second);
    return send_request(id, req);
}

bool asyn_http::send_request(int id, const http_request& request) {
    if (m_busy) return false;
    // Redirects are counted per request: an earlier request's loop leaves nothing behind.
    m_redirectCount = 0;
    return start(id, request);
}

bool asyn_http::start(int id, const http_request& request) {
    if (m_busy) return false;
    const std::string& hostHeader = request.headers.find("Host");
    if (hostHeader.empty()) return false;
    std::string host;
    std::uint16_t port = 0;
    if (!SplitAuthority(hostHeader, false, host, port)) return false;
    std::string wire;
    if (!request.serialize(wire)) return false;

    if (host != m_host || port != m_port || !m_socket.has_window()) {
        m_socket.shutdown();
        m_host.clear();
        m_port = 0;
        if (!m_socket.open(host, port)) return false;
        m_host = host;
        m_port = port;
    }
    m_sentOnKeptConnection = m_socket.state() == asyn_tcp_socket::connected;
    m_request = request;
    m_id = id;
    m_busy = true;
    m_requestSent = false;
    m_responseComplete = false;
    const std::uint64_t gen = ++m_generation;
    m_socket.set_timeout(m_responseTimeout);
    std::shared_ptr<bool> alive = m_alive;
    if (!m_socket.send(wire.data(), static_cast<int>(wire.size()))) {
        if (*alive && gen == m_generation) {
            reset_request_state();
            m_socket.set_timeout(-1);
        }
        return false;
    }
    return true;
}

void asyn_http::close() {
    reset_request_state();
    m_socket.set_timeout(-1);
    m_socket.shutdown();
    m_host.clear();
    m_port = 0;
}

void asyn_http::reset_request_state() {
    m_id = 0;
    m_busy = false;
    m_sentOnKeptConnection = false;
    m_requestSent = false;
    m_responseComplete = false;
    m_request = http_request();
    m_response.reset();
    m_parser.reset();
    ++m_generation;
}

void asyn_http::fail(int code) {
    // Saved because close resets m_id to 0. The event call comes last, with the client idle, so
    // the handler may send again or destroy the client.
    const int id = m_id;
    close();
    m_event->on_asyn_http_error(id, code);
}

int asyn_http::on_send_progress(int sent, int total) {
    if (m_busy) m_event->on_asyn_http_send_progress(m_id, m_request, static_cast<std::uint64_t>(sent),
                                                    static_cast<std::uint64_t>(total));
    return 0;
}

int asyn_http::on_send_complete(int total) {
    if (!m_busy) return 0;
    m_requestSent = true;
    // Gives the server the full response time from the end of the upload. If the response is
    // already complete, its time-out has been switched off and must stay off.
    if (!m_responseComplete) m_socket.set_timeout(m_responseTimeout);
    const std::uint64_t gen = m_generation;
    std::shared_ptr<bool> alive = m_alive;
    m_event->on_asyn_http_send_progress(m_id, m_request, static_cast<std::uint64_t>(total),
                                        static_cast<std::uint64_t>(total));
    // The response can be complete before the upload ends; this call then finishes the request.
    if (*alive && gen == m_generation) completion_check();
    return 0;
}

int asyn_http::on_recv(const char* data, int len, int& consumed) {
    if (!m_busy) {
        // Bytes on an idle kept-alive connection would be read as the next request's response:
        // the connection is not fit for another request.
        consumed = 0;
        m_socket.close();
        return 0;
    }
    consumed = len;
    if (m_responseComplete) return 0;  // bytes past a complete response are dropped
    if (!m_response) {
        try {
            m_response = std::make_unique<http_response>();
            m_parser = std::make_unique<http_response_parser>();
        } catch (...) {
            fail(platform::kErrNotEnoughMemory);
            return 0;
        }
    }
    // A member is used as scratch space so that its capacity is kept from one received piece to
    // the next.
    std::string& body = m_piece;
    body.clear();
    const bool hadHead = m_parser->head_done();
    // Read before parsing, so it is the position within the whole body of the first byte this call
    // delivers.
    const std::uint64_t offset = m_parser->body_received();
    const int rc = m_parser->parse(*m_response, data, static_cast<std::size_t>(len), body);
    // A known length is room the kept body will need; a lying header gets no more than a cap.
    if (!hadHead && m_parser->head_done() && m_parser->content_length() > 0)
        m_response->body.reserve(static_cast<std::size_t>(std::min<std::int64_t>(m_parser->content_length(), kReserveCap)));
    if (rc != 0 && rc != kHttpParseMoreData) {
        fail(rc);
        return 0;
    }
    if (!body.empty()) {
        // The handler can set this to false to consume the data as it streams, and the body is
        // then not collected in the response.
        bool keep = true;
        const std::uint64_t gen = m_generation;
        std::shared_ptr<bool> alive = m_alive;
        const int r = m_event->on_asyn_http_data(m_id, *m_response, body.data(),
                                                 static_cast<int>(body.size()), offset, keep);
        // The handler may have closed, restarted or destroyed the client; body and m_response are
        // members and must not be used after that.
        if (!*alive || gen != m_generation) return 0;
        if (keep) m_response->body += body;
        if (r != 0) return 0;
    }
    if (m_parser->complete()) {
        m_responseComplete = true;
        // The wait for the server is over, though the upload may still be running;
        // completion_check then returns and on_send_complete calls it again.
        m_socket.set_timeout(-1);
        completion_check();
    }
    return 0;
}

// A kept connection may have been closed by the server just as the request went out. A GET of
// which no byte of an answer arrived was not served, so it goes out once more on a new
// connection (the socket has closed the old one already).
bool asyn_http::retry_on_new_connection() {
    if (!m_sentOnKeptConnection || m_response || !IEquals(m_request.method, "GET")) return false;
    m_sentOnKeptConnection = false;
    std::string wire;
    if (!m_request.serialize(wire)) return false;
    m_requestSent = false;
    m_socket.set_timeout(m_responseTimeout);
    return m_socket.send(wire.data(), static_cast<int>(wire.size()));
}

int asyn_http::on_error(int code) {
    if (!m_busy) return 0;
    if ((code == platform::kWsaEConnReset || code == platform::kWsaEConnAborted) && retry_on_new_connection())
        return 0;
    fail(code);
    return 0;
}

int asyn_http::on_close() {
    if (!m_busy) return 0;
    if (!m_response && retry_on_new_connection()) return 0;
    if (m_response && m_parser && m_parser->complete_by_close()) {
        m_responseComplete = true;
        m_socket.set_timeout(-1);
        completion_check();
        return 0;
    }
    fail(kHttpErrClosedEarly);
    return 0;
}

void asyn_http::completion_check() {
    // Called from the sending and the receiving side; whichever finishes last gets past this line.
    if (!m_requestSent || !m_responseComplete || !m_response) return;
    // Both sides must say Keep-Alive explicitly. A missing header counts as a refusal, even where
    // HTTP/1.1 would keep the connection by default.
    const bool keep = IEquals(m_request.headers.find("Connection"), "Keep-Alive") &&
                      IEquals(m_response->headers.find("Connection"), "Keep-Alive");
    if (!keep) m_socket.close();
    const int status = m_response->status;
    if (status == 301 || status == 302 || status == 303 || status == 307) {
        redirect();
        return;
    }
    m_redirectCount = 0;
    // Moved to a local because reset_request_state destroys m_response, and so that it stays valid
    // while the handler runs, even if that handler destroys the client. Resetting first lets the
    // handler send its next request at once.
    std::unique_ptr<http_response> response = std::move(m_response);
    const int id = m_id;
    reset_request_state();
    m_event->on_asyn_http_response(id, *response);
}

void asyn_http::redirect() {
    if (m_redirectCount >= kMaxRedirects) {
        fail(kHttpErrTooManyRedirects);
        return;
    }
    const std::string location = m_response->headers.find("Location");
    std::string host, path;
    std::uint16_t port = 80;
    if (IStartsWith(location, "http://")) {
        if (!parse_http_url(location, host, port, path)) host.clear();
    } else if (location.empty() || location.find("://") != std::string::npos ||
               location.compare(0, 2, "//") == 0) {
        // Another scheme (or a network-path reference): not a request this client can make.
        host.clear();
    } else {
        host = m_host;
        port = m_port;
        path = location[0] == '/' ? location : "/" + location;
    }
    // Host names compare as DNS names do, without regard to case.
    if (host.empty() || (m_sameOriginRedirects && (!IEquals(host, m_host) || port != m_port))) {
        fail(kHttpErrBadRedirect);
        return;
    }
    ++m_redirectCount;
    http_request next = m_request;
    next.uri = path;
    next.headers.set("Host", port == 80 ? host : host + ":" + std::to_string(port));
    const int id = m_id;
    reset_request_state();
    if (!start(id, next)) {
        m_busy = true;  // so fail() reports this request's id once
        m_id = id;
        fail(kHttpErrBadRedirect);
    }
}

}  // namespace ky::win32::net
