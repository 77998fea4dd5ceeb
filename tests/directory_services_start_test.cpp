#include <gtest/gtest.h>

#include <unistd.h>

#include "data/KyJson.h"
#include "directory/HostIPManager.h"
#include "directory/InternetCheck.h"
#include "directory/KyUserPortalManager.h"
#include "directory_test_util.h"
#include "net/AsynHttps.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "services/KyUserStat.h"
#include "services/ServiceWorkers.h"
#include "services/TimeChecker.h"
#include "support/temp_dir.h"
#include "support/LoopbackServer.h"
#include "support/Pump.h"
#include "support/RawTcpServer.h"
#include "support/TestPki.h"

namespace ky {
namespace {

using testkit::Answer;
using testkit::LoopbackServer;

// The process-wide services started the way the engine's Init starts them, then the refresh
// the account object's Init asks for; finally the unload path stops every worker.
TEST(ServicesStart, InEngineOrderThenShutDown) {
    test::ScriptedEnv env;
    LoopbackServer portalServer;
    LoopbackServer statServer({.tls = false});
    testkit::DaytimeServer daytime(testkit::DaytimeServer::LineFor(platform::GetSystemTime()));
    portalServer.SetAnswer("/portal", Answer::Json(R"({"errorCode":0,
        "loginSrvIpList":[{"ip":"203.0.113.5","port":"443"}]})"));
    statServer.SetAnswer("/loginstat", Answer::Json("{}"));

    Settings settings = DefaultSettings();
    // Every name the refresh may use is pinned or an address: nothing asks a real resolver.
    settings.loginHosts[0] = {"login1.kyaccount.example",
                              static_cast<std::uint16_t>(portalServer.Port())};
    settings.loginHosts[1] = {"127.0.0.1", static_cast<std::uint16_t>(testkit::UnusedLoopbackPort())};
    settings.loginHosts[2] = settings.loginHosts[1];
    settings.statHost = {"127.0.0.1", static_cast<std::uint16_t>(statServer.Port())};
    settings.timeServers = {{"127.0.0.1", static_cast<std::uint16_t>(daytime.Port())}};
    settings.caBundlePath = testkit::TestPki::Shared().CaBundleFile();
    test::ScopedSettings scoped(settings);
    for (const Endpoint& host : settings.channelHosts) env.SetAddresses(host.host, {"8.8.8.8"});
    env.SetAddresses("login1.kyaccount.example", {"127.0.0.1"});
    const testing::TempDir folder("kyservices");
    const std::string dir = folder.path();

    CommonRequestParams params;
    params.protocolVersion = 200;
    params.sdkVersion = 109;
    params.appName = "demo.app";

    // The engine's Init, steps 4 to 10 (the update manager is not part of this).
    InitHttpsEnvironment();
    CKyUserStat::GetInstance().SetCommonRequestParams(params);
    CKyUserPortalManager::GetInstance().Init(dir);
    EXPECT_EQ(CInternetCheck::GetInstance().Start(), 0);
    CHostIPManager::GetInstance().Start();
    CTimeChecker::GetInstance().Start();
    // Stops every worker however the test ends, before the fake Env goes.
    struct Stop {
        ~Stop() { ShutdownServices(); }
    } stop;

    // The host check first, so the refresh finds the first login host pinned.
    ASSERT_TRUE(CHostIPManager::GetInstance().WaitForChecksForTesting(10000));
    // Then the account object's Init asks for the refresh.
    CKyUserPortalManager::GetInstance().CheckPortalInfo(params);

    std::string ip;
    EXPECT_TRUE(CHostIPManager::GetInstance().GetHostIP(settings.channelHosts[0].host, ip));
    EXPECT_EQ(ip, "8.8.8.8");
    // 127.0.0.1 is public by the rule, so the first login host is pinned to it.
    EXPECT_TRUE(CHostIPManager::GetInstance().GetHostIP("login1.kyaccount.example", ip));
    EXPECT_EQ(ip, "127.0.0.1");
    ASSERT_TRUE(CTimeChecker::GetInstance().WaitForChecksForTesting(10000));
    EXPECT_TRUE(CTimeChecker::GetInstance().IsLocalTimeCorrect());
    EXPECT_EQ(daytime.ConnectionCount(), 1u);
    ASSERT_TRUE(testkit::PumpUntil(
        [] { return CInternetCheck::GetInstance().GetNetState() == CInternetCheck::kStateOnline; }));

    // The refresh went out, and its statistics record reached the statistics service.
    ASSERT_TRUE(testkit::PumpUntil([&] { return statServer.RequestCount() == 1; }));
    Json::Value batch;
    ASSERT_TRUE(ParseJsonAnswer(statServer.Requests()[0].body, batch));
    EXPECT_EQ(batch["statList"][0]["reqCommand"].asString(), "portal");
    EXPECT_EQ(batch["statList"][0]["errorCode"].asString(), "0");
    EXPECT_EQ(portalServer.RequestCount(), 1u);
    EXPECT_EQ(CKyUserPortalManager::GetInstance().GetLoginServerInfoNum(), 4);
    EXPECT_TRUE(platform::FileExists(dir + "portal.dat"));

    // The unload path: every worker stops, and none starts any more.
    ShutdownServices();
    EXPECT_TRUE(CInternetCheck::GetInstance().WaitForWorkerForTesting(0));
    int lookups = env.Lookups();
    CHostIPManager::GetInstance().Start();
    EXPECT_TRUE(CHostIPManager::GetInstance().WaitForChecksForTesting(0));
    EXPECT_EQ(env.Lookups(), lookups);
    platform::DeleteFileAt(dir + "portal.dat");
}

}  // namespace
}  // namespace ky
