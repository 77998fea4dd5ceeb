/*
 * Drives CKyUserPortalManager through refreshes of its login and portal server lists against
 * scripted loopback servers, and through reads of crafted portal.dat files. CheckPortalInfo starts
 * a refresh, which asks the servers in order until one answer is accepted or a failure ends it; a
 * batch of records then reaches m_stat, where the tests read the code and number of each attempt.
 * Clock, connectivity and host table are process-wide, so the fixture sets them up and drains
 * pending work before it lets go. Results arrive while a test pumps messages, so a wait has to
 * come before the checks.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "data/KyAesFileCipher.h"
#include "data/KyJson.h"
#include "directory/HostIPManager.h"
#include "directory/InternetCheck.h"
#include "directory/KyUserPortalManager.h"
#include "directory_test_util.h"
#include "net/AsynHttps.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "services/TimeChecker.h"
#include "support/LoopbackServer.h"
#include "support/Pump.h"
#include "support/TestPki.h"
#include "support/file_fixtures.h"
#include "support/temp_dir.h"

namespace ky {

// Stands in ky and not in the unnamed namespace below, where googletest's argument-dependent
// lookup would not find it; failed list comparisons then print hosts and ports instead of raw
// bytes.
void PrintTo(const ServerInfo& s, std::ostream* os) {
    *os << "{" << s.strHost << ", " << s.strIP << ", " << s.strPort << "}";
}

namespace {

using testkit::Answer;
using testkit::CertKind;
using testkit::LoopbackServer;

constexpr std::int64_t kNow = 1767225600;  // the virtual wall clock


using testing::EncryptFileBytes;
using testing::WriteFileBytes;

// Three portal servers (the built-in login hosts, in order) and the statistics service, all on
// loopback; the process-wide watchers set to "online, clock right, nothing resolved".
class PortalTest : public ::testing::Test {
protected:
    // The statistics service runs without TLS, so its records still arrive in the test that takes
    // the CA bundle away.
    PortalTest() : m_stat(LoopbackServer::Options{.tls = false}) {
        platform::SetClockForTesting(&m_clock);
        CInternetCheck::GetInstance().SetNetStateForTesting(CInternetCheck::kStateOnline);
        CTimeChecker::GetInstance().SetLocalTimeCorrectForTesting(true);
        m_stat.SetAnswer("/loginstat", Answer::Json("{}"));
        // Each request on a new connection, so the fault rows reach the client as scripted (a
        // keep-alive client re-sends a request whose reused connection died unanswered).
        for (auto& s : m_servers)
            s = std::make_unique<LoopbackServer>(LoopbackServer::Options{.keepAlive = false});
        // The servers must exist by now, because their ports go into the settings.
        UseServers({Port(0), Port(1), Port(2)});
        m_dir = m_folder.path();
    }
    ~PortalTest() override {
        // Let the refresh and its statistics finish here, so nothing spills into the next test.
        if (m_portal) testkit::PumpUntil([&] { return !m_portal->IsBusyForTesting(); }, 5000);
        // Pumping comes before any reset: the statistics sender is a singleton that outlives the
        // manager, and its target address is in the settings released further down. Both waits are
        // bounded and their results ignored, so a stuck refresh delays the teardown but does not
        // hang it.
        CKyUserStat& stat = CKyUserStat::GetInstance();
        testkit::PumpUntil(
            [&] { return !stat.IsSendingForTesting() && stat.PendingCountForTesting() == 0; }, 5000);
        m_portal.reset();
        // The two names that the rotation tests put into the process-wide host table.
        for (const char* h : {"skip.kyaccount.example", "login2.kyaccount.example"})
            CHostIPManager::GetInstance().SetHostIPForTesting(h, "", false);
        m_settings.reset();
        platform::SetClockForTesting(nullptr);
    }

    int Port(int i) const { return m_servers[i]->Port(); }

    // The login hosts (also the default portal servers) at these loopback ports.
    void UseServers(const std::vector<int>& ports, const std::vector<std::string>& hosts = {},
                    const std::string& caBundle = testkit::TestPki::Shared().CaBundleFile()) {
        // Starts from the defaults, so the portal host, its addresses and the file key keep their
        // usual values. The loop reads exactly three ports, so callers must pass three; a host
        // left out becomes 127.0.0.1.
        Settings settings = DefaultSettings();
        for (std::size_t i = 0; i < 3; ++i)
            settings.loginHosts[i] = {i < hosts.size() ? hosts[i] : "127.0.0.1",
                                      static_cast<std::uint16_t>(ports[i])};
        settings.statHost = {"127.0.0.1", static_cast<std::uint16_t>(m_stat.Port())};
        settings.caBundlePath = caBundle;
        // Assigning the new object directly would build it first and destroy the old one
        // afterwards, so the old one's clean-up would run last. The reset puts the two in the
        // right order.
        m_settings.reset();
        m_settings = std::make_unique<test::ScopedSettings>(settings);
        // Comes after the new settings are in place, since the CA bundle path can differ from call
        // to call.
        InitHttpsEnvironment();
    }

    // A manager as a new process would have it; the cache file of an earlier refresh is read
    // only when asked for.
    CKyUserPortalManager& NewPortal(bool keepFile = false) {
        // Init reads portal.dat by itself, so a file left by an earlier refresh in the same test
        // would replace the default lists.
        if (!keepFile) platform::DeleteFileAt(m_dir + "portal.dat");
        m_portal.reset();
        m_portal = std::make_unique<CKyUserPortalManager>();
        m_portal->Init(m_dir);
        // The manager belongs to m_portal, and the next NewPortal call destroys it. A test that
        // still needs the old lists must copy them first.
        return *m_portal;
    }

    // Fixed values that the request body test compares byte for byte. The app name goes out with a
    // "PC-" prefix, and sdkVersion does not appear in the portal request.
    static CommonRequestParams Params() {
        CommonRequestParams p;
        p.protocolVersion = 200;
        p.sdkVersion = 109;
        p.businessType = 7;
        p.clientVersion = "3.1.0";
        p.appName = "demo.app";
        p.peerID = "PEER01";
        p.devicesign = "DEVSIGN";
        return p;
    }

    // Sum over the three portal servers, for tests where it does not matter which of them was
    // asked.
    std::size_t PortalRequests() const {
        std::size_t n = 0;
        for (const auto& s : m_servers) n += s->RequestCount();
        return n;
    }
    // The statistics records of the finished refresh (one batch).
    Json::Value WaitStatRecords() {
        // On a timeout the result is a null value of size 0, so the caller's size check fails
        // instead of the test hanging. Only the first captured request is read: a test with
        // several refreshes has to clear m_stat's requests before each one.
        Json::Value root;
        if (!testkit::PumpUntil([&] { return m_stat.RequestCount() >= 1; })) return root;
        EXPECT_TRUE(ParseJsonAnswer(m_stat.Requests().at(0).body, root));
        return root["statList"];
    }
    // Loops call this before the next round, because NewPortal destroys the manager and must not
    // do so in the middle of a refresh.
    bool WaitIdle() {
        return testkit::PumpUntil([&] { return !m_portal->IsBusyForTesting(); });
    }

    // No test here advances this clock, so flowID and lastchecktime can be compared with kNow
    // exactly. As the first member it is also destroyed last, after everything that might ask for
    // the time.
    platform::VirtualClock m_clock{1000, kNow};
    LoopbackServer m_stat;
    std::unique_ptr<LoopbackServer> m_servers[3];
    std::unique_ptr<test::ScopedSettings> m_settings;
    std::unique_ptr<CKyUserPortalManager> m_portal;
    testing::TempDir m_folder{"kyportal"};
    // Ends in a separator, since file names are appended to it directly.
    std::string m_dir;
};

// Seven login entries: the three built-in hosts with their own ports and no address, then the
// portal host four times, pinned to one of its four addresses on port 443. The portal list has the
// three hosts alone, and a last check time of 0 stands for "never".
TEST_F(PortalTest, DefaultListsWithoutACacheFile) {
    CKyUserPortalManager& portal = NewPortal();
    const Settings& s = GetSettings();
    ASSERT_EQ(portal.GetLoginServerInfoNum(), 7);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(portal.GetLoginServerInfo(i),
                  (ServerInfo{"127.0.0.1", "", std::to_string(Port(i))}));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(portal.GetLoginServerInfo(3 + i),
                  (ServerInfo{s.portalHost.host, s.portalAddresses[i], "443"}));
    EXPECT_EQ(portal.PortalServersForTesting().size(), 3u);
    EXPECT_EQ(portal.LastCheckTimeForTesting(), 0u);
    EXPECT_EQ(portal.PortalFilePathForTesting(), m_dir + "portal.dat");
}

// Seven days are 7 * 86400 = 604800 seconds, and the limit itself counts as due: 604799 seconds is
// too early, 604800 is enough. A last check 100 seconds ahead of the clock is due as well, so a
// clock that was set back cannot hold up refreshes.
TEST_F(PortalTest, RefreshIsDueAfterSevenDaysOrWhenTheLastCheckLiesAhead) {
    struct Case {
        const char* name;
        std::uint64_t lastCheck;
        bool due;
    } const cases[] = {
        {"never", 0, true},
        {"604799 s ago", kNow - 604799, false},
        {"604800 s ago", kNow - 604800, true},
        {"a moment ago", kNow, false},
        {"in the future", kNow + 100, true},
    };
    // A nonzero errorCode is a failure to the manager, which does not matter here: the test looks
    // at whether a request arrives.
    m_servers[0]->SetAnswer("/portal", Answer::Json(R"({"errorCode":"5"})"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server is shared by the cases, so requests of the one before would be counted again.
        m_servers[0]->ClearRequests();
        CKyUserPortalManager& portal = NewPortal();
        portal.SetLastCheckTimeForTesting(c.lastCheck);
        portal.CheckPortalInfo(Params());
        if (c.due) {
            ASSERT_TRUE(testkit::PumpUntil([&] { return m_servers[0]->RequestCount() >= 1; }, 10000));
            EXPECT_EQ(m_servers[0]->Requests()[0].path, "/portal");
        } else {
            // Whether a refresh is due is decided inside CheckPortalInfo, so the manager must be
            // idle as soon as the call returns. The short pump after it would catch a request sent
            // late.
            EXPECT_FALSE(portal.IsBusyForTesting());
            testkit::PumpFor(50);
            EXPECT_EQ(m_servers[0]->RequestCount(), 0u);
        }
        ASSERT_TRUE(WaitIdle());
    }
}

// Compares the body as text, which pins down the JSON types too: businessType and userID are bare
// numbers, while flowID, the wall clock in seconds, is a quoted string. The keys stand in
// alphabetical order, as JsonCpp writes them.
TEST_F(PortalTest, RequestBodyCarriesNumbersAsNumbers) {
    m_servers[0]->SetAnswer("/portal", Answer::Json(R"({"errorCode":"5"})"));
    NewPortal().CheckPortalInfo(Params());
    ASSERT_TRUE(testkit::PumpUntil([&] { return m_servers[0]->RequestCount() >= 1; }, 10000));
    const testkit::CapturedRequest req = m_servers[0]->Requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.Header("Content-Type"), "application/json;charset=UTF-8");
    EXPECT_EQ(req.body,
              "{\n"
              "   \"appName\" : \"PC-demo.app\",\n"
              "   \"businessType\" : 7,\n"
              "   \"clientVersion\" : \"3.1.0\",\n"
              "   \"devicesign\" : \"DEVSIGN\",\n"
              "   \"flowID\" : \"" + std::to_string(kNow) + "\",\n"
              "   \"isCompressed\" : 0,\n"
              "   \"peerID\" : \"PEER01\",\n"
              "   \"platformVersion\" : 0,\n"
              "   \"protocolVersion\" : 200,\n"
              "   \"sequenceNo\" : 1,\n"
              "   \"userID\" : 0\n"
              "}\n");
    ASSERT_TRUE(WaitIdle());
}

// The file a successful refresh writes, decrypted by an independent implementation.
std::string DecryptWithOpenSsl(const std::string& path, const std::string& key) {
    // The openssl command takes the raw key as hex digits, two for each byte, so a 16-byte key
    // becomes 32 digits.
    std::string hex;
    for (unsigned char c : key) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    // The decrypted copy stays beside the cache file until the temporary folder goes, so a test
    // that lists the folder's contents cannot use this helper first.
    std::string out = path + ".plain";
    // With -nopad openssl leaves the padding in place, and the code below checks it byte by byte
    // instead of relying on the tool.
    std::string cmd = "openssl enc -d -aes-128-ecb -nopad -K " + hex + " -in '" + path +
                      "' -out '" + out + "' 2>/dev/null";
    // Failures come back as bracketed texts that cannot equal the expected JSON, so the caller's
    // comparison fails and names the step that went wrong.
    if (std::system(cmd.c_str()) != 0) return "<openssl failed>";
    std::string plain;
    platform::ReadWholeFile(out, plain);
    if (plain.empty()) return "<empty>";
    // PKCS#7 padding: the last byte tells how many bytes were added, and each of them has that
    // same value. A 20-byte text gets 12 bytes of 0x0c and fills 32. The range check has to
    // precede the loop, or plain.size() - pad could wrap below zero.
    unsigned char pad = static_cast<unsigned char>(plain.back());
    if (pad < 1 || pad > 16 || pad > plain.size()) return "<bad padding>";
    for (std::size_t i = plain.size() - pad; i < plain.size(); ++i)
        if (static_cast<unsigned char>(plain[i]) != pad) return "<bad padding>";
    plain.resize(plain.size() - pad);
    return plain;
}

TEST_F(PortalTest, SuccessRebuildsBothListsAndWritesTheFile) {
    // One port is a string and the other a number; both forms must end up as text in the lists.
    m_servers[0]->SetAnswer("/portal", Answer::Json(R"({
        "errorCode": "0",
        "loginSrvIpList": [{"ip": "203.0.113.5", "port": "443"}, {"ip": "203.0.113.6", "port": 8443}],
        "portalSrvIpList": [{"ip": "203.0.113.9", "port": "443"}]})"));
    CKyUserPortalManager& portal = NewPortal();
    portal.CheckPortalInfo(Params());
    // The batch is sent once the refresh has finished, so the lists and the file can be checked
    // after this wait.
    Json::Value records = WaitStatRecords();

    const std::string host = GetSettings().portalHost.host;
    const std::string p0 = std::to_string(Port(0)), p1 = std::to_string(Port(1)),
                      p2 = std::to_string(Port(2));
    // The built-in hosts stay in front and the answer's entries follow under the portal host's
    // name. The four default addresses are gone: 7 entries become 3 + 2 = 5.
    const std::vector<ServerInfo> login = {{"127.0.0.1", "", p0},
                                           {"127.0.0.1", "", p1},
                                           {"127.0.0.1", "", p2},
                                           {host, "203.0.113.5", "443"},
                                           {host, "203.0.113.6", "8443"}};
    EXPECT_EQ(portal.LoginServersForTesting(), login);
    ASSERT_EQ(portal.PortalServersForTesting().size(), 4u);
    EXPECT_EQ(portal.PortalServersForTesting()[3], (ServerInfo{host, "203.0.113.9", "443"}));
    EXPECT_EQ(portal.LastCheckTimeForTesting(), static_cast<std::uint64_t>(kNow));

    // One attempt gives one record, which is both the first try and the final one. asString also
    // accepts a JSON number, so these lines check values and not types.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["reqCommand"].asString(), "portal");
    EXPECT_EQ(records[0]["errorCode"].asString(), "0");
    EXPECT_EQ(records[0]["reqFinal"].asString(), "1");
    EXPECT_EQ(records[0]["retryNum"].asString(), "1");
    EXPECT_EQ(records[0]["domain"].asString(), "127.0.0.1");
    EXPECT_EQ(records[0]["serverIp"].asString(), "");
    EXPECT_EQ(records[0]["flowID"].asString(), std::to_string(kNow));

    // One array element exactly as JsonCpp's styled writer lays it out; the last one has no comma
    // after it.
    auto entry = [](const std::string& h, const std::string& ip, const std::string& port,
                    bool last) {
        return "      {\n         \"serverhost\" : \"" + h + "\",\n         \"serverip\" : \"" + ip +
               "\",\n         \"serverport\" : \"" + port + "\"\n      }" + (last ? "\n" : ",\n");
    };
    // The whole file is compared, so key order, the indent of three spaces and the closing newline
    // count. lastchecktime is a number, while each port is a string.
    const std::string expected =
        "{\n   \"lastchecktime\" : " + std::to_string(kNow) + ",\n   \"loginserverarray\" : [\n" +
        entry("127.0.0.1", "", p0, false) + entry("127.0.0.1", "", p1, false) +
        entry("127.0.0.1", "", p2, false) + entry(host, "203.0.113.5", "443", false) +
        entry(host, "203.0.113.6", "8443", true) + "   ],\n   \"portalserverarray\" : [\n" +
        entry("127.0.0.1", "", p0, false) + entry("127.0.0.1", "", p1, false) +
        entry("127.0.0.1", "", p2, false) + entry(host, "203.0.113.9", "443", true) +
        "   ]\n}\n";
    EXPECT_EQ(DecryptWithOpenSsl(m_dir + "portal.dat", GetSettings().portalFileKey), expected);

    // The next start reads the lists back, and the refresh is not due again.
    const std::vector<ServerInfo> portalList = portal.PortalServersForTesting();
    // This destroys the manager behind `portal`, which is why its portal list was copied just
    // above.
    CKyUserPortalManager& again = NewPortal(true);
    EXPECT_EQ(again.LoginServersForTesting(), login);
    EXPECT_EQ(again.PortalServersForTesting(), portalList);
    m_servers[0]->ClearRequests();
    again.CheckPortalInfo(Params());
    // The stored check time equals the current time, so the age is 0 and no refresh starts.
    EXPECT_FALSE(again.IsBusyForTesting());
}

// A missing, null or non-numeric errorCode reads as 0, and even a bare null as the whole answer is
// a success. An empty string in place of a list counts as a list without entries.
TEST_F(PortalTest, ErrorCodeZeroInAnyFormIsSuccess) {
    const char* answers[] = {R"({"errorCode":"0"})", R"({"errorCode":0})", R"({})",
                             R"({"errorCode":"abc"})", R"({"errorCode":null})", "null",
                             R"({"errorCode":"0","loginSrvIpList":"","portalSrvIpList":[]})"};
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        m_stat.ClearRequests();
        m_servers[0]->SetAnswer("/portal", Answer::Json(answer));
        CKyUserPortalManager& portal = NewPortal();
        portal.CheckPortalInfo(Params());
        Json::Value records = WaitStatRecords();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["errorCode"].asString(), "0");
        // Only the three built-in hosts are left, and saved so.
        EXPECT_EQ(portal.LoginServersForTesting().size(), 3u);
        EXPECT_EQ(portal.PortalServersForTesting().size(), 3u);
        // The manager is built anew from the file, which shows that the shortened lists and the
        // check time were saved and not just held in memory.
        CKyUserPortalManager& reread = NewPortal(true);
        EXPECT_EQ(reread.LoginServersForTesting().size(), 3u);
        EXPECT_EQ(reread.LastCheckTimeForTesting(), static_cast<std::uint64_t>(kNow));
    }
}

// Nested(2) gives "[[]]"; a depth of 10000 gives 20000 characters of valid but very deep JSON.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each failure of the first portal server, and what the refresh does next: the second server
// answers successfully when the failure is retried.
TEST_F(PortalTest, EveryFailureRowWithItsCodeAndRetry) {
    struct Row {
        // An errorCode or an HTTP status is reported unchanged, and an answer whose content cannot
        // be used becomes 1200. One wrongly typed list, element or field is enough to refuse the
        // whole answer. The "too large" row exceeds the receive buffer by a single byte.
        const char* name;
        Answer answer;
        int code;
    } const rows[] = {
        {"not JSON", Answer::NonJson(), 1200},
        {"empty body", Answer::Json(""), 1200},
        {"too large", Answer::Sized(CAsynHttps::kRecvBufSize + 1), 1200},
        {"errorCode 17", Answer::Json(R"({"errorCode":"17","loginSrvIpList":[{"ip":"1.2.3.4"}]})"), 17},
        {"errorCode -3", Answer::Json(R"({"errorCode":-3})"), -3},
        {"HTTP 503", Answer::Status(503), 503},
        {"HTTP 302", Answer::Redirect(302, "https://127.0.0.1/"), 302},
        {"reset", Answer::Reset(), 1156},
        {"closed without answer", Answer::CloseWithoutAnswer(), 1152},
        {"root is an array", Answer::Json("[1,2]"), 1200},
        {"root is a string", Answer::Json("\"text\""), 1200},
        {"errorCode is an array", Answer::Json(R"({"errorCode":[0]})"), 1200},
        {"list is an object", Answer::Json(R"({"loginSrvIpList":{"ip":"1.2.3.4"}})"), 1200},
        {"element not an object", Answer::Json(R"({"portalSrvIpList":[7]})"), 1200},
        {"ip is an object", Answer::Json(R"({"loginSrvIpList":[{"ip":{}}]})"), 1200},
        {"nested 10000 deep", Answer::Json(Nested(10000)), 1200},
        {"nested object 10000 deep", Answer::Json([] {
             // Builds the object form of the deep nesting; with two levels it would be
             // {"a":{"a":0}}.
             std::string s;
             for (int i = 0; i < 10000; ++i) s += "{\"a\":";
             return s + "0" + std::string(10000, '}');
         }()), 1200},
    };
    // A standing answer for all rows, whereas the first server gets one queued answer per row.
    m_servers[1]->SetAnswer("/portal", Answer::Json(R"({"errorCode":0})"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_stat.ClearRequests();
        for (auto& s : m_servers) s->ClearRequests();
        m_servers[0]->QueueAnswers("/portal", {row.answer});
        CKyUserPortalManager& portal = NewPortal();
        const auto loginBefore = portal.LoginServersForTesting();
        portal.SetLastCheckTimeForTesting(0);
        portal.CheckPortalInfo(Params());
        Json::Value records = WaitStatRecords();
        // Two records in one batch: the failed first try, marked as not final, and the successful
        // second one, which is.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0]["errorCode"].asString(), std::to_string(row.code));
        EXPECT_EQ(records[0]["reqFinal"].asString(), "0");
        EXPECT_EQ(records[0]["retryNum"].asString(), "1");
        EXPECT_EQ(records[1]["errorCode"].asString(), "0");
        EXPECT_EQ(records[1]["reqFinal"].asString(), "1");
        EXPECT_EQ(records[1]["retryNum"].asString(), "2");
        EXPECT_EQ(m_servers[1]->RequestCount(), 1u);
        // A retry sends the same body again, flowID and sequenceNo included, so both attempts can
        // be tied to one refresh.
        EXPECT_EQ(m_servers[0]->Requests()[0].body, m_servers[1]->Requests()[0].body);
        ASSERT_TRUE(WaitIdle());
    }
}

TEST_F(PortalTest, FailuresThatEndTheRefreshAtOnce) {
    // The first attempt fails with 503 and is retried; the second one ends the refresh.
    auto run = [&](const char* name, int expectCode, bool earlierKept) {
        SCOPED_TRACE(name);
        m_stat.ClearRequests();
        // Queued anew in each run, because a queued answer serves a single request.
        m_servers[0]->QueueAnswers("/portal", {Answer::Status(503)});
        CKyUserPortalManager& portal = NewPortal();
        portal.CheckPortalInfo(Params());
        Json::Value records = WaitStatRecords();
        // The check also guards the index below: with no records, size() - 1 would wrap around. A
        // failed ASSERT here leaves the lambda only, and the test goes on with its next scenario.
        ASSERT_EQ(records.size(), earlierKept ? 2u : 1u);
        const Json::Value& last = records[records.size() - 1];
        EXPECT_EQ(last["errorCode"].asString(), std::to_string(expectCode));
        EXPECT_EQ(last["reqFinal"].asString(), "1");
        EXPECT_EQ(last["retryNum"].asString(), "2");
        EXPECT_EQ(m_servers[2]->RequestCount(), 0u);  // no third attempt
        // The time stays 0, so a refresh that was cut short is due again at the next call.
        EXPECT_EQ(portal.LastCheckTimeForTesting(), 0u);
        ASSERT_TRUE(WaitIdle());
    };

    // Offline: the second server refuses while the watcher says offline.
    UseServers({Port(0), testkit::UnusedLoopbackPort(), Port(2)});
    // The state is process-wide, so it goes back to online before the next scenario; otherwise the
    // certificate failure would be met while offline.
    CInternetCheck::GetInstance().SetNetStateForTesting(CInternetCheck::kStateOffline);
    run("offline", 1201, false);  // reported alone: the 503 record is dropped
    CInternetCheck::GetInstance().SetNetStateForTesting(CInternetCheck::kStateOnline);

    // An untrusted certificate while the clock is wrong.
    LoopbackServer untrusted({.tls = true, .cert = CertKind::kUntrusted});
    UseServers({Port(0), untrusted.Port(), Port(2)});
    // With a correct clock the same certificate gives 1160 and a retry, as the next test shows. A
    // wrong clock turns it into 1202, and the refresh stops there.
    CTimeChecker::GetInstance().SetLocalTimeCorrectForTesting(false);
    run("clock wrong", 1202, true);
    CTimeChecker::GetInstance().SetLocalTimeCorrectForTesting(true);

    // No CA bundle at all: the first attempt already fails with 77, and ends the refresh.
    UseServers({Port(0), Port(1), Port(2)}, {}, m_dir + "no-such-bundle.pem");
    m_stat.ClearRequests();
    CKyUserPortalManager& portal = NewPortal();
    portal.CheckPortalInfo(Params());
    Json::Value records = WaitStatRecords();
    // Unlike the two scenarios above, no 503 comes first, so the single record is the first try
    // and the final one.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["errorCode"].asString(), "1203");
    EXPECT_EQ(records[0]["reqFinal"].asString(), "1");
    EXPECT_EQ(m_servers[1]->RequestCount(), 0u);
}

// The counterpart of the test above: with the watcher online and the clock right, a certificate
// failure or a refused connection moves the refresh on to the second server.
TEST_F(PortalTest, TransportFailuresThatAreRetried) {
    struct Row {
        const char* name;
        bool clockCorrect;
        int code;
    } const rows[] = {{"untrusted, clock right", true, 1160}, {"refused", true, 1107}};
    LoopbackServer untrusted({.tls = true, .cert = CertKind::kUntrusted});
    m_servers[1]->SetAnswer("/portal", Answer::Json(R"({"errorCode":0})"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Nothing listens on the unused port, so connecting to it is refused. The server with the
        // untrusted certificate lives for the whole test and serves the first row.
        int first = row.code == 1160 ? untrusted.Port() : testkit::UnusedLoopbackPort();
        UseServers({first, Port(1), Port(2)});
        CTimeChecker::GetInstance().SetLocalTimeCorrectForTesting(row.clockCorrect);
        m_stat.ClearRequests();
        NewPortal().CheckPortalInfo(Params());
        Json::Value records = WaitStatRecords();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0]["errorCode"].asString(), std::to_string(row.code));
        EXPECT_EQ(records[1]["errorCode"].asString(), "0");
        ASSERT_TRUE(WaitIdle());
    }
}

// Each server is tried once, so retryNum runs from 1 to 3 and just the third record is final. A
// failed refresh changes nothing: the lists stay, no file appears, and the time of 0 keeps the
// next refresh due.
TEST_F(PortalTest, AllServersFailingLeavesListsAndTime) {
    for (auto& s : m_servers) s->SetAnswer("/portal", Answer::Status(500));
    CKyUserPortalManager& portal = NewPortal();
    const auto before = portal.LoginServersForTesting();
    portal.CheckPortalInfo(Params());
    Json::Value records = WaitStatRecords();
    ASSERT_EQ(records.size(), 3u);
    for (Json::ArrayIndex i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i]["errorCode"].asString(), "500");
        EXPECT_EQ(records[i]["retryNum"].asString(), std::to_string(i + 1));
        EXPECT_EQ(records[i]["reqFinal"].asString(), i == 2 ? "1" : "0");
    }
    EXPECT_EQ(portal.LoginServersForTesting(), before);
    EXPECT_EQ(portal.LastCheckTimeForTesting(), 0u);
    EXPECT_FALSE(platform::FileExists(m_dir + "portal.dat"));
}

TEST_F(PortalTest, RotationSkipsNamesKnownToBeUnusable) {
    CHostIPManager& hosts = CHostIPManager::GetInstance();
    // An empty address means the name was checked and found unusable, which differs from a name
    // that was never checked.
    hosts.SetHostIPForTesting("skip.kyaccount.example", "");
    hosts.SetHostIPForTesting("login2.kyaccount.example", "127.0.0.1");
    // The first host is passed over and the second succeeds, so the third is not needed.
    UseServers({Port(0), Port(1), Port(2)},
               {"skip.kyaccount.example", "login2.kyaccount.example", "127.0.0.1"});
    m_servers[1]->SetAnswer("/portal", Answer::Json(R"({"errorCode":0})"));
    NewPortal().CheckPortalInfo(Params());
    Json::Value records = WaitStatRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["domain"].asString(), "login2.kyaccount.example");
    EXPECT_EQ(records[0]["serverIp"].asString(), "127.0.0.1");  // pinned to the known address
    EXPECT_EQ(records[0]["retryNum"].asString(), "1");          // a skip is not a try
    EXPECT_EQ(m_servers[0]->RequestCount(), 0u);
    // The connection goes to the known address, but the Host header still carries the name and
    // port.
    EXPECT_EQ(m_servers[1]->Requests().at(0).Header("Host"),
              "login2.kyaccount.example:" + std::to_string(Port(1)));
}

TEST_F(PortalTest, EveryServerSkippedSendsAndReportsNothing) {
    // All three entries carry the unusable name. Since a skip is not a try, no record comes into
    // being and no statistics are sent.
    CHostIPManager::GetInstance().SetHostIPForTesting("skip.kyaccount.example", "");
    UseServers({Port(0), Port(1), Port(2)},
               {"skip.kyaccount.example", "skip.kyaccount.example", "skip.kyaccount.example"});
    CKyUserPortalManager& portal = NewPortal();
    portal.CheckPortalInfo(Params());
    // The rotation runs out of servers within the call itself, so the manager is idle at once.
    EXPECT_FALSE(portal.IsBusyForTesting());
    testkit::PumpFor(100);
    EXPECT_EQ(PortalRequests(), 0u);
    EXPECT_EQ(m_stat.RequestCount(), 0u);
}

// What a cache file may hold, and which lists Init ends up with.
TEST_F(PortalTest, CacheFileThatDoesNotReadLeavesTheDefaults) {
    const std::string& key = GetSettings().portalFileKey;
    // A fixed seed, so the noise has the same bytes on each run and a failure can be repeated.
    std::mt19937 random(7);
    auto noise = [&](std::size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(random());
        return s;
    };
    // The rows fail at different stages: 15 bytes are not a whole 16-byte block, noise and a
    // foreign key do not decrypt to usable text, and the others decrypt well but hold the wrong
    // JSON. One bad member is enough to refuse the file.
    const std::pair<const char*, std::string> files[] = {
        {"empty", ""},
        {"15 bytes", noise(15)},
        {"32 bytes of noise", noise(32)},
        {"another key", EncryptFileBytes(R"({"lastchecktime":1,"loginserverarray":[]})",
                                             "0123456789abcdef")},
        {"not JSON", EncryptFileBytes("lastchecktime=1", key)},
        {"root is an array", EncryptFileBytes("[1,2,3]", key)},
        {"root is null", EncryptFileBytes("null", key)},
        {"array member is an object",
         EncryptFileBytes(R"({"lastchecktime":1,"loginserverarray":{"a":1}})", key)},
        {"host is an object",
         EncryptFileBytes(R"({"loginserverarray":[{"serverhost":{}}]})", key)},
        {"nested deep", EncryptFileBytes(Nested(10000), key)},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        WriteFileBytes(m_dir + "portal.dat", bytes);
        CKyUserPortalManager& portal = NewPortal(true);
        EXPECT_EQ(portal.LoginServersForTesting().size(), 7u);
        EXPECT_EQ(portal.PortalServersForTesting().size(), 3u);
        // Some of the rows carry a check time of 1. It must not survive when the rest of the file
        // is refused, so the file is taken whole or not at all.
        EXPECT_EQ(portal.LastCheckTimeForTesting(), 0u);
        // Loading once more reports the failure as 1 and can be repeated without harm to the
        // manager.
        EXPECT_EQ(portal.LoadPortalInfo(), 1);
    }
}

// Longer than the cipher's limit: refused unread, as any unreadable file (its buffers used to
// overflow an int and throw out of Init).
TEST_F(PortalTest, CacheFileAboveTheCipherLimitLeavesTheDefaults) {
    const std::string path = m_dir + "portal.dat";
    // truncate needs an existing file; it then stretches the empty one to its length without
    // writing the bytes.
    WriteFileBytes(path, "");
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kMaxFileCipherInput + 16)), 0);  // sparse
    CKyUserPortalManager* portal = nullptr;
    // A pointer, because a reference declared inside the macro's statement would end with it. If
    // NewPortal throws, the pointer stays null and the next check ends the test.
    EXPECT_NO_THROW(portal = &NewPortal(true));
    ASSERT_NE(portal, nullptr);
    EXPECT_EQ(portal->LoginServersForTesting().size(), 7u);
    EXPECT_EQ(portal->PortalServersForTesting().size(), 3u);
    EXPECT_EQ(portal->LastCheckTimeForTesting(), 0u);
}

TEST_F(PortalTest, CacheFileThatReadsReplacesBothLists) {
    const std::string& key = GetSettings().portalFileKey;
    // Without "lastchecktime" the lists come from the file and a refresh is due at once.
    WriteFileBytes(m_dir + "portal.dat",
               EncryptFileBytes(R"({"loginserverarray":[{"serverhost":"a.example",
                  "serverip":"203.0.113.1","serverport":"443"},{"serverhost":"b.example"}],
                  "portalserverarray":[{"serverhost":"c.example","serverport":444}]})",
                                    key));
    CKyUserPortalManager& portal = NewPortal(true);
    // The file's entries replace the seven defaults instead of joining them. Fields that are
    // absent become empty strings, and the numeric port 444 below becomes "444".
    EXPECT_EQ(portal.LoginServersForTesting(),
              (std::vector<ServerInfo>{{"a.example", "203.0.113.1", "443"}, {"b.example", "", ""}}));
    EXPECT_EQ(portal.PortalServersForTesting(),
              (std::vector<ServerInfo>{{"c.example", "", "444"}}));
    EXPECT_EQ(portal.LastCheckTimeForTesting(), 0u);

    // Empty arrays: no server at all, and the refresh has nowhere to go.
    WriteFileBytes(m_dir + "portal.dat",
               EncryptFileBytes(
                   R"({"lastchecktime":5,"loginserverarray":[],"portalserverarray":[]})", key));
    CKyUserPortalManager& empty = NewPortal(true);
    EXPECT_EQ(empty.GetLoginServerInfoNum(), 0);
    // The time of 5 shows that the file was accepted, so the empty list is its content and not a
    // failed read. Being that old, it also makes the refresh due, yet without portal servers
    // CheckPortalInfo starts nothing.
    EXPECT_EQ(empty.LastCheckTimeForTesting(), 5u);
    empty.CheckPortalInfo(Params());
    EXPECT_FALSE(empty.IsBusyForTesting());
    testkit::PumpFor(50);
    EXPECT_EQ(m_stat.RequestCount(), 0u);
}

// An address or port that is more than an address or a port would redirect the request (a port
// "1@evil.example" turns the portal host into a user name): such entries are skipped, from the
// answer and from the file alike.
TEST_F(PortalTest, EntriesThatWouldRewriteTheUrlAreSkipped) {
    const std::string host = GetSettings().portalHost.host;
    // Of the seven login entries two remain, so the list has 3 + 2 = 5. The others fail on extra
    // characters in the port, a port above 65535, two addresses in one field, or a name in place
    // of an address. A leading space is enough to drop the portal entry.
    m_servers[0]->SetAnswer("/portal", Answer::Json(R"({"errorCode":"0","loginSrvIpList":[
        {"ip":"203.0.113.5","port":"1@evil.example"},
        {"ip":"203.0.113.5","port":"443/x?"},
        {"ip":"203.0.113.5","port":"70000"},
        {"ip":"203.0.113.5,10.0.0.1","port":"443"},
        {"ip":"evil.example","port":"443"},
        {"ip":"203.0.113.7","port":"8443"},
        {"port":"443"}],
        "portalSrvIpList":[{"ip":"203.0.113.9","port":" 443"}]})"));
    CKyUserPortalManager& portal = NewPortal();
    portal.CheckPortalInfo(Params());
    WaitStatRecords();
    const std::vector<ServerInfo> login = portal.LoginServersForTesting();
    ASSERT_EQ(login.size(), 5u);
    EXPECT_EQ(login[3], (ServerInfo{host, "203.0.113.7", "8443"}));
    // A missing address is allowed and stays empty, as in the built-in entries, while an address
    // that is present must be a real one.
    EXPECT_EQ(login[4], (ServerInfo{host, "", "443"}));
    EXPECT_EQ(portal.PortalServersForTesting().size(), 3u);

    WriteFileBytes(m_dir + "portal.dat",
               EncryptFileBytes(R"({"loginserverarray":[
                  {"serverhost":"evil.example/x","serverport":"443"},
                  {"serverhost":"a@evil.example"},
                  {"serverhost":"a.example:1"},
                  {"serverhost":"a.example","serverip":"203.0.113.1","serverport":"0"},
                  {"serverhost":"a.example","serverip":"203.0.113.1","serverport":"443"}],
                  "portalserverarray":[{"serverhost":"b.example\n"}]})",
                                    GetSettings().portalFileKey));
    CKyUserPortalManager& fromFile = NewPortal(true);
    // Hosts with a slash, an @, a colon or a newline are dropped, and so is port 0. The rest of
    // the file still counts, so one bad entry does not bring the defaults back.
    EXPECT_EQ(fromFile.LoginServersForTesting(),
              (std::vector<ServerInfo>{{"a.example", "203.0.113.1", "443"}}));
    // The portal list loses its sole entry and stays empty; it is not filled up from the built-in
    // hosts.
    EXPECT_TRUE(fromFile.PortalServersForTesting().empty());
}

// Encodes and decodes in memory, without a manager or a file. The host outside ASCII must come
// back with the same bytes and must not be dropped by the check on host names.
TEST_F(PortalTest, RoundTripKeepsEntriesAndOrder) {
    PortalFileContent content;
    content.ullLastCheckTime = 1767000000;
    content.vecLoginServerInfo = {{"a.example", "", "443"}, {"b.example", "192.0.2.9", "8443"},
                                  {"名前.example", "", "443"}};
    content.vecPortalServerInfo = {{"c.example", "", "443"}};
    std::string bytes;
    ASSERT_TRUE(CKyUserPortalManager::EncodePortalFile(content, bytes));
    // The cipher works on 16-byte blocks, so padding fills the last one.
    EXPECT_EQ(bytes.size() % 16, 0u);
    PortalFileContent back;
    ASSERT_TRUE(CKyUserPortalManager::DecodePortalFile(bytes, back));
    EXPECT_EQ(back.ullLastCheckTime, content.ullLastCheckTime);
    EXPECT_EQ(back.vecLoginServerInfo, content.vecLoginServerInfo);
    EXPECT_EQ(back.vecPortalServerInfo, content.vecPortalServerInfo);
}

TEST_F(PortalTest, UnwritableFolderKeepsTheRefreshedListsInMemory) {
    m_servers[0]->SetAnswer(
        "/portal", Answer::Json(R"({"errorCode":0,"loginSrvIpList":[{"ip":"203.0.113.5","port":"443"}]})"));
    // Built by hand, since NewPortal would pass the existing temporary folder to Init.
    m_portal = std::make_unique<CKyUserPortalManager>();
    m_portal->Init(m_dir + "missing/folder");
    m_portal->CheckPortalInfo(Params());
    ASSERT_EQ(WaitStatRecords().size(), 1u);
    // Three built-in hosts and the one from the answer: the failed save does not undo the refresh.
    EXPECT_EQ(m_portal->LoginServersForTesting().size(), 4u);
    EXPECT_FALSE(platform::FileExists(m_dir + "missing/folder/portal.dat"));
}

// The file is written beside itself and renamed over, so it is only ever replaced whole.
TEST_F(PortalTest, SavedFileIsReplacedWhole) {
    m_servers[0]->SetAnswer("/portal", Answer::Json(R"({"errorCode":0})"));
    NewPortal().CheckPortalInfo(Params());
    ASSERT_EQ(WaitStatRecords().size(), 1u);
    std::string first;
    ASSERT_TRUE(platform::ReadWholeFile(m_dir + "portal.dat", first));
    // No temporary file is left beside it.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir))
        names.push_back(entry.path().filename().string());
    // A temporary file that was not renamed would show up as a second name.
    EXPECT_EQ(names, std::vector<std::string>{"portal.dat"});
    PortalFileContent content;
    EXPECT_TRUE(CKyUserPortalManager::DecodePortalFile(first, content));
}

// Secrets: the decrypted file never reaches the trace.
TEST_F(PortalTest, FileContentsStayOutOfTheTrace) {
    // Capturing starts before the encoding, so lines written on the way into the file are checked
    // as well as those of the load.
    test::TraceCapture trace;
    PortalFileContent content;
    content.ullLastCheckTime = 1767000000;
    content.vecLoginServerInfo = {{"secret-host.example", "192.0.2.77", "443"}};
    std::string bytes;
    // No save runs in this test, so the SavePortalInfo lines counted below come from this direct
    // call.
    ASSERT_TRUE(CKyUserPortalManager::EncodePortalFile(content, bytes));
    WriteFileBytes(m_dir + "portal.dat", bytes);
    NewPortal(true);
    // Shows that the file was really read; without this, the zero counts below would also hold for
    // a load that failed early.
    EXPECT_EQ(m_portal->LoginServersForTesting().size(), 1u);
    EXPECT_EQ(trace.Count("secret-host"), 0);
    EXPECT_EQ(trace.Count("192.0.2.77"), 0);
    // The check time may be traced, and finding it shows that the capture works at all.
    EXPECT_GT(trace.Count("m_ullLastCheckTime 1767000000"), 0);
    // The file's lines go under the save and the load, never under their helpers.
    EXPECT_GT(trace.Count("CKyUserPortalManager::SavePortalInfo - "), 0);
    EXPECT_GT(trace.Count("CKyUserPortalManager::LoadPortalInfo - "), 0);
    EXPECT_EQ(trace.Count("EncodePortalFile"), 0);
    EXPECT_EQ(trace.Count("DecodePortalFile"), 0);
}

}  // namespace
}  // namespace ky
