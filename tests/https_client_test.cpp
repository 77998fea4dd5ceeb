// The HTTPS client against real TLS and plain servers of the loopback kit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "module/KySettings.h"
#include "net/KyHttpsClient.h"
#include "support/LoopbackServer.h"
#include "support/pump_util.h"
#include "support/TestPki.h"

namespace {

using namespace ky;
using namespace ky::testkit;
using ky::testing::PumpUntil;

// Pumps for `ms` whatever arrives, to show that no further callback comes.
void PumpFor(std::uint32_t ms) {
    PumpUntil([] { return false; }, ms);
}

const char* kJsonHeader = "Content-Type:application/json;charset=UTF-8";

struct Call {
    enum Kind { kResponse, kOverflow, kHttpError, kNetError } kind;
    std::string data;  // the bytes passed, for the two buffer callbacks
    int value;         // nLen, status or error code
};

class Recorder : public CKyHttpsClientEvent {
public:
    void OnResponse(const char* p, int n) override { Record(Call::kResponse, p, n); }
    void OnBufOverFlow(const char* p, int n) override { Record(Call::kOverflow, p, n); }
    void OnHttpError(int status) override { calls.push_back({Call::kHttpError, {}, status}); }
    void OnNetError(int code) override { calls.push_back({Call::kNetError, {}, code}); }

    // Waits for the next callback; false when none came.
    bool Wait(std::size_t count = 1) {
        return PumpUntil([&] { return calls.size() >= count; });
    }

    std::vector<Call> calls;
    // Runs inside OnResponse, after recording (a callee that posts again).
    std::function<void()> onResponse;
    // Byte after the reported length, to show the zero fill.
    int byteAfter = -1;

private:
    void Record(Call::Kind kind, const char* p, int n) {
        calls.push_back({kind, std::string(p, static_cast<std::size_t>(n)), n});
        if (n < CAsynHttps::kRecvBufSize) byteAfter = static_cast<unsigned char>(p[n]);
        if (kind == Call::kResponse && onResponse) onResponse();
    }
};

// One client with its own recorder per request of a crowd.
struct Crowd {
    // Adds a client and posts `body` to `url`; false when the post is refused.
    bool Post(int id, const std::string& url, const std::string& body) {
        recs.push_back(std::make_unique<Recorder>());
        clients.push_back(std::make_unique<CKyHttpsClient>(recs.back().get()));
        return clients.back()->Post(id, url, kJsonHeader, body);
    }
    // Pumps until every recorder heard once.
    bool AllAnswered(std::uint32_t timeoutMs) {
        return PumpUntil(
            [&] {
                for (auto& r : recs)
                    if (r->calls.empty()) return false;
                return true;
            },
            timeoutMs);
    }
    std::vector<std::unique_ptr<Recorder>> recs;
    std::vector<std::unique_ptr<CKyHttpsClient>> clients;
};

// Every test trusts the kit's CA through the settings, as an operator's file would name it.
class HttpsClient : public ::testing::Test {
protected:
    void SetUp() override {
        Settings s = DefaultSettings();
        s.caBundlePath = TestPki::Shared().CaBundleFile();
        SetSettingsForTesting(s);
        InitHttpsEnvironment();
        ASSERT_EQ(GetHttpsCAPath(), s.caBundlePath);
    }
    void TearDown() override {
        // No worker may outlive the test's servers and recorders.
        EXPECT_TRUE(PumpUntil([] { return CAsynHttps::LiveWorkersForTesting() == 0; }));
        SetSettingsForTesting(DefaultSettings());
        CAsynHttps::SetRefusePostsForTesting(false);
    }

