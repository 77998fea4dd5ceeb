// The engine and its commands against loopback servers: server rotation, the outcome codes, the
// statistics records, routing of outcomes and the life of commands.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "protocol/KyOutcome.h"
#include "protocol/KyUserCmdBase.h"
#include "directory_test_util.h"
#include "protocol_rig.h"

namespace ky::protocol_test {
namespace {

using testkit::Answer;
using testkit::LoopbackServer;
using testkit::PumpUntil;

// Runs the real engine against servers on the loopback interface and checks it from three sides:
// what the account object hears, which statistics records arrive, and which requests reach the
// server. A test typically prepares answers, starts an engine with a pinned server list, issues a
// command and pumps until the expected effect shows. Events and records arrive at separate
// moments, so each is waited for on its own. The engine is a local of the test and points to the
// fixture's event recorder, so it is destroyed first.
class ProtocolEngine : public ::testing::Test {
protected:
    LoginRig rig;
    RecordingEvents events;
    LoopbackServer server;  // HTTPS, trusted certificate
};

// statCodes and retryNums run in parallel, one element for each attempt that counts, and the last
// element belongs to the final record. The number of answers equals liveRequests in every row, so
// none is left queued when the next row starts; a new row should keep to that.
struct OutcomeCase {
    const char* name;
    std::vector<Answer> answers;       // queued on the live server's "/login", in order
    std::vector<std::string> entries;  // "live", "refused", "skip", "untrusted"
    std::vector<int> statCodes;        // the login's records, in order
    std::vector<int> retryNums;
    std::string event;                 // what the account object hears
    std::size_t liveRequests;          // requests the live server receives
};

// HTTP errors, unusable answers and transport failures move on to the next entry, while an
// errorCode from the service ends the command at once. Records and events number transport
// failures differently: a refused connection is recorded as 1107 but heard as "net 7". Unusable
// answers are 1200 in both.
TEST_F(ProtocolEngine, OutcomeTable) {
    LoopbackServer untrusted(LoopbackServer::Options{.cert = testkit::CertKind::kUntrusted});
    const int refusedPort = testkit::UnusedLoopbackPort();
    const OutcomeCase cases[] = {
        {"http 500 then success", {Answer::Status(500), Answer::Json(kLoginOk)},
         {"live", "live"}, {500, 0}, {1, 2}, "login 0", 2},
        {"retryNum 1, 2, 3", {Answer::Status(500), Answer::Status(502), Answer::Json(kLoginOk)},
         {"live", "live", "live"}, {500, 502, 0}, {1, 2, 3}, "login 0", 3},
        {"non-JSON rotates", {Answer::NonJson(), Answer::Json("[1]"), Answer::Json(kLoginOk)},
         {"live", "live", "live"}, {1200, 1200, 0}, {1, 2, 3}, "login 0", 3},
        {"hostile nesting rotates", {Answer::Json(std::string(10000, '[') + std::string(10000, ']')),
                                     Answer::Json(R"({"errorCode":0,"userName":[1]})"),
                                     Answer::Json(kLoginOk)},
         {"live", "live", "live"}, {1200, 1200, 0}, {1, 2, 3}, "login 0", 3},
        {"oversized answer rotates", {Answer::Sized(70000), Answer::Json(kLoginOk)},
         {"live", "live"}, {1200, 0}, {1, 2}, "login 0", 2},
        {"a list of one makes the first failure final", {Answer::Status(500)}, {"live"}, {500},
         {1}, "http 500", 1},
        {"final data error reaches the account object", {Answer::NonJson()}, {"live"}, {1200},
         {1}, "net 1200", 1},
        {"service error is not retried", {Answer::Json(R"({"errorCode":"3"})")}, {"live", "live"},
         {3}, {1}, "login 3", 1},
        {"skipped entries count no try", {Answer::Json(kLoginOk)}, {"skip", "skip", "live"}, {0},
         {1}, "login 0", 1},
        {"a resend that cannot start ends with the last code", {Answer::Status(503)},
         {"live", "skip"}, {503}, {1}, "http 503", 1},
        {"refused, then success", {Answer::Json(kLoginOk)}, {"refused", "live"}, {1107, 0},
         {1, 2}, "login 0", 1},
        {"refused everywhere", {}, {"refused", "refused"}, {1107, 1107}, {1, 2}, "net 7", 0},
        {"untrusted certificate with a correct clock rotates", {Answer::Json(kLoginOk)},
         {"untrusted", "live"}, {1160, 0}, {1, 2}, "login 0", 1},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The server outlives the rows, so its request list is emptied for the count at the end of
        // the row to cover this row alone.
        server.ClearRequests();
        server.QueueAnswers("/login", c.answers);
        std::vector<ServerInfo> list;
        int n = 0;
        // Every "live" entry leads to the same port under a new name, so rotation shows as several
        // requests to one server. For "skip", "skip", "live" the usable entry is s3, yet its
        // record must say retryNum 1.
        for (const std::string& e : c.entries) {
            const std::string name = "s" + std::to_string(++n);
            if (e == "live") list.push_back(LoginRig::Pinned(name, server.Port()));
            if (e == "refused") list.push_back(LoginRig::Pinned(name, refusedPort));
            if (e == "untrusted") list.push_back(LoginRig::Pinned(name, untrusted.Port()));
            if (e == "skip") list.push_back(LoginRig::Unusable(name));
        }
        events.calls.clear();
        {
            CKyUserProtocol engine(&events);
            rig.Start(engine, list);
            // The rig keeps the records of all rows, so this row's are those behind this mark. The
            // first row leaves 2; the second then starts at index 2 and takes three.
            const std::size_t before = rig.Stats("login").size();
            // Zero means that the command was started; its outcome comes later as an event.
            ASSERT_EQ(engine.Login("demo", "pw", "", "", false), 0);
            ASSERT_TRUE(PumpUntil([&] { return !events.calls.empty(); }));
            EXPECT_EQ(events.calls, std::vector<std::string>{c.event});
            ASSERT_TRUE(rig.WaitForStats("login", before + c.statCodes.size()));
            // Waiting until the engine holds no command shows that the finished one was removed,
            // before the engine goes out of scope.
            ASSERT_TRUE(PumpUntil([&] { return engine.GetCmdCount() == 0; }));
            const std::vector<SentStat> all = rig.Stats("login");
            const std::vector<SentStat> stats(all.begin() + static_cast<long>(before), all.end());
            // The size has to match before the loop indexes the expected lists; stopping here
            // avoids reading past their end.
            ASSERT_EQ(stats.size(), c.statCodes.size());
            for (std::size_t i = 0; i < stats.size(); ++i) {
                EXPECT_EQ(stats[i].errorCode, c.statCodes[i]) << i;
                EXPECT_EQ(stats[i].retryNum, c.retryNums[i]) << i;
                // Only the last record of a login is marked final. The ping time checked next is 7
                // for codes between 1100 and 1200, such as 1107 and 1160, and 0 for others such as
                // 500 or 1200.
                EXPECT_EQ(stats[i].reqFinal, i + 1 == stats.size()) << i;
                // Transport failures are pinged before the records leave.
                EXPECT_EQ(stats[i].pingTime, c.statCodes[i] > 1100 && c.statCodes[i] < 1200 ? 7 : 0);
            }
        }
        EXPECT_EQ(server.RequestCount(), c.liveRequests);
        // Every attempt sent the same bytes.
        const auto requests = server.Requests();
        // In the row where every server refuses there are no requests; the loop body is then not
        // entered, so front() is not called on an empty list.
        for (const auto& r : requests) EXPECT_EQ(r.body, requests.front().body);
    }
}

// Going offline during the second attempt ends the login. The earlier 500 must not be reported,
// and the one record that leaves still counts both tries with retryNum 2.
TEST_F(ProtocolEngine, OfflineReportsOnlyTheOfflineRecord) {
    server.QueueAnswers("/login", {Answer::Status(500)});
    CKyUserProtocol engine(&events);
    rig.Start(engine, {LoginRig::Pinned("a", server.Port()),
                       LoginRig::Pinned("b", testkit::UnusedLoopbackPort()),
                       LoginRig::Pinned("c", server.Port())});
    ASSERT_EQ(engine.Login("demo", "pw", "", "", false), 0);
    // The first attempt fails with 500, the second on the refused port while offline.
    ASSERT_TRUE(testkit::PumpUntil([&] { return server.RequestCount() >= 1; }, 5000));
    rig.env.SetConnectivity(false, false);  // first, so the watcher cannot undo the next line
    CInternetCheck::GetInstance().SetNetStateForTesting(2);
    ASSERT_TRUE(PumpUntil([&] { return !events.calls.empty(); }));
    EXPECT_EQ(events.calls, std::vector<std::string>{"net 7"});
    ASSERT_TRUE(rig.WaitForStats("login", 1));
    // WaitForStats has already seen one record; the extra time lets a wrongly sent second one
    // arrive before the count is taken.
    testkit::PumpFor(200);
    const std::vector<SentStat> stats = rig.Stats("login");
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].errorCode, kOutcomeOffline);
    EXPECT_EQ(stats[0].retryNum, 2);
    EXPECT_TRUE(stats[0].reqFinal);
    // One request means that entry "c" was not tried, though it leads to a live server.
    EXPECT_EQ(server.RequestCount(), 1u);
}

