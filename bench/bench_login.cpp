// Logins end to end against the sandbox's account service on loopback, each figure against a
// bare libcurl baseline measured in the same run:
//   latency    median time from IKyUser::Login to OnLoginResult / median of a bare POST of the same body
//              to the same server (fresh easy handle, same pin, same verification)   <= 1.15
//   failover   time to OnLoginResult with six refusing entries before the live one / the sum of
//              the medians of a bare refused connect (x6) and a bare request          <= 1.20
// (The crowd figures, with their baselines, are bench_figures'.)
// Usage: bench_login [--rounds N]. Exit status 0 when every bound holds.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SandboxService.h"
#include "bench_account.h"
#include "bench_bare.h"
#include "data/KyDataManager.h"
#include "directory/KyUserPortalManager.h"
#include "kyaccount/KyAccount.h"
#include "module/KyBstr.h"
#include "module/KySettings.h"
#include "net/AsynHttps.h"
#include "protocol/KyUserProtocol.h"
#include "platform/clock.h"
#include "support/LoopbackServer.h"
#include "support/Pump.h"
#include "support/account_fakes.h"
#include "support/fake_env.h"

namespace {

using Clock = std::chrono::steady_clock;
using ky::testkit::Answer;
using ky::testkit::CapturedRequest;
using ky::testkit::LoopbackServer;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

using ky::bench::Account;
using ky::bench::Bstr;

// A bare libcurl POST on the calling thread with a fresh handle, in milliseconds: what the
// component's client does, without the component.
double BareTransfer(const std::string& url, const std::string& resolve, const std::string& body,
                    const std::string& caFile, long* code = nullptr) {
    const auto t0 = Clock::now();
    CURLcode rc = CURLE_OK;
    ky::bench::BarePost({url, resolve, caFile}, body, nullptr, 25, &rc);
    if (code) *code = rc;
    return Ms(Clock::now() - t0);
}

void WritePortalFile(const std::string& dir, const std::vector<ky::ServerInfo>& servers) {
    ky::PortalFileContent content;
    content.ullLastCheckTime = static_cast<std::uint64_t>(ky::platform::GetSystemTime());
    content.vecLoginServerInfo = servers;
    content.vecPortalServerInfo = servers;
    std::string bytes;
    ky::CKyUserPortalManager::EncodePortalFile(content, bytes);
    std::ofstream(dir + "portal.dat", std::ios::binary | std::ios::trunc) << bytes;
}

// The engine alone, without the account object.
struct EngineSink : ky::testing::NullProtocolEvents {
    int n = 0, errors = 0;
    Clock::time_point at;
    void OnHttpError(int) override { ++errors; }
    void OnNetError(int) override { ++errors; }
    void OnLoginResult(const ky::LoginResult& r) override {
        at = Clock::now();
        ++n;
        if (r.errorRecord.errorCode) ++errors;
    }
};

int g_failures = 0;

void Report(const char* what, double measured, double baseline, double bound) {
    const double ratio = measured / baseline;
    const bool ok = ratio <= bound;
    if (!ok) ++g_failures;
    std::printf("%-10s %9.3f ms vs baseline %9.3f ms: ratio %.3f (bound %.2f) %s\n", what,
                measured, baseline, ratio, bound, ok ? "ok" : "EXCEEDED");
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 200;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);

    static ky::testing::FakeEnv env;  // online, loopback names, instant echoes
    env.SetIcmpAnswer("127.0.0.1", 0);
    ky::platform::SetEnvForTesting(&env);

    ky::sandbox::SandboxService service;
    LoopbackServer server(LoopbackServer::Options{.threads = 64});
    LoopbackServer stats(LoopbackServer::Options{.tls = false});
    stats.SetAnswer("/loginstat", Answer::Json("{}"));
    for (const char* path : {"/login", "/loginkey", "/getuserinfo", "/logout"})
        server.SetHandler(path, [&service](const CapturedRequest& r) {
            const ky::sandbox::Reply reply = service.Handle(r.path, r.body);
            return Answer::Json(reply.body, reply.status);
        });

    char dirTemplate[] = "/tmp/ky-bench-login-XXXXXX";
    const std::string dir = std::string(mkdtemp(dirTemplate)) + "/";
    const std::string caFile = ky::testkit::TestPki::Shared().CaBundleFile();
    ky::Settings settings = ky::DefaultSettings();
    const ky::Endpoint refused{"127.0.0.1", static_cast<std::uint16_t>(ky::testkit::UnusedLoopbackPort())};
    settings.loginHosts.assign(3, refused);
    settings.portalHost = refused;
    settings.channelHosts.assign(3, refused);
    settings.timeServers.assign(4, refused);
    settings.statHost = {"127.0.0.1", static_cast<std::uint16_t>(stats.Port())};
    settings.caBundlePath = caFile;
    settings.commonDataFolder = dir;
    ky::SetSettingsForTesting(settings);
    ky::InitHttpsEnvironment();