    // One transfer on a fresh client; returns its single callback.
    Call Run(const std::string& url, const std::string& body = "{}", int timeout = 10) {
        Recorder rec;
        CKyHttpsClient client(&rec);
        client.SetTimeout(timeout, timeout);
        EXPECT_TRUE(client.Post(1, url, kJsonHeader, body));
        EXPECT_TRUE(rec.Wait());
        PumpFor(20);
        EXPECT_EQ(rec.calls.size(), 1u);
        return rec.calls.empty() ? Call{Call::kNetError, {}, -1} : rec.calls[0];
    }
};

TEST_F(HttpsClient, BodiesUpToTheBufferAreAnswersLargerOnesOverflow) {
    LoopbackServer server;
    struct Case {
        std::size_t size;
        Call::Kind kind;
        int len;
    } cases[] = {
        {0, Call::kResponse, 0},         {600, Call::kResponse, 600},
        {65535, Call::kResponse, 65535}, {65536, Call::kResponse, 65536},
        {65537, Call::kOverflow, 65536}, {200000, Call::kOverflow, 65536},
    };
    Recorder rec;
    CKyHttpsClient client(&rec);
    for (const Case& c : cases) {
        // Each body differs from the last at every position, so stale bytes would show.
        Answer a = Answer::Sized(c.size);
        for (std::size_t i = 0; i < a.body.size(); ++i)
            a.body[i] = static_cast<char>('a' + (i + c.size) % 26);
        server.SetAnswer("/data", a);
        rec.calls.clear();
        rec.byteAfter = -1;
        ASSERT_TRUE(client.Post(7, server.Url("/data"), kJsonHeader, "{}"));
        ASSERT_TRUE(rec.Wait()) << c.size;
        ASSERT_EQ(rec.calls.size(), 1u);
        EXPECT_EQ(rec.calls[0].kind, c.kind) << c.size;
        EXPECT_EQ(rec.calls[0].value, c.len) << c.size;
        EXPECT_EQ(rec.calls[0].data, a.body.substr(0, static_cast<std::size_t>(c.len))) << c.size;
        if (c.len < CAsynHttps::kRecvBufSize) {
            EXPECT_EQ(rec.byteAfter, 0) << c.size;
        }
        EXPECT_FALSE(client.IsBusy());
    }
}

TEST_F(HttpsClient, StatusesOtherThan200AreHttpErrorsAndRedirectsAreNotFollowed) {
    LoopbackServer server;
    server.SetAnswer("/target", Answer::Json("{}"));
    for (int status : {204, 302, 301, 404, 500, 503}) {
        server.ClearRequests();
        server.SetAnswer("/s", status / 100 == 3 ? Answer::Redirect(status, server.Url("/target"))
                                                 : Answer::Json("{\"errorCode\":1}", status));
        Call c = Run(server.Url("/s"));
        EXPECT_EQ(c.kind, Call::kHttpError) << status;
        EXPECT_EQ(c.value, status);
        EXPECT_EQ(server.RequestCount(), 1u) << status;
    }
}

TEST_F(HttpsClient, TransportFailuresCarryLibcurlsCode) {
    const TestPki& pki = TestPki::Shared();
    struct Case {
        const char* what;
        CertKind cert;
        Answer answer;
        int code;
    } cases[] = {
        {"untrusted", CertKind::kUntrusted, Answer::Json("{}"), 60},
        {"expired", CertKind::kExpired, Answer::Json("{}"), 60},
        {"wrong host", CertKind::kWrongHost, Answer::Json("{}"), 60},
        {"reset", CertKind::kValid, Answer::Reset(), 56},
        {"closed without answer", CertKind::kValid, Answer::CloseWithoutAnswer(), 52},
        {"stalled", CertKind::kValid, Answer::Stall(10000), 28},
    };
    for (const Case& c : cases) {
        LoopbackServer server({.tls = true, .cert = c.cert, .pki = &pki});
        server.SetAnswer("/x", c.answer);
        auto start = std::chrono::steady_clock::now();
        Call call = Run(server.Url("/x"), "{}", 1);
        EXPECT_EQ(call.kind, Call::kNetError) << c.what;
        EXPECT_EQ(call.value, c.code) << c.what;
        if (c.code == 28) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
        }
    }
    Call refused = Run("https://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/x");
    EXPECT_EQ(refused.kind, Call::kNetError);
    EXPECT_EQ(refused.value, 7);
}

// The thread's time-out descriptor is left armed by a finished transfer: a later transfer with
// an earlier deadline still ends at its own, and one with a later deadline is not cut short when
// the stale one fires.
TEST_F(HttpsClient, EachTransferKeepsItsOwnTimeOutAfterAnEarlierOne) {
    LoopbackServer server({.tls = true, .pki = &TestPki::Shared()});
    server.SetAnswer("/fast", Answer::Json("{}"));
    struct Case {
        const char* what;
        int firstTimeout;  // the finished transfer's, whose deadline stays armed
        int timeout;
        std::uint32_t stallMs;
        Call::Kind kind;
        int value;
    } cases[] = {
        // A stall that outlasts the pump's limit: only the transfer's own deadline ends it.
        {"earlier deadline", 60, 1, 60000, Call::kNetError, 28},
        {"later deadline", 1, 3, 60000, Call::kNetError, 28},
        {"later deadline, answered in time", 1, 4, 2000, Call::kResponse, 2},
    };
    for (const Case& c : cases) {
        // Then on the kept connection, once the connect step's short wish has fired, so that a
        // whole time-out is what stays armed.
        EXPECT_EQ(Run(server.Url("/fast")).kind, Call::kResponse) << c.what;
        PumpFor(300);
        EXPECT_EQ(Run(server.Url("/fast"), "{}", c.firstTimeout).kind, Call::kResponse) << c.what;
        server.SetAnswer("/slow", Answer::Stall(c.stallMs));
        Call call = Run(server.Url("/slow"), "{}", c.timeout);
        EXPECT_EQ(call.kind, c.kind) << c.what;
        EXPECT_EQ(call.value, c.value) << c.what;
    }
}