// Counterpart of the last row in OutcomeTable: there the clock is correct, and the same
// certificate failure moves on to the next server. With a wrong clock the login stops at the first
// entry, so the good server behind "b" receives nothing.
TEST_F(ProtocolEngine, UntrustedCertificateWithAWrongClockIsFinal) {
    LoopbackServer untrusted(LoopbackServer::Options{.cert = testkit::CertKind::kUntrusted});
    CKyUserProtocol engine(&events);
    rig.Start(engine, {LoginRig::Pinned("a", untrusted.Port()), LoginRig::Pinned("b", server.Port())});
    CTimeChecker::GetInstance().SetLocalTimeCorrectForTesting(false);
    ASSERT_EQ(engine.Login("demo", "pw", "", "", false), 0);
    ASSERT_TRUE(PumpUntil([&] { return !events.calls.empty(); }));
    EXPECT_EQ(events.calls, std::vector<std::string>{"net 60"});
    ASSERT_TRUE(rig.WaitForStats("login", 1));
    EXPECT_EQ(rig.Stats("login")[0].errorCode, kOutcomeClockWrong);
    EXPECT_EQ(server.RequestCount(), 0u);
    // The time checker is a shared instance that outlives this test, so it is set back for the
    // tests that follow.
    CTimeChecker::GetInstance().SetLocalTimeCorrectForTesting(true);
}

