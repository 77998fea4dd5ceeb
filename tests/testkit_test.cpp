// The loopback kit itself, checked with bare libcurl: what every network test relies on.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/LoopbackServer.h"
#include "support/RawTcpServer.h"
#include "support/TestPki.h"

namespace {

using namespace ky::testkit;

struct Result {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

// libcurl may deliver a body in several pieces, hence the append. Returning anything but the full
// byte count would make it abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// Sends a GET when `body` is empty and a POST otherwise. `pin` is a "host:port:address" entry that
// replaces the DNS lookup for that host and port.
Result Fetch(const std::string& url, const std::string& caFile, const std::string& body = "",
             long timeoutSec = 5, const std::string& pin = "") {
    Result r;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, timeoutSec);
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    // Turns off any built-in certificate directory, so that trust rests on caFile.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    curl_slist* resolve = pin.empty() ? nullptr : curl_slist_append(nullptr, pin.c_str());
    if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
    if (!body.empty()) {
        // libcurl keeps this pointer without copying the bytes, so `body` must live until the
        // transfer ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    r.code = curl_easy_perform(h);
    // Stays 0 when no response arrived, for example after a refused connection.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_cleanup(h);
    // The list must outlive the transfer that uses it; freeing a null list does nothing.
    curl_slist_free_all(resolve);
    return r;
}

TEST(TestKit, CertificatesAreJudgedAsTheirKindSays) {
    const TestPki& pki = TestPki::Shared();
    struct Case {
        CertKind kind;
        CURLcode expected;
    } cases[] = {
        {CertKind::kValid, CURLE_OK},
        {CertKind::kExpired, CURLE_PEER_FAILED_VERIFICATION},
        {CertKind::kWrongHost, CURLE_PEER_FAILED_VERIFICATION},
        {CertKind::kUntrusted, CURLE_PEER_FAILED_VERIFICATION},
    };
    for (const Case& c : cases) {
        LoopbackServer server({.tls = true, .cert = c.kind});
        server.SetAnswer("/x", Answer::Json("{}"));
        // The trust bundle is the same for each kind, so only the certificate changes the outcome.
        // The three bad kinds share one error code, so the kind is printed to tell them apart.
        EXPECT_EQ(Fetch(server.Url("/x"), pki.CaBundleFile()).code, c.expected)
            << static_cast<int>(c.kind);
    }
    // The valid certificate also serves the placeholder host names, pinned to loopback.
    LoopbackServer server;
    server.SetAnswer("/login", Answer::Json("{}"));
    // The URL keeps the host name, so the certificate is checked against that name although the
    // connection goes to 127.0.0.1.
    std::string pin = "login1.kyaccount.example:" + std::to_string(server.Port()) + ":127.0.0.1";
    Result r =
        Fetch(server.UrlFor("login1.kyaccount.example", "/login"), pki.CaBundleFile(), "", 5, pin);
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
}

TEST(TestKit, ScriptedAnswersAndCapture) {
    LoopbackServer server({.tls = false});
    server.QueueAnswers("/q", {Answer::Status(503), Answer::Json(R"({"a":1})")});
    // Queued answers are used up first and this one then repeats: the requests to /q see 503, the
    // JSON, and 70000 bytes twice.
    server.SetAnswer("/q", Answer::Sized(70000));
    const std::string ca = TestPki::Shared().CaBundleFile();
    // The literal converts through a C string and ends at the NUL, so four bytes are posted,
    // matching the body and content-length checked below.
    Result first = Fetch(server.Url("/q?x=1"), ca, "body\0bytes");
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(Fetch(server.Url("/q"), ca).body, R"({"a":1})");
    EXPECT_EQ(Fetch(server.Url("/q"), ca).body.size(), 70000u);
    EXPECT_EQ(Fetch(server.Url("/q"), ca).body.size(), 70000u);
    EXPECT_EQ(Fetch(server.Url("/other"), ca).status, 404);

    std::vector<CapturedRequest> reqs = server.Requests();
    // Four requests to /q plus the one answered 404, which is captured as well. This is an ASSERT
    // because the lines below index the vector.
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/q");
    EXPECT_EQ(reqs[0].target, "/q?x=1");
    EXPECT_EQ(reqs[0].body, "body");
    EXPECT_EQ(reqs[0].Header("content-length"), "4");
    EXPECT_EQ(reqs[1].method, "GET");
}

TEST(TestKit, ConnectionFaults) {
    for (bool tls : {true, false}) {
        LoopbackServer server({.tls = tls});
        server.SetAnswer("/reset", Answer::Reset());
        server.SetAnswer("/close", Answer::CloseWithoutAnswer());
        // Stalls for 5 seconds, well past the 1-second limit passed to Fetch, so the client gives
        // up first.
        server.SetAnswer("/stall", Answer::Stall(5000));
        const std::string ca = TestPki::Shared().CaBundleFile();
        EXPECT_EQ(Fetch(server.Url("/reset"), ca).code, CURLE_RECV_ERROR) << tls;
        EXPECT_EQ(Fetch(server.Url("/close"), ca).code, CURLE_GOT_NOTHING) << tls;
        EXPECT_EQ(Fetch(server.Url("/stall"), ca, "", 1).code, CURLE_OPERATION_TIMEDOUT);
        // The server still answers afterwards.
        server.SetAnswer("/ok", Answer::Json("{}"));
        EXPECT_EQ(Fetch(server.Url("/ok"), ca).status, 200);
    }
    // Plain http, so no CA file is needed; nothing listens on the port and the connection is
    // refused.
    EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/", "").code,
              CURLE_COULDNT_CONNECT);
}

// Reads until the peer closes, so a normal return with text also shows that the server ended the
// connection. A failed connect gives "" as well.
std::string ReadAll(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        char buf[256];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

TEST(TestKit, DaytimeServerAnswersAndCloses) {
    // 2026-01-01 00:00:00 UTC is MJD 61041.
    std::string line = DaytimeServer::LineFor(1767225600);
    // The first 25 characters are the newline, day number, date and time with their spaces.
    // 1767225600 / 86400 is 20454 days, and 40587, the MJD of 1970-01-01, plus 20454 gives 61041.
    EXPECT_EQ(line.substr(0, 25), "\n61041 26-01-01 00:00:00 ");
    DaytimeServer server(line);
    // The queued behaviour serves one connection; the next one gets the standing text.
    server.QueueBehaviour(TcpBehaviour::Send("first"));
    EXPECT_EQ(ReadAll(server.Port()), "first");
    EXPECT_EQ(ReadAll(server.Port()), line);
    server.SetText("");
    EXPECT_EQ(ReadAll(server.Port()), "");
    // Shows that the empty result above came from an accepted connection, since ReadAll returns
    // the same for a failed one.
    EXPECT_EQ(server.ConnectionCount(), 3u);
}

}  // namespace
