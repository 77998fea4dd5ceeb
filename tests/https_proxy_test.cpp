// Requests through an HTTP proxy: named by the endpoints file, or by the environment's proxy
// variables as libcurl reads them. The TLS of HTTPS runs end to end through the tunnel, so the
// server's certificate is verified against the CA bundle as without a proxy.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "protocol_rig.h"
#include "support/ConnectProxy.h"

namespace {

using namespace ky;
using namespace ky::testkit;
using ky::protocol_test::kLoginOk;
using ky::protocol_test::LoginRig;
using ky::protocol_test::RecordingEvents;

// Sets (or, with null, clears) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        const char* old = getenv(name);
        m_had = old != nullptr;
        if (m_had) m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    bool m_had = false;
    std::string m_old;
};

class HttpsProxy : public ::testing::Test {
protected:
    // No proxy of the machine's own may interfere.
    ScopedEnv m_env[8] = {{"http_proxy", nullptr},  {"HTTP_PROXY", nullptr},
                          {"https_proxy", nullptr}, {"HTTPS_PROXY", nullptr},
                          {"all_proxy", nullptr},   {"ALL_PROXY", nullptr},
                          {"no_proxy", nullptr},    {"NO_PROXY", nullptr}};
    LoginRig rig;
    RecordingEvents events;
    ConnectProxy proxy;

    // A password login of a fresh engine over `servers`; the events it raised.
    std::vector<std::string> Login(const std::vector<ServerInfo>& servers) {
        CKyUserProtocol engine(&events);
        rig.Start(engine, servers);
        events.calls.clear();
        EXPECT_EQ(engine.Login("demo", "pw", "", "", false), 0);
        EXPECT_TRUE(PumpUntil([&] { return !events.calls.empty(); }));
        return events.calls;
    }
};

TEST_F(HttpsProxy, TheEndpointsFileNamesTheProxyForEveryRequest) {
    LoopbackServer server;
    server.SetAnswer("/login", Answer::Json(kLoginOk));
    rig.settings.proxy = {"127.0.0.1", static_cast<std::uint16_t>(proxy.Port())};
    EXPECT_EQ(Login({LoginRig::Pinned("login1", server.Port())}),
              std::vector<std::string>{"login 0"});
    ASSERT_EQ(server.RequestCount(), 1u);
    const std::string tunnel =
        "CONNECT login1.kyaccount.example:" + std::to_string(server.Port()) + " HTTP/1.1";
    EXPECT_EQ(proxy.Requests().front(), tunnel);
    // The statistics posts (plain HTTP) go through it as well.
    ASSERT_TRUE(rig.WaitForStats("login", 1));
    bool statViaProxy = false;
    for (const std::string& line : proxy.Requests())
        statViaProxy |= line.rfind("POST http://127.0.0.1:", 0) == 0 &&
                        line.find("/loginstat HTTP/1.1") != std::string::npos;
    EXPECT_TRUE(statViaProxy);
}

TEST_F(HttpsProxy, VerificationIsUnchangedThroughTheTunnel) {
    LoopbackServer good;
    good.SetAnswer("/login", Answer::Json(kLoginOk));
    rig.settings.proxy = {"127.0.0.1", static_cast<std::uint16_t>(proxy.Port())};
    for (CertKind cert : {CertKind::kUntrusted, CertKind::kWrongHost, CertKind::kExpired}) {
        SCOPED_TRACE(static_cast<int>(cert));
        LoopbackServer bad({.cert = cert});
        bad.SetAnswer("/login", Answer::Json(kLoginOk));
        // A good login through the proxy first: its kept tunnel serves no other server.
        EXPECT_EQ(Login({LoginRig::Pinned("login1", good.Port())}),
                  std::vector<std::string>{"login 0"});
        EXPECT_EQ(Login({LoginRig::Pinned("login1", bad.Port())}),
                  std::vector<std::string>{"net 60"});
        EXPECT_EQ(bad.RequestCount(), 0u);
    }
    EXPECT_GE(proxy.ConnectCount(), 2u);
}

TEST_F(HttpsProxy, TheEnvironmentsProxyVariablesApplyAsLibcurlReadsThem) {
    LoopbackServer server;
    server.SetAnswer("/login", Answer::Json(kLoginOk));
    const std::vector<ServerInfo> list = {LoginRig::Pinned("login1", server.Port())};
    {
        ScopedEnv https("HTTPS_PROXY", proxy.Url().c_str());
        EXPECT_EQ(Login(list), std::vector<std::string>{"login 0"});
        EXPECT_EQ(proxy.ConnectCount(), 1u);
        {
            // NO_PROXY exempts the host: straight to the server.
            ScopedEnv none("NO_PROXY", ".kyaccount.example");
            EXPECT_EQ(Login(list), std::vector<std::string>{"login 0"});
            EXPECT_EQ(proxy.ConnectCount(), 1u);
        }
    }
    // Without a variable or a setting nothing goes through a proxy.
    EXPECT_EQ(Login(list), std::vector<std::string>{"login 0"});
    EXPECT_EQ(proxy.ConnectCount(), 1u);
    EXPECT_EQ(server.RequestCount(), 3u);
}

TEST(HttpsProxySettings, TheProxyMemberIsAnEndpoint) {
    Settings out;
    std::string error;
    ASSERT_TRUE(ParseEndpointsJson(R"({"proxy": {"host": "proxy.corp.example", "port": 3128}})",
                                   DefaultSettings(), out, &error))
        << error;
    EXPECT_EQ(out.proxy, (Endpoint{"proxy.corp.example", 3128}));
    Settings back;
    ASSERT_TRUE(ParseEndpointsJson(EndpointsJson(out), DefaultSettings(), back));
    EXPECT_EQ(back.proxy, out.proxy);
    EXPECT_TRUE(DefaultSettings().proxy.host.empty());
    for (const char* bad : {R"({"proxy": "http://proxy:3128"})", R"({"proxy": {"port": 3128}})",
                            R"({"proxy": {"host": "p@x/y", "port": 3128}})",
                            R"({"proxy": {"host": "proxy", "port": 70000}})"})
        EXPECT_FALSE(ParseEndpointsJson(bad, DefaultSettings(), out)) << bad;
}

}  // namespace
