// asyn_http: the response parser (whole and byte by byte), URLs and request bytes, and the
// client against scripted faults and against Debian's nginx.
#include <gtest/gtest.h>

#include "net/asyn/asyn_http.h"
#include "net_asyn_util.h"
#include "support/LoopbackServer.h"
#include "support/NginxServer.h"
#include "support/pump_util.h"

namespace ky::testing {
namespace {

using namespace win32::net;

// Holds what a parser run leaves behind: the last return code, the filled response and the body
// text, which the parser appends to a separate string.
struct ParseResult {
    int rc;
    http_response response;
    std::string body;
};

// Runs a fresh parser over the input in slices of piece bytes, the last one shortened to what is
// left. It stops at the first code other than kHttpParseMoreData, so slices after completion or an
// error are not fed. An empty input returns kHttpParseMoreData without a call to parse. piece must
// not be 0, or the offset would stand still.
ParseResult Parse(const std::string& input, std::size_t piece) {
    ParseResult r{kHttpParseMoreData, {}, {}};
    http_response_parser p;
    for (std::size_t off = 0; off < input.size() && r.rc == kHttpParseMoreData; off += piece)
        r.rc = p.parse(r.response, input.data() + off, std::min(piece, input.size() - off), r.body);
    return r;
}

TEST(HttpParser, TableOfResponsesGivesTheSameResultWholeAndByteByByte) {
    // With the 20 bytes of status line and "X: " in front, this makes an unfinished head of 8020
    // bytes, which must still wait. The row with 8200 letters reaches 8220 and must fail, so the
    // two rows lie on either side of the head limit.
    const std::string big(8000, 'a');
    struct Case {
        const char* name;
        std::string input;
        // The code after the last slice. kHttpParseMoreData here means that the input ran out
        // while the parser still waited, which is right for a body of unknown length: only the
        // close of the connection can end it.
        int rc;
        // Body bytes handed out before the end, also when the run fails: the chunk with "XX" in
        // place of CR LF has already delivered "ab" when kHttpErrMalformed comes.
        std::string body;
    } cases[] = {
        {"length 0 completes with the head", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, ""},
        {"identity body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", 0, "hello"},
        {"204 has no body", "HTTP/1.1 204 No Content\r\nX: y\r\n\r\n", 0, ""},
        {"unknown length waits", "HTTP/1.1 200 OK\r\nX: y\r\n\r\nabc", kHttpParseMoreData, "abc"},
        {"length only from its own header",
         "HTTP/1.1 200 OK\r\nX-Content-Length: 2\r\n\r\nContent-Length: 1\r\n", kHttpParseMoreData,
         "Content-Length: 1\r\n"},
        {"head of 8193 without its end", "HTTP/1.1 200 OK\r\nX: " + std::string(8200, 'a'), kHttpErrMalformed, ""},
        {"head of 8000 waits", "HTTP/1.1 200 OK\r\nX: " + big, kHttpParseMoreData, ""},
        {"empty value", "HTTP/1.1 200 OK\r\nX:\r\n\r\n", kHttpErrBadHead, ""},
        {"no colon", "HTTP/1.1 200 OK\r\nJunk\r\n\r\n", kHttpErrBadHead, ""},
        {"status 0", "HTTP/1.1 0 OK\r\n\r\n", kHttpErrBadHead, ""},
        {"no status", "HTTP/1.1\r\n\r\n", kHttpErrBadHead, ""},
        {"chunked with extensions and trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;name  =  \"value\";bare\r\nhello\r\n3\r\n, w\r\n0\r\nT1: a\r\nT2: b\r\n\r\n",
         0, "hello, w"},
        {"chunked without trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", 0, "ab"},
        {"chunk size not hexadecimal", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         kHttpErrBadChunkSize, ""},
        {"chunk size overflows", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1FFFFFFFF\r\n",
         kHttpErrBadChunkSize, ""},
        {"chunk without CR LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXX", kHttpErrMalformed, "ab"},
        {"endless chunk line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(9000, '1'),
         kHttpErrMalformed, ""},
        {"endless trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(9000, 'x'),
         kHttpErrMalformed, ""},
        {"bad trailer line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT:\r\n\r\n",
         kHttpErrMalformed, ""},
        {"names in lower case", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhelloEXTRA", 0, "hello"},
        {"chunked in lower case", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", 0, "ab"},
        {"interim answers are skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         0, "ok"},
        {"interim answer, then a head without its end",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX: " + std::string(8200, 'a'), kHttpErrMalformed, ""},
        {"length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nabc",
         kHttpErrBadHead, ""},
        {"the largest length", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\nabc",
         kHttpParseMoreData, "abc"},
    };
    for (const Case& c : cases) {
        // Slices of 7 cut tokens at odd places. In the first row the cut at offset 35 falls
        // between the CR and the LF that end the Content-Length line. The whole input in one call
        // also shows that bytes behind the end, such as "EXTRA", stay out of the body.
        for (std::size_t piece : {c.input.size(), std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
            const ParseResult r = Parse(c.input, piece);
            EXPECT_EQ(r.rc, c.rc);
            EXPECT_EQ(r.body, c.body);
        }
    }
}

TEST(HttpParser, NoDataAndDataPastTheEndAreRefused) {
    http_response r;
    http_response_parser p;
    std::string body;
    // An empty call has a code of its own and leaves the parser as it was: the same object goes on
    // to parse a whole response in the next step.
    EXPECT_EQ(p.parse(r, nullptr, 0, body), kHttpParseNoData);
    // A 304 has no body by definition, so it is complete at the blank line although no length is
    // given.
    const std::string whole = "HTTP/1.1 304 Not Modified\r\n\r\n";
    ASSERT_EQ(p.parse(r, whole.data(), whole.size(), body), 0);
    // Once a response is complete the parser takes no more bytes, and the status read before must
    // survive the refused call. A further response needs a new or reset state.
    EXPECT_EQ(p.parse(r, "x", 1, body), kHttpParseAlreadyComplete);
    EXPECT_EQ(r.status, 304);
}

// Feeds one byte at a time, so names, values and extensions must be put together across calls. The
// reason phrase keeps its inner space.
TEST(HttpParser, HeadFieldsChunkExtensionsAndTrailers) {
    const ParseResult r = Parse(
        "HTTP/1.1 201 Created Here\r\nA:b\r\nB:  c\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5; name  =  \"value\" ;bare; =x\r\nhello\r\n0\r\nT1: a\r\n\r\n",
        1);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.response.status, 201);
    EXPECT_EQ(r.response.reason, "Created Here");
    EXPECT_EQ(r.response.headers.find("A"), "b");  // the character after ':' starts the value
    // At most one blank after the colon is dropped: "A:b" gives "b", while "B:  c" with two blanks
    // keeps the second one and gives " c".
    EXPECT_EQ(r.response.headers.find("B"), " c");
    ASSERT_EQ(r.response.chunks.size(), 1u);
    EXPECT_EQ(r.response.chunks[0].size, 5u);
    // From `; name  =  "value" ;bare; =x` the blanks round name and value and the quotes go,
    // "bare" is kept with an empty value, and "=x" is dropped because it has no name.
    EXPECT_EQ(r.response.chunks[0].extensions,
              (std::vector<http_header>{{"name", "value"}, {"bare", ""}}));
    EXPECT_EQ(r.response.trailers.find("T1"), "a");
}

TEST(HttpUrlAndRequest, UrlsHeadersAndRequestBytes) {
    struct UrlCase {
        const char* url;
        // When false, the remaining columns are only fillers, since the loop goes on to the next
        // row before it compares them.
        bool ok;
        const char* host;
        // The port is 80 when the URL names none. Port 0 is refused, and so is 99999, which does
        // not fit the 16 bits of the result and must not wrap round to 34463.
        int port;
        // A URL without a path gives "/", and a query stays part of the path. An IPv6 host keeps
        // its brackets in the result, and without brackets it is refused because its colons could
        // not be told from the one before a port.
        const char* path;
    } urls[] = {
        {"http://a.example/x?y=1", true, "a.example", 80, "/x?y=1"},
        {"HTTP://a.example:8080", true, "a.example", 8080, "/"},
        {"http://127.0.0.1:0/", false, "", 0, ""},
        {"http:///path", false, "", 0, ""},
        {"https://a.example/", false, "", 0, ""},
        {"http://a.example:99999/", false, "", 0, ""},
        {"http://evil\r\nX: y/", false, "", 0, ""},
        {"http://[2001:2::9]:8080/image", true, "[2001:2::9]", 8080, "/image"},
        {"http://[2001:2::9]/image", true, "[2001:2::9]", 80, "/image"},
        {"http://[::1]", true, "[::1]", 80, "/"},
        {"http://[2001:2::9/x", false, "", 0, ""},
        {"http://[not-an-address]/x", false, "", 0, ""},
        {"http://[::1]x/", false, "", 0, ""},
        {"http://2001:2::9/x", false, "", 0, ""},
    };
    for (const UrlCase& c : urls) {
        SCOPED_TRACE(c.url);
        std::string host, path;
        std::uint16_t port = 0;
        ASSERT_EQ(parse_http_url(c.url, host, port, path), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(path, c.path);
    }

    http_headers h;
    h.set("A", "1");
    h.add("A", "2");
    // set replaces only the first header of that name: {1, 2} becomes {3, 2}, and the second "A"
    // stays.
    h.set("A", "3");
    EXPECT_EQ(h.items, (std::vector<http_header>{{"A", "3"}, {"A", "2"}}));
    // Setting an empty value removes the first match, so the later "A" with "2" moves up and is
    // what find now returns.
    h.set("A", "");
    EXPECT_EQ(h.find("A"), "2");
    EXPECT_EQ(h.find("a"), "2");  // names compare without regard to case
    // The existing entry is changed in place and keeps its own spelling, so the list holds "A" and
    // not "a".
    h.set("a", "4");
    EXPECT_EQ(h.items, (std::vector<http_header>{{"A", "4"}}));

    // The request gets no Content-Length from the caller. serialize works it out from the body,
    // here 3 for "xyz", and writes it ahead of the caller's headers. The blank in the URI becomes
    // %20, since a bare one would end the target in the request line.
    http_request req;
    req.method = "POST";
    req.uri = "/image?t=a b";
    req.headers.add("Host", "h");
    req.body = "xyz";
    std::string wire;
    ASSERT_TRUE(req.serialize(wire));
    EXPECT_EQ(wire, "POST /image?t=a%20b HTTP/1.1\r\nContent-Length: 3\r\nHost: h\r\n\r\nxyz");
    // Written out as it stands, the CR LF in this value would start a second header line.
    // serialize refuses the whole request instead of sending it changed.
    req.headers.add("X", "a\r\nInjected: 1");
    EXPECT_FALSE(req.serialize(wire));
}

// A client with its recorder, pumped until the one outcome arrives.
struct Client {
    // Declared before the client because the client is built with its address. Members are
    // destroyed in reverse order, so the recorder also outlives the client that calls it.
    HttpRecorder ev;
    asyn_http http{&ev};
    // Starts a GET with id 7 and pumps until one more outcome is recorded than before, which lets
    // a test use the same client for several requests. True means only that an outcome came; it
    // may be an error, so callers must look at LastError or the responses. A request refused at
    // once gives false.
    bool Get(const std::string& url, std::vector<http_header> headers = {}) {
        const std::size_t before = ev.Outcomes();
        if (!http.get(7, url, headers)) return false;
        return PumpUntil([&] { return ev.Outcomes() > before; });
    }
    // Gives the code of the latest error, or 0 if there has been none. A later success does not
    // clear it, so after an earlier failure a test must look at the responses instead.
    int LastError() const { return ev.errors.empty() ? 0 : ev.errors.back().second; }
};

TEST(AsynHttp, ScriptedFaultsGiveTheirCodes) {
    struct Fault {
        // Each row runs against its own server and client. The connection ends when the script
        // returns; the rows without a length need that close to complete, and the cut-off ones
        // need it to fail.
        const char* name;
        std::string answer;
        int code;       // 0: a response
        // Stays at -1 in the rows that are not about time. The trickle row sets 150 against pauses
        // of 400, so the time runs out before the first body byte is sent.
        int timeoutMs;  // response time-out of the client
        int trickleMs;  // pause between the answer's bytes
    } faults[] = {
        {"identity without length ends with the close", "HTTP/1.1 200 OK\r\nX: y\r\n\r\nall of it", 0, -1, 0},
        {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", kHttpErrClosedEarly, -1, 0},
        {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", kHttpErrClosedEarly, -1, 0},
        {"closed without answer", "", kHttpErrClosedEarly, -1, 0},
        {"endless headers", "HTTP/1.1 200 OK\r\n" + std::string(9000, 'h'), kHttpErrMalformed, -1, 0},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nq\r\n", kHttpErrBadChunkSize, -1, 0},
        {"redirect to another scheme", "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n",
         kHttpErrBadRedirect, -1, 0},
        {"redirect to port 0", "HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:0/x\r\nContent-Length: 0\r\n\r\n",
         kHttpErrBadRedirect, -1, 0},
        {"a trickle slower than the time-out", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabcdefghi", kErrTimeout, 150, 400},
        {"100 Continue before the answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\nall of it", 0, -1, 0},
        {"chunked in lower case", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n9\r\nall of it\r\n0\r\n\r\n",
         0, -1, 0},
        {"a location in lower case is followed (here round a loop)",
         "HTTP/1.1 302 Found\r\nlocation: /x\r\ncontent-length: 0\r\n\r\n", kHttpErrTooManyRedirects, -1, 0},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        ScriptServer server([&f](int fd, ScriptServer& self) {
            // An empty head means that no request came, so there is nothing to answer.
            if (ScriptServer::ReadHead(fd).empty()) return;
            if (f.trickleMs == 0) {
                ScriptServer::Send(fd, f.answer);
                return;
            }
            // The head goes out in one piece, and only the body is spread over time. The 4 steps
            // over the blank line's CR LF CR LF, which a row with a trickle must therefore
            // contain.
            const std::size_t head = f.answer.find("\r\n\r\n") + 4;
            ScriptServer::Send(fd, f.answer.substr(0, head));
            for (std::size_t i = head; i < f.answer.size(); ++i) {
                // Nine bytes with 400 ms before each would take 3.6 seconds, so the script gives
                // up as soon as Pause returns false.
                if (!self.Pause(f.trickleMs)) return;
                ScriptServer::Send(fd, f.answer.substr(i, 1));
            }
        });
        Client c;
        c.http.set_response_timeout(f.timeoutMs);
        ASSERT_TRUE(c.Get(server.Url("/x")));
        // A fault must be reported once, and a success must not be followed or preceded by an
        // error.
        ASSERT_EQ(c.ev.Outcomes(), 1u);
        EXPECT_EQ(c.LastError(), f.code);
        if (f.code == 0) {
            // The rows that succeed all carry this same text, whether its end is marked by the
            // close or by chunks.
            EXPECT_EQ(c.ev.responses.at(0).body, "all of it");
        }
        // The client must be free for a new request after a failure just as after a response.
        EXPECT_FALSE(c.http.busy());
    }
}

TEST(AsynHttp, AResponseBeforeTheWholeRequestWasSentWaitsForTheSend) {
    // At 3 MiB the body is large enough that the client is normally still sending when the early
    // answer reaches it.
    const std::string body(3 * 1024 * 1024, 'b');
    ScriptServer server([&](int fd, ScriptServer&) {
        ScriptServer::ReadHead(fd);
        ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        // The server answers first and only then drains the body. Without this loop the client's
        // send could not finish. It stops once the full size is counted, or when recv returns 0 or
        // an error.
        char buf[65536];
        std::size_t got = 0;
        ssize_t n;
        while (got < body.size() && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) got += static_cast<std::size_t>(n);
    });
    Client c;
    http_request req;
    req.method = "POST";
    req.uri = "/upload";
    // The URI is only a path, so the Host header is what tells send_request where to connect, port
    // included.
    req.headers.add("Host", "127.0.0.1:" + std::to_string(server.Port()));
    req.body = body;
    ASSERT_TRUE(c.http.send_request(3, req));
    ASSERT_TRUE(PumpUntil([&] { return c.ev.Outcomes() == 1; }));
    // The response arrived first on the wire, yet it must be reported after the completed send.
    EXPECT_EQ(c.ev.order, (std::vector<std::string>{"sent", "response"}));
    EXPECT_EQ(c.ev.responses.at(0).id, 3);
}

TEST(AsynHttp, RefusedWhileBusyOrWithoutAUsableHost) {
    ScriptServer server([](int fd, ScriptServer&) {
        ScriptServer::ReadHead(fd);
        ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz");
    });
    Client c;
    EXPECT_FALSE(c.http.get(1, "ftp://x/", {}));
    // Without a Host header there is no address to connect to, so the request is refused at once.
    // Both refusals leave the client ready for the real request below.
    http_request noHost;
    EXPECT_FALSE(c.http.send_request(1, noHost));
    ASSERT_TRUE(c.http.get(1, server.Url("/a"), {}));
    // The refused second request must not disturb the one in flight: the single outcome still
    // carries id 1 and the body "z".
    EXPECT_FALSE(c.http.get(2, server.Url("/b"), {}));
    ASSERT_TRUE(PumpUntil([&] { return c.ev.Outcomes() == 1; }));
    EXPECT_EQ(c.ev.responses.at(0).id, 1);
    EXPECT_EQ(c.ev.responses.at(0).body, "z");
}

TEST(AsynHttp, BytesOnAnIdleKeptAliveConnectionAreNeverReadAsTheNextResponse) {
    ScriptServer server([](int fd, ScriptServer& self) {
        // The number of the connection becomes the body of its first answer, so the client's
        // result shows which connection served it.
        const std::string n = std::to_string(self.Connections());
        if (ScriptServer::ReadHead(fd).empty()) return;
        ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\n" + n);
        self.Pause(100);
        // A second response that nobody asked for, sent while the connection lies idle. Each
        // possible outcome has its own text: "evil" if these bytes were taken as the next answer,
        // "same" if the old connection was used again, "2" if a new one was opened.
        ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nevil");
        if (ScriptServer::ReadHead(fd).empty()) return;
        ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nsame");
    });
    Client c;
    ASSERT_TRUE(c.Get(server.Url("/a"), {{"Connection", "Keep-Alive"}}));
    // The condition never holds, so this pumps for the full 300. That outlasts the script's pause
    // of 100, and the stray bytes are there before the next request starts.
    PumpUntil([] { return false; }, 300);
    ASSERT_TRUE(c.Get(server.Url("/b"), {{"Connection", "Keep-Alive"}}));
    ASSERT_EQ(c.ev.responses.size(), 2u);
    EXPECT_EQ(c.ev.responses[0].body, "1");
    EXPECT_EQ(c.ev.responses[1].body, "2");  // a new connection
}

TEST(AsynHttp, AnAnswerOfEndlessTinyChunksKeepsAFixedNumberOfChunkRecords) {
    constexpr int kChunks = 200000;
    ScriptServer server([](int fd, ScriptServer&) {
        if (ScriptServer::ReadHead(fd).empty()) return;
        std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        // Each chunk takes 10 bytes on the wire for one byte of body, so the answer comes to about
        // 2 MB.
        for (int i = 0; i < kChunks; ++i) answer += "1;n=v\r\nx\r\n";
        ScriptServer::Send(fd, answer + "0\r\n\r\n");
    });
    Client c;
    ASSERT_TRUE(c.Get(server.Url("/tiny")));
    ASSERT_EQ(c.ev.responses.size(), 1u) << c.LastError();
    const auto& r = c.ev.responses[0];
    EXPECT_EQ(r.body, std::string(kChunks, 'x'));
    // The count covers all the data chunks but not the closing one of size 0, while the list of
    // records stops growing at kMaxChunkRecords. The body is complete all the same.
    EXPECT_EQ(r.chunkCount, static_cast<std::uint64_t>(kChunks));
    EXPECT_EQ(r.chunks.size(), kMaxChunkRecords);
    EXPECT_EQ(r.chunks[0].extensions, (std::vector<http_header>{{"n", "v"}}));
}

TEST(AsynHttp, ARedirectLoopLeavesNothingBehindForTheNextRequest) {
    ScriptServer server([](int fd, ScriptServer&) {
        const std::string head = ScriptServer::ReadHead(fd);
        // rfind with position 0 tests only for a prefix. The blank after the path keeps a longer
        // path from matching.
        if (head.rfind("GET /loop ", 0) == 0)
            ScriptServer::Send(fd, "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
        else if (head.rfind("GET /once ", 0) == 0)
            ScriptServer::Send(fd, "HTTP/1.1 302 Found\r\nLocation: /done\r\nContent-Length: 0\r\n\r\n");
        else if (!head.empty())
            ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
    });
    Client c;
    ASSERT_TRUE(c.Get(server.Url("/loop")));
    EXPECT_EQ(c.LastError(), kHttpErrTooManyRedirects);
    // Uses the same client on purpose: if the count of redirects carried over from the loop, this
    // request would fail at its first redirect.
    ASSERT_TRUE(c.Get(server.Url("/once")));
    // Checks the responses and not LastError, which would still give the code from the loop.
    ASSERT_EQ(c.ev.responses.size(), 1u) << c.LastError();
    EXPECT_EQ(c.ev.responses[0].body, "done");
}

TEST(AsynHttp, SameOriginRedirectsStayOnTheRequestsHostAndPort) {
    ScriptServer elsewhere([](int fd, ScriptServer&) {
        if (!ScriptServer::ReadHead(fd).empty())
            ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nother");
    });
    struct Row {
        const char* name;
        // Empty where the address needs the port of the row's own server, which is known only once
        // that server runs; it is filled in below.
        std::string location;
        int code;  // 0: followed
    } rows[] = {
        {"a path on the same host", "/same", 0},
        {"the same host and port, spelled out", "", 0},
        {"another port", "http://127.0.0.1:" + std::to_string(elsewhere.Port()) + "/x", kHttpErrBadRedirect},
        {"another host name", "", kHttpErrBadRedirect},
        {"another scheme", "https://127.0.0.1/x", kHttpErrBadRedirect},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The script holds the row by reference and reads the location only when a request
        // arrives. The location must therefore be filled in before the client starts.
        ScriptServer server([&row](int fd, ScriptServer&) {
            const std::string head = ScriptServer::ReadHead(fd);
            if (head.rfind("GET /start ", 0) == 0)
                ScriptServer::Send(fd, "HTTP/1.1 302 Found\r\nLocation: " + row.location + "\r\nContent-Length: 0\r\n\r\n");
            else if (!head.empty())
                ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nsame");
        });
        // A followed row spells out the same host, 127.0.0.1. The refused one says "localhost"
        // with the same port, so it is the host's name that counts, even where both lead to the
        // same machine.
        if (row.location.empty())
            row.location = std::string("http://") + (row.code ? "localhost" : "127.0.0.1") + ":" +
                           std::to_string(server.Port()) + "/same";
        Client c;
        c.http.set_same_origin_redirects(true);
        ASSERT_TRUE(c.Get(server.Url("/start")));
        EXPECT_EQ(c.LastError(), row.code);
        if (row.code == 0) {
            ASSERT_EQ(c.ev.responses.size(), 1u);
            EXPECT_EQ(c.ev.responses[0].body, "same");
        }
    }
    // A refused redirect must not even open a connection to its target.
    EXPECT_EQ(elsewhere.Connections(), 0);
}

// The server ends a kept connection just as the next request goes out: a GET of which nothing
// arrived goes out once more on a new connection; one whose answer had begun fails.
TEST(AsynHttp, AGetOnAKeptConnectionTheServerClosedIsSentOnceMoreOnANewOne) {
    struct Row {
        const char* name;
        std::string before;  // what the server sends on the kept connection before closing
        int code;            // 0: the second request is answered "2"
        // Connections the server sees in all: 2 when the request is sent again, 1 when it fails on
        // the kept connection.
        int connections;
    } rows[] = {
        {"closed without a byte", "", 0, 2},
        {"closed after part of a head", "HTTP/1.1 200", kHttpErrClosedEarly, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptServer server([&row](int fd, ScriptServer& self) {
            const int n = self.Connections();
            if (ScriptServer::ReadHead(fd).empty()) return;
            // Only a request sent again comes in on a later connection, so the answer "2" proves
            // the resend.
            if (n > 1) {
                ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2");
                return;
            }
            ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\n1");
            // Waits for the second request before ending the connection, so the request has really
            // gone out on the kept connection when the close comes.
            if (ScriptServer::ReadHead(fd).empty()) return;
            ScriptServer::Send(fd, row.before);
        });
        Client c;
        ASSERT_TRUE(c.Get(server.Url("/a"), {{"Connection", "Keep-Alive"}}));
        ASSERT_TRUE(c.Get(server.Url("/b"), {{"Connection", "Keep-Alive"}}));
        // Pumps on after the second outcome, so that a surplus one, such as an error beside the
        // resent request's answer, would show in the count below.
        PumpUntil([] { return false; }, 100);
        ASSERT_EQ(c.ev.Outcomes(), 2u);
        // In the first row this is 0: the lost connection is hidden from the caller. In the
        // second, "HTTP/1.1 200" had already arrived, so the request is not repeated and the early
        // close is reported.
        EXPECT_EQ(c.LastError(), row.code);
        if (row.code == 0) {
            ASSERT_EQ(c.ev.responses.size(), 2u);
            EXPECT_EQ(c.ev.responses[1].body, "2");
        }
        EXPECT_EQ(server.Connections(), row.connections);
    }
}

class AsynHttpNginx : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests never touch the null
        // pointer. The assertion on Ok below has the same effect when the server fails to start.
        if (!testkit::NginxServer::Installed()) GTEST_SKIP() << "nginx is not installed (scripts/setup)";
        nginx = std::make_unique<testkit::NginxServer>();
        ASSERT_TRUE(nginx->Ok());
    }
    // Created in SetUp only after the check that nginx is installed. Each test has its own fixture
    // object and so its own server, with logs and counts that start afresh.
    std::unique_ptr<testkit::NginxServer> nginx;
};

TEST_F(AsynHttpNginx, KeepAliveOnBothSidesReusesOneConnection) {
    nginx->PutFile("small.txt", "small");
    Client c;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.Get(nginx->Url("/small.txt"), {{"Connection", "Keep-Alive"}}));
    ASSERT_EQ(c.ev.responses.size(), 5u);
    for (const auto& r : c.ev.responses) EXPECT_EQ(r.body, "small");
    // A client can have its response before nginx has written the log entry, so the test waits for
    // all five entries before it counts connections.
    ASSERT_TRUE(nginx->WaitForLog(5, 5000));
    EXPECT_EQ(nginx->ConnectionCount(), 1u);

    // Without the request's Keep-Alive the client closes after each response.
    Client once;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(once.Get(nginx->Url("/small.txt")));
    // The log runs on over both clients: 5 + 3 = 8 entries, and 1 kept connection + 3 single ones
    // = 4.
    ASSERT_TRUE(nginx->WaitForLog(8, 5000));
    EXPECT_EQ(nginx->ConnectionCount(), 4u);
}

TEST_F(AsynHttpNginx, ChunkedBodiesAndRedirects) {
    std::string part(20000, 'p');
    nginx->PutFile("part.txt", part);
    // The page is put together by a server-side include, so nginx does not know its length when it
    // sends the head and must use chunks. The text before and after the include shows that the
    // pieces are joined in order.
    nginx->PutFile("ssi/page.html", "head<!--# include file=\"/part.txt\" -->tail");
    Client c;
    ASSERT_TRUE(c.Get(nginx->Url("/ssi/page.html")));
    ASSERT_EQ(c.ev.responses.size(), 1u);
    EXPECT_EQ(c.ev.responses[0].headers.find("Transfer-Encoding"), "chunked");
    EXPECT_GE(c.ev.responses[0].chunks.size(), 2u);
    EXPECT_EQ(c.ev.responses[0].body, "head" + part + "tail");

    for (const char* kind : {"redirect", "relative"}) {
        SCOPED_TRACE(kind);
        // A new client for each kind keeps the count of responses and the last error apart between
        // the two rounds.
        Client r;
        ASSERT_TRUE(r.Get(nginx->Url("/" + std::string(kind) + "/5")));  // the fifth is followed
        ASSERT_EQ(r.ev.responses.size(), 1u);
        EXPECT_EQ(r.ev.responses[0].body, "done");
        ASSERT_TRUE(r.Get(nginx->Url("/" + std::string(kind) + "/6")));  // the sixth is not
        EXPECT_EQ(r.LastError(), kHttpErrTooManyRedirects);
    }
}

}  // namespace
}  // namespace ky::testing