    const std::string port = std::to_string(server.Port());
    const ky::ServerInfo live{"login.kyaccount.example", "127.0.0.1", port};
    WritePortalFile(dir, {live});

    const std::string liveUrl = "https://login.kyaccount.example:" + port + "/login";
    const std::string livePin = "login.kyaccount.example:" + port + ":127.0.0.1";
    const std::string refusedPort = std::to_string(ky::testkit::UnusedLoopbackPort());
    const std::string deadUrl = "https://dead0.kyaccount.example:" + refusedPort + "/login";
    const std::string deadPin = "dead0.kyaccount.example:" + refusedPort + ":127.0.0.1";

    // A login body as the component sends it, for the baseline.
    std::string body;
    {
        Account account;
        if (!account.Open(dir, "bench-sign")) return 2;
        account.Login();
        ky::testkit::PumpUntil([&] { return account.sink.infos > 0; }, 20000);
        for (const CapturedRequest& r : server.Requests())
            if (r.path == "/login") body = r.body;
        if (body.empty()) return 4;
    }

    // Engine and account object alternate with the baseline, so all see the same machine.
    std::vector<double> engineTimes, accountTimes, bare;
    {
        EngineSink sink;
        ky::CKyUserProtocol engine(&sink);
        engine.Init("bench-sign", 7, "3.1.4", "com.example.bench", dir);
        Account account;
        if (!account.Open(dir, "bench-sign")) return 2;
        for (int i = 0; i < rounds + 10; ++i) {
            const int before = sink.n;
            auto t0 = Clock::now();
            engine.Login("demo", "demo-password", "", "", false);
            if (!ky::testkit::PumpUntil([&] { return sink.n > before; }, 20000) || sink.errors) return 4;
            const double engineMs = Ms(sink.at - t0);

            const int infos = account.sink.infos;
            const double a0 = ky::bench::NowMs();
            if (!account.Login()) return 3;
            if (!ky::testkit::PumpUntil([&] { return account.sink.infos > infos; }, 20000)) return 4;
            const double accountMs = account.sink.loginAt - a0;
            ky::testkit::PumpFor(2);  // let the statistics posts of this round go out

            const double bareMs = BareTransfer(liveUrl, livePin, body, caFile);
            if (i < 10) continue;  // warm-up
            engineTimes.push_back(engineMs);
            accountTimes.push_back(accountMs);
            bare.push_back(bareMs);
            server.ClearRequests();
        }
        if (account.sink.errors) return 5;
    }
    // The figure that counts is the application's: IKyUser::Login to IKyUserEvents::OnLoginResult.
    Report("latency", Median(accountTimes), Median(bare), 1.15);
    std::printf("           engine alone (CKyUserProtocol::Login to its callback): %.3f ms, "
                "ratio %.3f\n",
                Median(engineTimes), Median(engineTimes) / Median(bare));

    // ---- failover ----
    std::vector<ky::ServerInfo> list;
    for (int i = 0; i < 6; ++i)
        list.push_back({"dead" + std::to_string(i) + ".kyaccount.example", "127.0.0.1", refusedPort});
    list.push_back(live);
    WritePortalFile(dir, list);
    std::vector<double> failover, refusedBare, requestBare;
    {
        EngineSink sink;
        ky::CKyUserProtocol engine(&sink);
        engine.Init("bench-sign", 7, "3.1.4", "com.example.bench", dir);
        for (int i = 0; i < std::max(30, rounds / 2) + 5; ++i) {
            const int before = sink.n;
            const auto t0 = Clock::now();
            engine.Login("demo", "demo-password", "", "", false);
            if (!ky::testkit::PumpUntil([&] { return sink.n > before; }, 30000) || sink.errors) return 4;
            const double ms = Ms(sink.at - t0);
            ky::testkit::PumpFor(2);
            long rc = 0;
            const double refusedMs = BareTransfer(deadUrl, deadPin, body, caFile, &rc);
            const double requestMs = BareTransfer(liveUrl, livePin, body, caFile);
            if (i < 5) continue;
            failover.push_back(ms);
            refusedBare.push_back(refusedMs);
            requestBare.push_back(requestMs);
        }
    }
    Report("failover", Median(failover), 6 * Median(refusedBare) + Median(requestBare), 1.20);

    std::system(("rm -rf " + dir).c_str());
    return g_failures == 0 ? 0 : 1;
}