TEST_F(HttpsClient, UnusableCaBundleIs77) {
    LoopbackServer server;
    server.SetAnswer("/x", Answer::Json("{}"));
    const std::string dir = TestPki::Shared().Dir();
    struct Case {
        std::string path;
        bool exists;
    } cases[] = {
        {dir + "no-such-bundle.pem", false},
        {dir, false},                   // a folder
        {dir + "valid-key.pem", true},  // a file without a certificate
    };
    for (const Case& c : cases) {
        Settings s = GetSettings();
        s.caBundlePath = c.path;
        SetSettingsForTesting(s);
        InitHttpsEnvironment();
        EXPECT_EQ(IsCACertFileExist(), c.exists) << c.path;
        EXPECT_EQ(CKyHttpsClient::IsCACertFileExist(), c.exists) << c.path;
        Call call = Run(server.Url("/x"));
        EXPECT_EQ(call.kind, Call::kNetError) << c.path;
        EXPECT_EQ(call.value, 77) << c.path;
    }
}

TEST_F(HttpsClient, BundleChangesAreSeenByTheNextTransfer) {
    LoopbackServer server;
    server.SetAnswer("/x", Answer::Json("{}"));
    const TestPki& pki = TestPki::Shared();
    const std::string bundle = pki.Dir() + "changing-bundle.pem";
    std::vector<std::string> system;
    if (!SystemCaBundle().empty()) system.push_back(SystemCaBundle());
    ASSERT_TRUE(WriteCaBundle(bundle, {pki.UnknownCaPem(), pki.CaPem()}, system));
    Settings s = GetSettings();
    s.caBundlePath = bundle;
    SetSettingsForTesting(s);
    InitHttpsEnvironment();
    EXPECT_EQ(Run(server.Url("/x")).kind, Call::kResponse);
    EXPECT_EQ(Run(server.Url("/x")).kind, Call::kResponse);
    ASSERT_TRUE(WriteCaBundle(bundle, {pki.UnknownCaPem()}));
    EXPECT_EQ(Run(server.Url("/x")).value, 60);
    ASSERT_EQ(unlink(bundle.c_str()), 0);
    EXPECT_EQ(Run(server.Url("/x")).value, 77);
}

TEST_F(HttpsClient, RequestIsExactlyThePost) {
    LoopbackServer server;
    server.SetAnswer("/login", Answer::Json("{}"));
    const std::string body =
        "{\n   \"account\" : \"\xE5\xBC\xA0\xE4\xB8\x89\",\n   \"n\" : \"1\"\n}\n";
    EXPECT_EQ(Run(server.Url("/login"), body).kind, Call::kResponse);
    std::vector<CapturedRequest> reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/login");
    EXPECT_EQ(reqs[0].body, body);
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json;charset=UTF-8");
    EXPECT_FALSE(reqs[0].HasHeader("Accept-Encoding"));
    EXPECT_FALSE(reqs[0].HasHeader("Cookie"));

    // An empty body sends no post fields.
    server.ClearRequests();
    EXPECT_EQ(Run(server.Url("/login"), "").kind, Call::kResponse);
    reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_TRUE(reqs[0].body.empty());
    EXPECT_FALSE(reqs[0].HasHeader("Content-Length") && reqs[0].Header("Content-Length") != "0");
}

TEST_F(HttpsClient, PlainHttpGoesThroughTheSameClient) {
    LoopbackServer server({.tls = false});
    server.SetAnswer("/loginstat", Answer::Json("{\"errorCode\":0}"));
    Call c = Run(server.Url("/loginstat"), "[]");
    EXPECT_EQ(c.kind, Call::kResponse);
    EXPECT_EQ(c.data, "{\"errorCode\":0}");
}