// Both entries lead to a working server, so a request count of zero shows that neither was
// contacted and that the failure did not rotate. The path is changed before the engine is started.
TEST_F(ProtocolEngine, MissingCABundleIsFinal) {
    rig.settings.caBundlePath = rig.Dir() + "no-such-bundle.pem";
    CKyUserProtocol engine(&events);
    rig.Start(engine, {LoginRig::Pinned("a", server.Port()), LoginRig::Pinned("b", server.Port())});
    ASSERT_EQ(engine.Login("demo", "pw", "", "", false), 0);
    ASSERT_TRUE(PumpUntil([&] { return !events.calls.empty(); }));
    EXPECT_EQ(events.calls, std::vector<std::string>{"net 77"});
    ASSERT_TRUE(rig.WaitForStats("login", 1));
    EXPECT_EQ(rig.Stats("login")[0].errorCode, kOutcomeNoCABundle);
    EXPECT_EQ(server.RequestCount(), 0u);
}

// The logout answer has no userID, so "555" in its record must come from the argument of the call.
// For the token login the record also carries the third-party type as extParam.
TEST_F(ProtocolEngine, StatisticsRecordsCarryTheCommandsFacts) {
    server.SetAnswer("/loginkey", Answer::Json(kLoginOk));
    server.SetAnswer("/unionlogin", Answer::Json(R"({"errorCode":"11","userID":"42"})"));
    server.SetAnswer("/logout", Answer::Json(R"({"errorCode":0})"));
    CKyUserProtocol engine(&events);
    rig.Start(engine, {LoginRig::Pinned("a", server.Port())});
    ASSERT_EQ(engine.KeyLogin("K", 10001, "demo"), 0);
    // Each record is awaited before the next command starts. The key login and the token login are
    // both heard as "login", and a newer login would silence an older one that is still running.
    ASSERT_TRUE(rig.WaitForStats("loginkey", 1));
    ASSERT_EQ(engine.TokenLogin("openid", "ext", "tok", "sig"), 0);
    ASSERT_TRUE(rig.WaitForStats("unionlogin", 1));
    ASSERT_EQ(engine.Logout("S1", 555), 0);
    ASSERT_TRUE(rig.WaitForStats("logout", 1));
    const SentStat key = rig.Stats("loginkey")[0];
    EXPECT_EQ(key.userID, "10001");  // from the answer
    EXPECT_EQ(key.domain, "a.kyaccount.example");
    EXPECT_EQ(key.serverIp, "127.0.0.1");
    const SentStat token = rig.Stats("unionlogin")[0];
    EXPECT_EQ(token.errorCode, 11);
    EXPECT_EQ(token.extParam, "openid");
    EXPECT_EQ(token.userID, "42");  // whatever the errorCode
    EXPECT_EQ(rig.Stats("logout")[0].userID, "555");
    EXPECT_EQ(events.calls, (std::vector<std::string>{"login 0", "login 11", "logout 0"}));
}

