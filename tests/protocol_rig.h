// A login service on loopback for the protocol tests: kit servers, the settings and the login
// list pointing at them, fake machine facts, and the engine initialised over it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "data/KyJson.h"
#include "directory/HostIPManager.h"
#include "directory/InternetCheck.h"
#include "directory/KyUserPortalManager.h"
#include "module/KySettings.h"
#include "net/AsynHttps.h"
#include "platform/clock.h"
#include "protocol/KyUserProtocol.h"
#include "services/TimeChecker.h"
#include "support/LoopbackServer.h"
#include "support/Pump.h"
#include "support/account_fakes.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"

namespace ky::protocol_test {

// Every event the engine raises, as text, plus the last records.
struct RecordingEvents : ky::testing::NullProtocolEvents {
    std::vector<std::string> calls;
    LoginResult lastLogin;
    UserInfoResult lastUserInfo;
    void OnHttpError(int n) override { calls.push_back("http " + std::to_string(n)); }
    void OnNetError(int n) override { calls.push_back("net " + std::to_string(n)); }
    void OnLoginResult(const LoginResult& r) override {
        lastLogin = r;
        calls.push_back("login " + std::to_string(r.errorRecord.errorCode));
    }
    void OnLogoutResult(const ErrorRecord& r) override {
        calls.push_back("logout " + std::to_string(r.errorCode));
    }
    void OnGetUserInfo(const UserInfoResult& r) override {
        lastUserInfo = r;
        calls.push_back("info " + std::to_string(r.errorRecord.errorCode));
    }
};

constexpr const char* kLoginOk =
    R"({"errorCode":"0","userID":"10001","userName":"demo","sessionID":"S1","loginKey":"K1",)"
    R"("secureKey":"sk2.00ff","vipList":[{"vasid":2,"isVip":1}]})";

// One statistics record as the reporter sent it.
struct SentStat {
    std::string reqCommand;
    int errorCode = 0, retryNum = 0, pingTime = 0;
    bool reqFinal = false;
    std::string domain, serverIp;
    std::string userID, extParam;
};

// One fake for the whole process: the services' workers run on after a test and read the Env
// they find, so it must outlive every test.
inline testing::FakeEnv& SharedFakeEnv() {
    static testing::FakeEnv* env = new testing::FakeEnv();
    return *env;
}

class LoginRig {
public:
    LoginRig() : env(SharedFakeEnv()), m_statServer(testkit::LoopbackServer::Options{.tls = false}) {
        m_dir = m_folder.path();
        m_statServer.SetAnswer("/loginstat", testkit::Answer::Json(R"({"errorCode":0})"));
        env.SetConnectivity(true, true);
        env.SetIcmpAnswer("127.0.0.1", 7);
        platform::SetEnvForTesting(&env);

        settings = DefaultSettings();
        const Endpoint refused{"127.0.0.1", static_cast<std::uint16_t>(testkit::UnusedLoopbackPort())};
        settings.loginHosts.assign(3, refused);
        settings.portalHost = refused;
        settings.portalAddresses.assign(4, "127.0.0.1");
        settings.channelHosts.assign(3, refused);
        settings.statHost = {"127.0.0.1", static_cast<std::uint16_t>(m_statServer.Port())};
        settings.timeServers.assign(4, refused);  // no verdict: the clock stays "correct"
        settings.caBundlePath = testkit::TestPki::Shared().CaBundleFile();
        settings.commonDataFolder = m_dir;
    }
    ~LoginRig() {
        platform::SetEnvForTesting(nullptr);
        SetSettingsForTesting(DefaultSettings());
        m_folder.Remove();
    }

    // An entry pinned to loopback at `port` under a name the certificates carry.
    static ServerInfo Pinned(const std::string& name, int port) {
        return {name + ".kyaccount.example", "127.0.0.1", std::to_string(port)};
    }
    // An entry the host table holds as unusable: skipped.
    static ServerInfo Unusable(const std::string& name) {
        const std::string host = name + ".kyaccount.example";
        CHostIPManager::GetInstance().SetHostIPForTesting(host, "");
        return {host, "", "443"};
    }

    // Puts `servers` in place as the login list, then initialises `engine` over it.
    void Start(CKyUserProtocol& engine, const std::vector<ServerInfo>& servers) {
        Prepare(servers);
        engine.Init("sign-key", 7, "3.1.4", "com.example.app", m_dir);
        AfterInit(servers);
    }

    // The settings and a fresh portal.dat holding `servers`, for an Init that follows.
    void Prepare(const std::vector<ServerInfo>& servers) {
        SetSettingsForTesting(settings);
        InitHttpsEnvironment();
        PortalFileContent content;
        content.ullLastCheckTime = static_cast<std::uint64_t>(platform::GetSystemTime());
        content.vecLoginServerInfo = servers;
        content.vecPortalServerInfo = servers;
        std::string bytes;
        ASSERT_TRUE(CKyUserPortalManager::EncodePortalFile(content, bytes));
        std::ofstream(m_dir + "portal.dat", std::ios::binary) << bytes;
    }

    // What Init must have left: the list from the file, online, a correct clock.
    void AfterInit(const std::vector<ServerInfo>& servers) {
        ASSERT_EQ(CKyUserPortalManager::GetInstance().LoginServersForTesting(), servers);
        CInternetCheck::GetInstance().SetNetStateForTesting(1);
        CTimeChecker::GetInstance().SetLocalTimeCorrectForTesting(true);
    }

    // The records of command `reqCommand` the reporter posted, in order.
    std::vector<SentStat> Stats(const std::string& reqCommand) const {
        std::vector<SentStat> out;
        for (const testkit::CapturedRequest& r : m_statServer.Requests()) {
            Json::Value root;
            if (!ParseJsonAnswer(r.body, root)) continue;
            for (const Json::Value& s : root["statList"]) {
                if (s["reqCommand"].asString() != reqCommand) continue;
                SentStat st;
                st.reqCommand = s["reqCommand"].asString();
                st.errorCode = KyAtoi(s["errorCode"].asString());
                st.retryNum = KyAtoi(s["retryNum"].asString());
                st.pingTime = KyAtoi(s["pingTime"].asString());
                st.reqFinal = s["reqFinal"].asString() == "1";
                st.domain = s["domain"].asString();
                st.serverIp = s["serverIp"].asString();
                st.userID = s["userID"].asString();
                st.extParam = s["extParam"].asString();
                out.push_back(st);
            }
        }
        return out;
    }
    // Pumps until the reporter has posted `n` records of `reqCommand` (or more).
    bool WaitForStats(const std::string& reqCommand, std::size_t n, std::uint32_t ms = 10000) {
        return testkit::PumpUntil([&] { return Stats(reqCommand).size() >= n; }, ms);
    }

    const std::string& Dir() const { return m_dir; }
    const testkit::LoopbackServer& StatServer() const { return m_statServer; }

    testing::FakeEnv& env;
    Settings settings;

private:
    testing::TempDir m_folder{"ky-protocol"};
    std::string m_dir;
    testkit::LoopbackServer m_statServer;
};

}  // namespace ky::protocol_test