TEST_F(HttpsClient, PostWhileBusyIsRefusedAndLeavesTheTransferAlone) {
    LoopbackServer server;
    server.SetAnswer("/slow", Answer::Stall(300));
    Recorder rec;
    CKyHttpsClient client(&rec);
    ASSERT_TRUE(client.Post(1, server.Url("/slow"), kJsonHeader, "{}"));
    EXPECT_TRUE(client.IsBusy());
    EXPECT_FALSE(client.Post(2, server.Url("/slow"), kJsonHeader, "{}"));
    EXPECT_FALSE(client.AddResolve("h.example", "443", "127.0.0.1"));
    client.SetTimeout(1, 1);  // ignored while busy
    ASSERT_TRUE(rec.Wait());
    PumpFor(100);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].kind, Call::kResponse);
    EXPECT_EQ(rec.calls[0].data, "{}");
    EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(HttpsClient, PinsReachTheirPortLastOneTransferAndTheLaterWins) {
    LoopbackServer server;
    server.SetAnswer("/login", Answer::Json("{}"));
    const std::string host = "login1.kyaccount.example";
    const std::string port = std::to_string(server.Port());
    Endpoint ep{host, static_cast<std::uint16_t>(server.Port())};
    Recorder rec;
    CKyHttpsClient client(&rec);
    EXPECT_FALSE(client.AddResolve(host, "", "127.0.0.1"));
    EXPECT_FALSE(client.AddResolve("", port, "127.0.0.1"));
    EXPECT_FALSE(client.AddResolve(host, port, ""));
    EXPECT_EQ(client.Engine().PendingResolveCount(), 0u);
    // Nothing listens on 127.0.0.2: only the later pin can succeed.
    ASSERT_TRUE(client.AddResolve(host, port, "127.0.0.2"));
    ASSERT_TRUE(client.AddResolve("login2.kyaccount.example", port, "127.0.0.2"));
    ASSERT_TRUE(client.AddResolve(host, port, "127.0.0.1"));
    EXPECT_EQ(client.Engine().PendingResolveCount(), 2u);
    ASSERT_TRUE(client.Post(1, ep.Url(true, "/login"), kJsonHeader, "{}"));
    ASSERT_TRUE(rec.Wait());
    EXPECT_EQ(rec.calls[0].kind, Call::kResponse);
    EXPECT_EQ(client.Engine().PendingResolveCount(), 0u);

    // Gone after a failed transfer too.
    ASSERT_TRUE(client.AddResolve(host, port, "127.0.0.2"));
    ASSERT_TRUE(client.Post(1, ep.Url(true, "/login"), kJsonHeader, "{}"));
    ASSERT_TRUE(rec.Wait(2));
    EXPECT_EQ(rec.calls[1].kind, Call::kNetError);
    EXPECT_EQ(rec.calls[1].value, 7);
    EXPECT_EQ(client.Engine().PendingResolveCount(), 0u);
}

TEST_F(HttpsClient, CallbackMayPostAgain) {
    LoopbackServer server;
    server.SetAnswer("/x", Answer::Json("{}"));
    Recorder rec;
    CKyHttpsClient client(&rec);
    rec.onResponse = [&] {
        EXPECT_FALSE(client.IsBusy());
        if (rec.calls.size() < 3) {
            EXPECT_TRUE(client.Post(2, server.Url("/x"), kJsonHeader, "{}"));
        }
    };
    ASSERT_TRUE(client.Post(1, server.Url("/x"), kJsonHeader, "{}"));
    ASSERT_TRUE(rec.Wait(3));
    PumpFor(50);
    EXPECT_EQ(rec.calls.size(), 3u);
    EXPECT_EQ(server.RequestCount(), 3u);
}

TEST_F(HttpsClient, EngineKeepsTheCaPathItWasBuiltWith) {
    LoopbackServer server;
    server.SetAnswer("/x", Answer::Json("{}"));
    ResetHttpsEnvironmentForTesting();
    Recorder early;
    CKyHttpsClient before(&early);
    InitHttpsEnvironment();
    EXPECT_EQ(before.Engine().CAPath(), "");
    CKyHttpsClient after(nullptr);
    EXPECT_EQ(after.Engine().CAPath(), TestPki::Shared().CaBundleFile());
    ASSERT_TRUE(before.Post(1, server.Url("/x"), kJsonHeader, "{}"));
    ASSERT_TRUE(early.Wait());
    EXPECT_EQ(early.calls[0].kind, Call::kNetError);
    EXPECT_EQ(early.calls[0].value, 77);
}