// A login without a transport failure needs no server check, and the trace says so once.
// DestructionWaitsForARunningServerCheck covers the other branch, where a thread is created.
TEST_F(ProtocolEngine, FinalRecordsTraceUnderSendStat) {
    server.SetAnswer("/login", Answer::Json(kLoginOk));
    test::TraceCapture trace;
    CKyUserProtocol engine(&events);
    rig.Start(engine, {LoginRig::Pinned("a", server.Port())});
    ASSERT_EQ(engine.Login("demo", "pw", "", "", false), 0);
    ASSERT_TRUE(rig.WaitForStats("login", 1));
    EXPECT_EQ(trace.Count("CKyUserCmdBase::SendStat - "), 1);
    EXPECT_EQ(trace.Count("] no need to check server"), 1);
    EXPECT_EQ(trace.Count("ReleaseStat"), 0);
}

// The list has one entry, so the 500 is final for the first query and a second command is needed
// to fetch the next queued answer. Each step waits for its event, which fixes the order of both
// events and requests.
TEST_F(ProtocolEngine, UserInfoAndLogoutOutcomesReachTheirKindOnly) {
    server.QueueAnswers("/getuserinfo", {Answer::Status(500), Answer::Json(R"({"errorCode":"0",
        "nickName":"N","vipList":[{"vasid":2,"vipLevel":4}]})")});
    server.SetAnswer("/logout", Answer::Json(R"({"errorCode":"12","errorDesc":"gone"})"));
    CKyUserProtocol engine(&events);
    rig.Start(engine, {LoginRig::Pinned("a", server.Port())});
    ASSERT_EQ(engine.GetUserInfo("S1", 10001, 2), 0);
    ASSERT_TRUE(PumpUntil([&] { return events.calls.size() == 1; }));
    ASSERT_EQ(engine.GetUserInfo("S1", 10001, 2), 0);
    ASSERT_TRUE(PumpUntil([&] { return events.calls.size() == 2; }));
    ASSERT_EQ(engine.Logout("S1", 10001), 0);
    ASSERT_TRUE(PumpUntil([&] { return events.calls.size() == 3; }));
    EXPECT_EQ(events.calls, (std::vector<std::string>{"http 500", "info 0", "logout 12"}));
    EXPECT_EQ(events.lastUserInfo.userInfo.nickName, "N");
    // The map is keyed by the vasid of the list entry. at() throws if the entry is absent, which
    // fails the test instead of creating an empty element as operator[] would.
    EXPECT_EQ(events.lastUserInfo.vipMap.at(2).vipLevel, 4);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[0].body.find("\"vasid\" : \"2\""), std::string::npos);
    // Request 2 is the logout, whose body has no time stamp.
    EXPECT_EQ(requests[2].body.find("timeStamp"), std::string::npos);
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json;charset=UTF-8");
}

