// Words for the codes an application receives, and where the endpoints came from: what a host
// needs to tell its user more than a bare number.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kyaccount/ky_host.h"
#include "module/KySettings.h"

namespace {

struct CodeText {
    int code;
    const char* text;
};

// The transport codes a login, user-information or logout request reports (libcurl's), in the
// words a user understands; codes not listed take libcurl's own text.
constexpr CodeText kTransport[] = {
    {CURLE_UNSUPPORTED_PROTOCOL, "unsupported protocol"},
    {CURLE_URL_MALFORMAT, "malformed server address"},
    {CURLE_COULDNT_RESOLVE_PROXY, "proxy name not found"},
    {CURLE_COULDNT_RESOLVE_HOST, "server name not found"},
    {CURLE_COULDNT_CONNECT, "connection refused"},
    {CURLE_WRITE_ERROR, "answer could not be stored"},
    {CURLE_OUT_OF_MEMORY, "out of memory"},
    {CURLE_OPERATION_TIMEDOUT, "timed out"},
    {CURLE_SSL_CONNECT_ERROR, "TLS handshake failed"},
    {CURLE_GOT_NOTHING, "empty answer from the server"},
    {CURLE_SEND_ERROR, "connection lost while sending"},
    {CURLE_RECV_ERROR, "connection lost while receiving"},
    {CURLE_SSL_CERTPROBLEM, "client certificate problem"},
    {CURLE_SSL_CIPHER, "no common TLS cipher"},
    {CURLE_PEER_FAILED_VERIFICATION, "certificate not trusted"},
    {CURLE_FILESIZE_EXCEEDED, "answer too large"},
    {CURLE_SSL_CACERT_BADFILE, "CA bundle missing or unusable"},
    {CURLE_SSL_ISSUER_ERROR, "certificate issuer check failed"},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, "server key does not match its pin"},
    {CURLE_SSL_INVALIDCERTSTATUS, "certificate status invalid"},
    {CURLE_PROXY, "proxy handshake failed"},
};

constexpr CodeText kHttp[] = {
    {400, "HTTP 400: bad request"},
    {401, "HTTP 401: not authorised"},
    {403, "HTTP 403: forbidden"},
    {404, "HTTP 404: not found"},
    {405, "HTTP 405: method not allowed"},
    {407, "HTTP 407: proxy authentication required"},
    {408, "HTTP 408: request timed out"},
    {413, "HTTP 413: request too large"},
    {429, "HTTP 429: too many requests"},
    {500, "HTTP 500: internal server error"},
    {502, "HTTP 502: bad gateway"},
    {503, "HTTP 503: service unavailable"},
    {504, "HTTP 504: gateway timed out"},
};

// The component's own outcome codes (statistics, trace, OnRequestError) and the platform's
// socket numbers the plain-HTTP downloads and a connect without a route report.
constexpr CodeText kComponent[] = {
    {995, "no answer in time (the connection went silent)"},
    {1200, "unusable answer (not JSON, or larger than the receive buffer)"},
    {1201, "the machine is offline"},
    {1202, "server certificate rejected while the local clock is wrong"},
    {1203, "CA bundle missing"},
    {10035, "operation would block"},
    {10048, "local address in use"},
    {10049, "address not available"},
    {10050, "network down"},
    {10051, "network unreachable"},
    {10052, "network reset the connection"},
    {10053, "connection aborted"},
    {10054, "connection reset by the server"},
    {10055, "out of socket buffers"},
    {10057, "not connected"},
    {10060, "timed out"},
    {10061, "connection refused"},
    {10064, "host down"},
    {10065, "no route to host"},
    {11001, "server name not found"},
    {20100001, "no answer data to read"},
    {20100013, "answer already complete"},
    {20100018, "more answer data needed"},
    {25000021, "malformed HTTP answer"},
    {26000001, "connection closed before the answer was complete"},
    {26000002, "too many redirects"},
    {26000003, "redirect target cannot be requested"},
    {26000004, "HTTP answer head cannot be parsed"},
    {26000007, "HTTP chunk size cannot be parsed"},
};

constexpr int kTransportBase = 1100;  // statistics: 1100 + the transport code

// Scans the half-open range in order; nullptr means not listed and lets the caller choose a more
// general text.
const char* Find(const CodeText* begin, const CodeText* end, int code) {
    for (const CodeText* p = begin; p != end; ++p)
        if (p->code == code) return p->text;
    return nullptr;
}