TEST_F(HttpsClient, FailedPostsLeaveTheClientIdle) {
    LoopbackServer server;
    server.SetAnswer("/x", Answer::Json("{}"));
    CAsynHttps silent(nullptr);  // no event: nothing could report the outcome
    EXPECT_FALSE(silent.Post(1, server.Url("/x"), kJsonHeader, "{}"));
    EXPECT_FALSE(silent.IsBusy());

    Recorder rec;
    CKyHttpsClient client(&rec);
    CAsynHttps::SetRefusePostsForTesting(true);
    EXPECT_FALSE(client.Post(1, server.Url("/x"), kJsonHeader, "{}"));
    EXPECT_FALSE(client.IsBusy());
    CAsynHttps::SetRefusePostsForTesting(false);
    PumpFor(50);
    EXPECT_TRUE(rec.calls.empty());
    ASSERT_TRUE(client.Post(1, server.Url("/x"), kJsonHeader, "{}"));
    ASSERT_TRUE(rec.Wait());
    EXPECT_EQ(rec.calls[0].kind, Call::kResponse);
    EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(HttpsClient, ClientWithoutSinkCallsNothing) {
    LoopbackServer server;
    server.SetAnswer("/x", Answer::Json("{}"));
    CKyHttpsClient client;
    Recorder rec;
    client.m_pClientEvent = &rec;
    ASSERT_TRUE(client.Post(1, server.Url("/x"), kJsonHeader, "{}"));
    client.m_pClientEvent = nullptr;
    EXPECT_TRUE(PumpUntil([&] { return !client.IsBusy(); }));
    EXPECT_TRUE(rec.calls.empty());
}

// The outcome of a destroyed client is dropped and nothing of it is touched afterwards, whether
// the transfer is still running or its completion is already queued.
TEST_F(HttpsClient, DestroyedWhileTransferRuns) {
    LoopbackServer server;
    server.SetAnswer("/stall", Answer::Stall(10000));
    server.SetAnswer("/small", Answer::Json("{}"));
    Recorder rec;
    const int live = CAsynHttps::LiveWorkersForTesting();
    for (int round = 0; round < 3; ++round) {
        auto client = std::make_unique<CKyHttpsClient>(&rec);
        ASSERT_TRUE(client->Post(1, server.Url("/stall"), kJsonHeader, "{}"));
        ASSERT_TRUE(PumpUntil([&] { return server.RequestCount() > static_cast<std::size_t>(round); }, 5000));
        client.reset();
        // The abandoned transfer ends at once instead of waiting out its server.
        EXPECT_EQ(CAsynHttps::LiveWorkersForTesting(), live);
    }
    PumpFor(50);
    EXPECT_TRUE(rec.calls.empty());

    // Two transfers that end in one pass have their outcomes handled as it ends: the first
    // one's callback destroys the other client, whose outcome is then never delivered (nor,
    // should its answer come in a later pass, its transfer finished).
    Recorder recs[2];
    std::unique_ptr<CKyHttpsClient> clients[2];
    for (int i = 0; i < 2; ++i) clients[i] = std::make_unique<CKyHttpsClient>(&recs[i]);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(clients[i]->Post(i, server.Url("/small"), kJsonHeader, "{}"));
    ASSERT_TRUE(PumpUntil([&] { return recs[0].calls.size() + recs[1].calls.size() == 2; }));
    for (int i = 0; i < 2; ++i) {
        recs[i].calls.clear();
        recs[i].onResponse = [&clients, i] { clients[1 - i].reset(); };
    }
    // On the two kept connections both requests go out now; both answers are let arrive before
    // the one pump.
    const std::size_t before = server.RequestCount();
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(clients[i]->Post(i, server.Url("/small"), kJsonHeader, "{}"));
    for (int waited = 0; server.RequestCount() < before + 2 && waited < 5000; ++waited)
        usleep(1000);
    usleep(20000);
    PumpFor(100);
    EXPECT_EQ(recs[0].calls.size() + recs[1].calls.size(), 1u);
    EXPECT_NE(clients[0] == nullptr, clients[1] == nullptr);
}

TEST_F(HttpsClient, ManyClientsInFlightEachCompleteOnce) {
    constexpr int kClients = 60;
    LoopbackServer server({.tls = true, .threads = kClients + 4});
    server.SetHandler("/echo", [](const CapturedRequest& r) {
        Answer a = Answer::Json(r.body);
        a.delayMs = 50;  // keeps them all in flight together
        return a;
    });
    Crowd crowd;
    for (int i = 0; i < kClients; ++i)
        ASSERT_TRUE(crowd.Post(i, server.Url("/echo"), "{\"n\":\"" + std::to_string(i) + "\"}"));
    EXPECT_TRUE(crowd.AllAnswered(60000));
    PumpFor(50);
    for (int i = 0; i < kClients; ++i) {
        ASSERT_EQ(crowd.recs[i]->calls.size(), 1u) << i;
        EXPECT_EQ(crowd.recs[i]->calls[0].kind, Call::kResponse) << i;
        EXPECT_EQ(crowd.recs[i]->calls[0].data, "{\"n\":\"" + std::to_string(i) + "\"}");
        EXPECT_FALSE(crowd.clients[i]->IsBusy());
    }
}

// ---- connection, TLS session and name reuse ----

class HttpsReuse : public HttpsClient {
protected:
    static constexpr const char* kHost = "login1.kyaccount.example";

    // One pinned POST of a fresh client (as each command makes its own), its single callback.
    Call Pinned(const LoopbackServer& server, const std::string& ip, int port) {
        return PostTo(server, kHost, ip, port);
    }
    // The same to `host`, pinned to `ip` unless it is empty (then the name is looked up).
    Call PostTo(const LoopbackServer& server, const std::string& host, const std::string& ip,
                int port) {
        Recorder rec;
        CKyHttpsClient client(&rec);
        if (!ip.empty()) {
            EXPECT_TRUE(client.AddResolve(host, std::to_string(port), ip));
        }
        Endpoint ep{host, static_cast<std::uint16_t>(port)};
        EXPECT_TRUE(client.Post(1, ep.Url(server.Tls(), "/login"), kJsonHeader, "{}"));
        EXPECT_TRUE(rec.Wait());
        return rec.calls.empty() ? Call{Call::kNetError, {}, -1} : rec.calls[0];
    }
    // Two servers on one port number, at 127.0.0.1 (the first) and 127.0.0.2.
    static bool ServersOnOnePort(CertKind second, std::unique_ptr<LoopbackServer>& a,
                                 std::unique_ptr<LoopbackServer>& b) {
        b.reset();
        for (int attempt = 0; attempt < 20 && !b; ++attempt) {
            a = std::make_unique<LoopbackServer>();
            try {
                b = std::make_unique<LoopbackServer>(LoopbackServer::Options{
                    .cert = second, .address = "127.0.0.2", .port = a->Port()});
            } catch (const std::exception&) {
            }
        }
        if (!b) return false;
        a->SetAnswer("/login", Answer::Json("{}"));
        b->SetAnswer("/login", Answer::Json("{}"));
        return true;
    }
};

// A request without a pin and one pinned to the address the other's connection reached ride
// one connection, in either order; pinned to another address, a request gets its own.
TEST_F(HttpsReuse, PinnedAndUnpinnedRequestsToOneAddressShareItsConnection) {
    struct Case {
        const char* first;   // pin of the first request ("" none)
        const char* second;  // of the second
    } cases[] = {
        {"", "127.0.0.1"},
        {"127.0.0.1", ""},
        {"", "127.0.0.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        std::unique_ptr<LoopbackServer> first, second;
        ASSERT_TRUE(ServersOnOnePort(CertKind::kValid, first, second));
        const int port = first->Port();
        ASSERT_EQ(PostTo(*first, "localhost", c.first, port).kind, Call::kResponse);
        ASSERT_EQ(PostTo(*first, "localhost", c.second, port).kind, Call::kResponse);
        const bool elsewhere = std::string(c.second) == "127.0.0.2";
        EXPECT_EQ(first->RequestCount(), elsewhere ? 1u : 2u);
        EXPECT_EQ(first->ConnectionCount(), 1u);
        EXPECT_EQ(second->RequestCount(), elsewhere ? 1u : 0u);
        if (elsewhere) {
            ASSERT_EQ(second->RequestCount(), 1u);
            EXPECT_FALSE(second->Requests()[0].tlsResumed);
        }
        // And the first address still has its connection for a request without a pin.
        ASSERT_EQ(PostTo(*first, "localhost", "", port).kind, Call::kResponse);
        EXPECT_EQ(first->ConnectionCount(), 1u);
    }
}

// An engine of one thread running its transfer on another thread's driver (the portal request
// of the services' thread, run where the object that asked for it runs): its outcome comes
// back to its own thread, and the connection it leaves serves that other thread's next request.
TEST_F(HttpsReuse, ATransferRunElsewhereLeavesItsConnectionThere) {
    LoopbackServer server;
    server.SetAnswer("/login", Answer::Json("{}"));
    const CAsynHttps::TransferThread here = CAsynHttps::CallersTransferThread();
    ASSERT_FALSE(here.expired());
    std::atomic<bool> done{false};
    std::atomic<bool> answeredOnItsThread{false};
    std::thread other([&] {
        Recorder rec;
        CKyHttpsClient client(&rec);
        const std::thread::id me = std::this_thread::get_id();
        rec.onResponse = [&] { answeredOnItsThread = std::this_thread::get_id() == me; };
        client.SetTransferThread(here);
        client.AddResolve(kHost, std::to_string(server.Port()), "127.0.0.1");
        Endpoint ep{kHost, static_cast<std::uint16_t>(server.Port())};
        if (client.Post(1, ep.Url(true, "/login"), kJsonHeader, "{}")) rec.Wait();
        done = true;
    });
    // This thread runs the transfer: it pumps.
    EXPECT_TRUE(PumpUntil([&] { return done.load(); }, 10000));
    other.join();
    EXPECT_TRUE(answeredOnItsThread.load());
    EXPECT_EQ(Pinned(server, "127.0.0.1", server.Port()).kind, Call::kResponse);
    EXPECT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

TEST_F(HttpsReuse, RepeatedPostsToOnePinRideOneConnection) {
    for (bool tls : {true, false}) {  // the logins and the statistics posts
        SCOPED_TRACE(tls ? "HTTPS" : "plain HTTP");
        LoopbackServer server({.tls = tls});
        server.SetAnswer("/login", Answer::Json("{}"));
        const long opened = CAsynHttps::ConnectionsOpenedForTesting();
        for (int i = 0; i < 5; ++i) EXPECT_EQ(Pinned(server, "127.0.0.1", server.Port()).kind, Call::kResponse);
        EXPECT_EQ(server.RequestCount(), 5u);
        EXPECT_EQ(server.ConnectionCount(), 1u);
        EXPECT_EQ(CAsynHttps::ConnectionsOpenedForTesting() - opened, 1);
    }
}

TEST_F(HttpsReuse, ANewConnectionToTheSamePinResumesTheTlsSession) {
    LoopbackServer server({.keepAlive = false});
    server.SetAnswer("/login", Answer::Json("{}"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Pinned(server, "127.0.0.1", server.Port()).kind, Call::kResponse);
    std::vector<CapturedRequest> reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(server.ConnectionCount(), 3u);
    EXPECT_FALSE(reqs[0].tlsResumed);
    EXPECT_TRUE(reqs[1].tlsResumed);
    EXPECT_TRUE(reqs[2].tlsResumed);
}

// The same host and port pinned to another address: never a connection or a TLS session of the
// first pin, and its certificate is checked as if no good connection existed.
TEST_F(HttpsReuse, AnotherPinGetsItsOwnVerifiedConnection) {
    struct Case {
        CertKind cert;
        Call::Kind kind;
        int value;
    } cases[] = {
        {CertKind::kValid, Call::kResponse, 2},
        {CertKind::kUntrusted, Call::kNetError, 60},
        {CertKind::kWrongHost, Call::kNetError, 60},
        {CertKind::kExpired, Call::kNetError, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.cert));
        std::unique_ptr<LoopbackServer> first, second;
        ASSERT_TRUE(ServersOnOnePort(c.cert, first, second)) << "no port free on both addresses";
        const int port = first->Port();

        ASSERT_EQ(Pinned(*first, "127.0.0.1", port).kind, Call::kResponse);
        Call other = Pinned(*first, "127.0.0.2", port);
        EXPECT_EQ(other.kind, c.kind);
        EXPECT_EQ(other.value, c.value);
        EXPECT_EQ(first->RequestCount(), 1u);
        if (c.cert == CertKind::kValid) {
            ASSERT_EQ(second->RequestCount(), 1u);
            EXPECT_FALSE(second->Requests()[0].tlsResumed);
        } else {
            EXPECT_EQ(second->RequestCount(), 0u);
        }
        // The first pin still has its connection.
        EXPECT_EQ(Pinned(*first, "127.0.0.1", port).kind, Call::kResponse);
        EXPECT_EQ(first->RequestCount(), 2u);
        EXPECT_EQ(first->ConnectionCount(), 1u);
    }
}

// Clients of several owner threads share the pool; each outcome reaches the thread that posted.
TEST_F(HttpsReuse, ClientsOnSeveralThreadsEachKeepTheirConnection) {
    constexpr int kThreads = 4, kPosts = 10;
    LoopbackServer server({.threads = kThreads + 2});
    server.SetAnswer("/login", Answer::Json("{}"));
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kPosts; ++i) {
                Recorder rec;
                CKyHttpsClient client(&rec);
                const std::thread::id me = std::this_thread::get_id();
                std::thread::id deliveredOn;
                rec.onResponse = [&] { deliveredOn = std::this_thread::get_id(); };
                client.AddResolve(kHost, std::to_string(server.Port()), "127.0.0.1");
                Endpoint ep{kHost, static_cast<std::uint16_t>(server.Port())};
                if (!client.Post(1, ep.Url(true, "/login"), kJsonHeader, "{}") || !rec.Wait())
                    continue;
                if (rec.calls.size() == 1 && rec.calls[0].kind == Call::kResponse && deliveredOn == me)
                    ++good;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(good.load(), kThreads * kPosts);
    EXPECT_LE(server.ConnectionCount(), static_cast<std::size_t>(kThreads));
}

// The thread running another thread's transfer ends mid-transfer: that engine hears of it once,
// as a failed transfer, and its next request runs on its own thread.
TEST_F(HttpsReuse, AThreadEndingUnderAnotherThreadsTransferAnswersItAsFailed) {
    LoopbackServer server;
    server.SetAnswer("/stall", Answer::Stall(10000));
    server.SetAnswer("/login", Answer::Json("{}"));
    std::promise<CAsynHttps::TransferThread> there;
    std::atomic<bool> end{false};
    std::thread driver([&] {
        there.set_value(CAsynHttps::CallersTransferThread());
        PumpUntil([&] { return end.load(); }, 10000);
    });
    Recorder rec;
    CKyHttpsClient client(&rec);
    client.SetTransferThread(there.get_future().get());
    ASSERT_TRUE(client.Post(1, server.Url("/stall"), kJsonHeader, "{}"));
    EXPECT_TRUE(server.WaitForRequests(1, 5000));
    end = true;
    driver.join();
    ASSERT_TRUE(rec.Wait());
    PumpFor(50);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].kind, Call::kNetError);
    ASSERT_TRUE(client.Post(1, server.Url("/login"), kJsonHeader, "{}"));
    ASSERT_TRUE(rec.Wait(2));
    EXPECT_EQ(rec.calls[1].kind, Call::kResponse);
}

// More transfers at once than one thread runs together: the rest wait their turn, and
// each still ends in exactly one callback with its own answer.
TEST_F(HttpsClient, ACrowdBeyondWhatRunsAtOnceCompletesOnceEach) {
    constexpr int kClients = 400;
    LoopbackServer server({.tls = false, .threads = 64});
    server.SetHandler("/echo", [](const CapturedRequest& r) {
        Answer a = Answer::Json(r.body);
        a.delayMs = 20;
        return a;
    });
    Crowd crowd;
    for (int i = 0; i < kClients; ++i)
        ASSERT_TRUE(crowd.Post(i, server.Url("/echo"), std::to_string(i)));
    EXPECT_TRUE(crowd.AllAnswered(60000));
    PumpFor(50);
    for (int i = 0; i < kClients; ++i) {
        ASSERT_EQ(crowd.recs[i]->calls.size(), 1u) << i;
        EXPECT_EQ(crowd.recs[i]->calls[0].kind, Call::kResponse) << i;
        EXPECT_EQ(crowd.recs[i]->calls[0].data, std::to_string(i));
    }
}

}  // namespace