// A service may echo a session ID or a key in any answer: every answer is traced masked.
TEST_F(ProtocolEngine, EchoedSecretsInAnyAnswerStayOutOfTheTrace) {
    const char* const kEcho =
        R"({"errorCode":"0","sessionID":"ECHO-SID","loginKey":"ECHO-LK","secureKey":"sk1.ECHO-SK",)"
        R"("nickName":"N"})";
    server.SetAnswer("/getuserinfo", Answer::Json(kEcho));
    server.SetAnswer("/logout", Answer::Json(kEcho));
    server.SetAnswer("/login", Answer::Json(kEcho));
    test::TraceCapture trace;
    CKyUserProtocol engine(&events);
    rig.Start(engine, {LoginRig::Pinned("a", server.Port())});
    // The three commands may overlap because they are of different kinds, so none silences
    // another. Their events can come in any order, and only the number of events is awaited.
    ASSERT_EQ(engine.GetUserInfo("S1", 10001, 2), 0);
    ASSERT_EQ(engine.Logout("S1", 10001), 0);
    ASSERT_EQ(engine.Login("demo", "pw", "", "", false), 0);
    ASSERT_TRUE(PumpUntil([&] { return events.calls.size() == 3; }));
    for (const char* method : {"CKyUserCmdGetUserInfo::OnResponse", "CKyUserCmdLogout::OnResponse",
                               "CKyUserCmdLoginBase::OnResponse"})
        EXPECT_EQ(trace.Count(std::string(method) + " - "), 1) << method;
    // The answer is sent without spaces around the colon but is looked for with them, so what is
    // traced is the JSON written out anew rather than the received bytes. Three hits stand for one
    // per command.
    EXPECT_EQ(trace.Count("\"nickName\" : \"N\""), 3);  // the rest is traced as it came
    for (const char* secret : {"ECHO-SID", "ECHO-LK", "ECHO-SK"})
        EXPECT_EQ(trace.Count(secret), 0) << secret;
}

// The older command is not aborted when a newer one of its kind starts: it runs to its end and is
// recorded, but its event is dropped. Login and user info are tracked separately, so each kind is
// tested with its own pair.
TEST_F(ProtocolEngine, OnlyTheLatestCommandOfAKindReports) {
    // The first login's answer is held until the second login has been answered.
    server.QueueAnswers("/login", {Answer::Stall(60000), Answer::Json(kLoginOk)});
    server.QueueAnswers("/getuserinfo", {Answer::Stall(60000), Answer::Json(R"({"errorCode":0})")});
    CKyUserProtocol engine(&events);
    rig.Start(engine, {LoginRig::Pinned("a", server.Port())});
    ASSERT_EQ(engine.Login("demo", "pw", "", "", false), 0);
    // The first request has to reach the server before the second login starts, or the second
    // could draw the stalled answer from the queue.
    ASSERT_TRUE(testkit::PumpUntil([&] { return server.RequestCount() >= 1; }, 5000));
    ASSERT_EQ(engine.Login("demo", "pw", "", "", false), 0);
    ASSERT_TRUE(PumpUntil([&] { return events.calls.size() == 1; }));
    ASSERT_EQ(engine.GetUserInfo("S1", 10001, 2), 0);
    // Three requests are the two logins and the first user-info query, which now holds its stalled
    // answer.
    ASSERT_TRUE(testkit::PumpUntil([&] { return server.RequestCount() >= 3; }, 5000));
    ASSERT_EQ(engine.GetUserInfo("S1", 10001, 2), 0);
    ASSERT_TRUE(PumpUntil([&] { return events.calls.size() == 2; }));
    server.ReleaseStalled();
    // Both late answers are read and recorded, but reach nobody.
    ASSERT_TRUE(rig.WaitForStats("login", 2));
    ASSERT_TRUE(rig.WaitForStats("getuserinfo", 2));
    ASSERT_TRUE(PumpUntil([&] { return engine.GetCmdCount() == 0; }));
    EXPECT_EQ(events.calls, (std::vector<std::string>{"login 0", "info 0"}));
}

// Cancelling silences the login without dropping its record: once the answer is released, a record
// still arrives and the command is removed, but no event is raised.
TEST_F(ProtocolEngine, ASilencedLoginReportsNothing) {
    server.QueueAnswers("/login", {Answer::Stall(60000)});
    CKyUserProtocol engine(&events);
    rig.Start(engine, {LoginRig::Pinned("a", server.Port())});
    ASSERT_EQ(engine.Login("demo", "pw", "", "", false), 0);
    ASSERT_TRUE(testkit::PumpUntil([&] { return server.RequestCount() >= 1; }, 5000));
    engine.CancelLogin();  // ResetLogin
    server.ReleaseStalled();
    ASSERT_TRUE(rig.WaitForStats("login", 1));
    ASSERT_TRUE(PumpUntil([&] { return engine.GetCmdCount() == 0; }));
    EXPECT_TRUE(events.calls.empty());
}