// A transport code (libcurl's, below 100, or a socket number) in words; null when it is none.
const char* TransportWords(int code) {
    if (code > 0 && code < 100) {
        if (const char* t = Find(std::begin(kTransport), std::end(kTransport), code)) return t;
        return curl_easy_strerror(static_cast<CURLcode>(code));
    }
    if (code >= 10000 && code < 12000) return Find(std::begin(kComponent), std::end(kComponent), code);
    return nullptr;
}

// "transport failure: <words>" for a statistics code 1100 + transport code. Made once and kept
// for the process, so the texts stay valid on every thread.
const char* TransportFailureWords(int code) {
    static const std::map<int, std::string>* const texts = [] {
        auto* made = new std::map<int, std::string>;
        for (int transport = 1; transport < 100; ++transport)
            (*made)[kTransportBase + transport] =
                std::string("transport failure: ") + TransportWords(transport);
        for (const CodeText& c : kComponent)
            if (c.code >= 10000 && c.code < 12000)
                (*made)[kTransportBase + c.code] = std::string("transport failure: ") + c.text;
        return made;
    }();
    const auto it = texts->find(code);
    return it == texts->end() ? nullptr : it->second.c_str();
}

std::string StatusLine(const ky::EndpointsOrigin& origin) {
    const ky::Settings& s = ky::GetSettings();
    std::string line;
    if (!origin.problem.empty())
        line = "endpoints file " + origin.path + " " + origin.problem +
               "; the built-in endpoints are in use: ";
    else if (origin.fromFile)
        line = "endpoints from " + origin.path + ": ";
    else
        line = "built-in endpoints: ";
    // Each distinct login server once, with the port it is reached on.
    std::vector<std::string> servers;
    for (const ky::Endpoint& e : s.loginHosts) {
        const std::string url = "https://" + e.host + ":" + std::to_string(e.EffectivePort(true));
        if (std::find(servers.begin(), servers.end(), url) == servers.end()) servers.push_back(url);
    }
    // The configured list: a failed request need not have tried each of them.
    line += servers.size() == 1 ? "configured login server" : "configured login servers";
    for (const std::string& url : servers) line += " " + url;
    if (servers.empty()) line += " none";
    const std::string ca = ky::CaBundlePath(s);
    line += ", CA bundle " + ca;
    if (access(ca.c_str(), R_OK) != 0) line += " (missing)";
    return line;
}

}  // namespace

KYACCOUNT_EXPORT const char* KyAccount_DescribeError(int32_t code) {
    try {
        if (code == 0) return "no error";
        if (const char* t = TransportWords(code)) return t;
        if (code >= 100 && code < 600) {
            if (const char* t = Find(std::begin(kHttp), std::end(kHttp), code)) return t;
            if (code >= 500) return "HTTP server error";
            if (code >= 400) return "HTTP request refused";
            return "unexpected HTTP status";
        }
        if (const char* t = Find(std::begin(kComponent), std::end(kComponent), code)) return t;
        if (const char* t = TransportFailureWords(code)) return t;
    } catch (...) {
        // Out of memory for the texts made on first use: no words, but an answer.
    }
    return "unknown error";
}

KYACCOUNT_EXPORT const char* KyAccount_DescribeServiceError(int32_t code) {
    if (code == 0) return "success";
    if (code >= 17 && code <= 25)
        return "web verification required: show the page at the address given with the answer";
    return "refused by the service (its description says why)";
}

// Returns 1 when the endpoints file is in use, 0 when none was named and -1 when the named file
// was not used or an exception occurred. A null text or a size of 0 skips the line but still gives
// the status.
KYACCOUNT_EXPORT int KyAccount_GetEndpointsStatus(char* text, uint32_t size) {
    try {
        const ky::EndpointsOrigin origin = ky::GetEndpointsOrigin();
        if (text && size > 0) {
            const std::string line = StatusLine(origin);
            // One byte is kept for the terminator: with size 10 at most 9 bytes of the line are
            // copied. The size > 0 test above keeps size - 1 from wrapping round.
            const std::size_t n = line.size() < size - 1 ? line.size() : size - 1;
            std::memcpy(text, line.data(), n);
            text[n] = '\0';
        }
        if (!origin.problem.empty()) return -1;
        return origin.fromFile ? 1 : 0;
    } catch (...) {
        // No exception may cross into a C caller, so a failed allocation leaves an empty text and
        // reads as a problem.
        if (text && size > 0) text[0] = '\0';
        return -1;
    }
}