// Posted by the application (not from a callback), a request on a kept connection is on the
// wire before Post returns; posted from a callback, it waits for the callback to return.
TEST_F(HttpsReuse, ARequestGoesOutAtOnceUnlessPostedFromACallback) {
    LoopbackServer server;
    server.SetAnswer("/login", Answer::Json("{}"));
    Recorder rec;
    CKyHttpsClient client(&rec);
    ASSERT_TRUE(client.Post(1, server.Url("/login"), kJsonHeader, "{}"));
    ASSERT_TRUE(rec.Wait());  // the connection is kept from here on
    ASSERT_TRUE(client.Post(1, server.Url("/login"), kJsonHeader, "{}"));
    EXPECT_TRUE(server.WaitForRequests(2, 5000));  // not pumping
    ASSERT_TRUE(rec.Wait(2));
    std::size_t seenInCallback = 0;
    bool posted = false;
    rec.onResponse = [&] {
        if (posted) return;
        posted = true;
        EXPECT_TRUE(client.Post(1, server.Url("/login"), kJsonHeader, "{}"));
        seenInCallback = server.WaitForRequests(4, 200) ? 4 : server.RequestCount();
    };
    ASSERT_TRUE(client.Post(1, server.Url("/login"), kJsonHeader, "{}"));
    ASSERT_TRUE(rec.Wait(4));
    EXPECT_EQ(seenInCallback, 3u);
    EXPECT_EQ(server.RequestCount(), 4u);
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

// A thread that ends with a transfer in flight takes the transfer with it: nothing is
// delivered, nothing is left counted, and its engine may still be destroyed afterwards.
TEST_F(HttpsClient, AThreadEndingMidTransferDropsItCleanly) {
    LoopbackServer server;
    server.SetAnswer("/stall", Answer::Stall(10000));
    Recorder rec;
    std::unique_ptr<CKyHttpsClient> client;
    const int live = CAsynHttps::LiveWorkersForTesting();
    std::thread([&] {
        client = std::make_unique<CKyHttpsClient>(&rec);
        ASSERT_TRUE(client->Post(1, server.Url("/stall"), kJsonHeader, "{}"));
        ASSERT_TRUE(PumpUntil([&] { return server.RequestCount() == 1; }, 5000));
    }).join();
    EXPECT_EQ(CAsynHttps::LiveWorkersForTesting(), live);
    client.reset();  // its thread and loop are gone
    PumpFor(50);
    EXPECT_TRUE(rec.calls.empty());
}

// A crowd on one thread spills over to helper threads: every answer still arrives on the
// owner thread, once, and a client destroyed while its transfer runs elsewhere hears nothing.
TEST_F(HttpsClient, ACrowdSpillsToHelpersYetAnswersOnTheOwnerThread) {
    constexpr int kClients = 48;
    LoopbackServer server({.tls = true, .threads = kClients + 4});
    server.SetHandler("/echo", [](const CapturedRequest& r) {
        Answer a = Answer::Json(r.body);
        a.delayMs = 100;
        return a;
    });
    server.SetAnswer("/stall", Answer::Stall(30000));
    const std::thread::id me = std::this_thread::get_id();
    Crowd crowd;
    auto& recs = crowd.recs;
    auto& clients = crowd.clients;
    std::atomic<int> elsewhere{0};
    for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(crowd.Post(i, server.Url(i % 3 == 2 ? "/stall" : "/echo"),
                               "{\"n\":\"" + std::to_string(i) + "\"}"));
        recs.back()->onResponse = [&] {
            if (std::this_thread::get_id() != me) ++elsewhere;
        };
    }
    // Most went to helpers (the thread runs only a few itself). Every third stalls and is
    // dropped once the server holds it: its transfer ends then, not when the server lets go.
    ASSERT_TRUE(PumpUntil([&] { return server.RequestCount() == kClients; }, 10000));
    for (int i = 2; i < kClients; i += 3) clients[i].reset();
    EXPECT_TRUE(PumpUntil([] { return CAsynHttps::LiveWorkersForTesting() == 0; }, 5000));
    PumpFor(50);
    for (int i = 0; i < kClients; ++i) {
        if (i % 3 == 2) {
            EXPECT_TRUE(recs[i]->calls.empty()) << i;
            continue;
        }
        ASSERT_EQ(recs[i]->calls.size(), 1u) << i;
        EXPECT_EQ(recs[i]->calls[0].data, "{\"n\":\"" + std::to_string(i) + "\"}");
    }
    EXPECT_EQ(elsewhere.load(), 0);
}