TEST_F(ProtocolEngine, InitKeepsTheRequestParameters) {
    EXPECT_EQ(CommonRequestParams().protocolVersion, 0);
    CKyUserProtocol engine(&events);
    // These two are read before Start, so they show what the constructor sets; a plain
    // CommonRequestParams has a protocolVersion of 0. The values checked after Start are the ones
    // it adds.
    EXPECT_EQ(engine.GetCommonParams().protocolVersion, 200);
    EXPECT_EQ(engine.GetCommonParams().sdkVersion, 109);
    rig.Start(engine, {LoginRig::Pinned("a", server.Port())});
    EXPECT_EQ(engine.GetCommonParams().businessType, 7);
    EXPECT_EQ(engine.GetCommonParams().clientVersion, "3.1.4");
    EXPECT_EQ(engine.GetCommonParams().appName, "com.example.app");
    EXPECT_EQ(engine.GetCommonParams().platformVersion, 0);
    EXPECT_EQ(engine.GetCommonParams().peerID, engine.GetPeerID());
}

// When no entry can be used the caller learns it from the return value 1 alone. No command is
// kept, the login ID stays 0 and no event follows, so a caller that waits for one would wait for
// ever.
TEST_F(ProtocolEngine, NoUsableServerStartsNothing) {
    CKyUserProtocol engine(&events);
    rig.Start(engine, {LoginRig::Unusable("a"), LoginRig::Unusable("b")});
    EXPECT_EQ(engine.Login("demo", "pw", "", "", false), 1);
    EXPECT_EQ(engine.Logout("S", 1), 1);
    EXPECT_EQ(engine.GetLoginCmdID(), 0);
    EXPECT_EQ(engine.GetCmdCount(), 0u);
    engine.RemoveCmd(12345);  // unknown id: nothing happens
    testkit::PumpFor(100);
    EXPECT_TRUE(events.calls.empty());
}

TEST_F(ProtocolEngine, DestructionWithCommandsInFlightRaisesNothing) {
    server.SetAnswer("/login", Answer::Stall(60000));
    server.SetAnswer("/logout", Answer::Stall(60000));
    {
        CKyUserProtocol engine(&events);
        rig.Start(engine, {LoginRig::Pinned("a", server.Port())});
        ASSERT_EQ(engine.Login("demo", "pw", "", "", false), 0);
        ASSERT_EQ(engine.Logout("S", 1), 0);
        // Both requests must be at the server before the engine goes, otherwise the test would not
        // cover commands in flight. The two are of different kinds and count as 2.
        ASSERT_TRUE(testkit::PumpUntil([&] { return server.RequestCount() >= 2; }, 5000));
        EXPECT_EQ(engine.GetCmdCount(), 2u);
    }
    server.ReleaseStalled();
    // Gives the released answers time to arrive, so that an event raised after the destruction
    // would be seen.
    testkit::PumpFor(200);
    EXPECT_TRUE(events.calls.empty());
}

// An echo that takes its time, so the server check is still running when the engine goes.
class SlowEchoEnv : public platform::EnvWrapper {
public:
    using EnvWrapper::EnvWrapper;
    // Called on the checking thread while the test thread reads the flags, hence the atomics. The
    // 300 ms are the window in which the test must see the start and leave the engine's scope. The
    // result of 9 differs from the 7 in OutcomeTable, so the record shows which echo supplied it.
    int IcmpEcho(const std::string&, std::uint32_t) override {
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        finished = true;
        return 9;
    }
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
};

// The refused first entry makes a server check necessary, and the login then succeeds on "b". Its
// event arrives while the check is still running, so the account object does not wait for the
// echo, but the engine's destructor has to.
TEST_F(ProtocolEngine, DestructionWaitsForARunningServerCheck) {
    static SlowEchoEnv& slow = *new SlowEchoEnv(&rig.env);  // outlives the watcher's reads
    slow.started = false;
    slow.finished = false;
    platform::SetEnvForTesting(&slow);
    server.SetAnswer("/login", Answer::Json(kLoginOk));
    test::TraceCapture trace;
    {
        CKyUserProtocol engine(&events);
        rig.Start(engine, {LoginRig::Pinned("a", testkit::UnusedLoopbackPort()),
                           LoginRig::Pinned("b", server.Port())});
        ASSERT_EQ(engine.Login("demo", "pw", "", "", false), 0);
        ASSERT_TRUE(PumpUntil([&] { return !events.calls.empty(); }));
        ASSERT_TRUE(PumpUntil([&] { return slow.started.load(); }));
        EXPECT_EQ(engine.GetCmdCount(), 1u);  // removed only when the check is done
        EXPECT_FALSE(slow.finished.load());
    }
    // The engine's destruction returned only after the echo it was running.
    EXPECT_TRUE(slow.finished.load());
    // One line for two records: the failed attempt and the successful one leave through a single
    // SendStat.
    EXPECT_EQ(trace.Count("CKyUserCmdBase::SendStat - "), 1);
    EXPECT_EQ(trace.Count("] need to check server, create thread"), 1);
    EXPECT_EQ(trace.Count("ReleaseStat"), 0);
    // The records still leave, with the echo's time.
    ASSERT_TRUE(rig.WaitForStats("login", 2));
    EXPECT_EQ(rig.Stats("login")[0].pingTime, 9);
}

// Makes the server check fail by exception instead of returning a time.
class ThrowingEchoEnv : public platform::EnvWrapper {
public:
    using EnvWrapper::EnvWrapper;
    int IcmpEcho(const std::string&, std::uint32_t) override { throw std::bad_alloc(); }
};

// An exception that leaves a thread's function ends the process, so this can pass only if the
// engine catches it. The failed attempt is then recorded with a ping time of 1000, both records
// are still sent, and the command is removed as after a normal check.
TEST_F(ProtocolEngine, ServerCheckThatFailsStillSendsTheRecordsAndRemovesTheCommand) {
    static ThrowingEchoEnv& failing = *new ThrowingEchoEnv(&rig.env);  // outlives the watcher
    platform::SetEnvForTesting(&failing);
    server.SetAnswer("/login", Answer::Json(kLoginOk));
    CKyUserProtocol engine(&events);
    rig.Start(engine, {LoginRig::Pinned("a", testkit::UnusedLoopbackPort()),
                       LoginRig::Pinned("b", server.Port())});
    ASSERT_EQ(engine.Login("demo", "pw", "", "", false), 0);
    ASSERT_TRUE(rig.WaitForStats("login", 2));
    EXPECT_EQ(rig.Stats("login")[0].pingTime, 1000);
    EXPECT_TRUE(PumpUntil([&] { return engine.GetCmdCount() == 0; }));
}

// Logins run strictly one after another, each waiting for its own event. At that moment the
// command just finished may still be held, so the bound is 1 and not 0; a second one would mean
// that an earlier command was left behind.
TEST_F(ProtocolEngine, ThousandLoginsLeaveNoCommandBehind) {
    server.SetAnswer("/login", Answer::Json(kLoginOk));
    CKyUserProtocol engine(&events);
    rig.Start(engine, {LoginRig::Pinned("a", server.Port())});
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(engine.Login("demo", "pw", "", "", false), 0);
        ASSERT_TRUE(PumpUntil([&] { return events.calls.size() == static_cast<std::size_t>(i + 1); }));
        ASSERT_LE(engine.GetCmdCount(), 1u);
    }
    ASSERT_TRUE(PumpUntil([&] { return engine.GetCmdCount() == 0; }));
}

// Uses no fixture, since the identifiers need no server: the engine is started with an empty list.
// The hash must be 32 characters long and the same on a second call.
TEST(ProtocolEngineIds, PeerIdHashIsStableLowerCaseHex) {
    LoginRig rig;
    RecordingEvents events;
    CKyUserProtocol engine(&events);
    rig.Start(engine, {});
    const std::string hash = engine.GetPeerIDHash();
    ASSERT_EQ(hash.size(), 32u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(engine.GetPeerIDHash(), hash);
    EXPECT_EQ(engine.GetCommonParams().peerID, engine.GetPeerID());
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(engine.GetCommonParams().devicesign.rfind("div101.", 0), 0u);
}

}  // namespace
}  // namespace ky::protocol_test
