/*
 * Drives CKyUserStat against a loopback server and checks the batches it posts, their layout,
 * order, size and retry behaviour. Records go in through SendBatchStat, leave only while the test
 * pumps, and come back out as captured request bodies that the fixture parses. Time is virtual, so
 * resend delays and record ages pass when a test moves the clock, while answer delays run in real
 * time. Tests therefore follow one order: script the answer, hand over records, pump until the
 * server or the trace shows the event, then advance the clock. The error code of a record doubles
 * as its identity, which lets a test tell which records arrived and in what order.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "data/KyJson.h"
#include "directory_test_util.h"
#include "net/AsynHttps.h"
#include "platform/clock.h"
#include "protocol/KyOutcome.h"
#include "services/KyUserStat.h"
#include "support/LoopbackServer.h"
#include "support/Pump.h"

namespace ky {
namespace {

using testkit::Answer;
using testkit::LoopbackServer;

// Gives each field a fixed non-zero value, which the exact-text test below relies on: 12, 34 and
// the flow ID reappear there literally. Fields not set here keep the defaults of StatRecord.
StatRecord Record(int code, const char* command = "login") {
    StatRecord r;
    r.reqCommand = command;
    r.errorCode = code;
    r.respTime = 12;
    r.totalRespTime = 34;
    r.retryNum = 1;
    r.domain = "login1.kyaccount.example";
    r.flowID = 1767225000;
    return r;
}

// Codes run upwards from `first`, so Records(1, 3) yields 1, 2, 3 and Records(4, 1) yields just 4.
// Tests pick ranges that do not overlap when they need to tell hand-overs apart.
std::list<StatRecord> Records(int first, int count) {
    std::list<StatRecord> list;
    for (int i = 0; i < count; ++i) list.push_back(Record(first + i));
    return list;
}

// The statistics service on loopback, the reporter pointed at it, on a virtual clock.
class UserStatTest : public ::testing::Test {
protected:
    // Each batch on a new connection, so the fault cases reach the reporter as scripted.
    UserStatTest() : m_server(LoopbackServer::Options{.tls = false, .keepAlive = false}) {
        // The virtual clock goes in before the reporter is built, and the settings name the
        // server's port before anything is posted.
        platform::SetClockForTesting(&m_clock);
        Settings settings = DefaultSettings();
        settings.statHost = {"127.0.0.1", static_cast<std::uint16_t>(m_server.Port())};
        m_settings = std::make_unique<test::ScopedSettings>(settings);
        InitHttpsEnvironment();
        m_server.SetAnswer(CKyUserStat::kPath, Answer::Json("{}"));
        m_stat = std::make_unique<CKyUserStat>();
        CommonRequestParams params;
        params.protocolVersion = 200;
        params.sdkVersion = 109;
        params.businessType = 7;
        params.clientVersion = "3.1.0";
        params.appName = "demo.app";
        params.peerID = "PEER01";
        // Set only so that a later test can show that this parameter stays out of the batch
        // document.
        params.devicesign = "not-in-the-batch";
        m_stat->SetCommonRequestParams(params);
    }
    ~UserStatTest() override {
        // The reporter goes first, while the clock is still installed. The clock pointer is then
        // cleared because m_clock dies with the fixture and would otherwise leave the platform
        // layer with a dangling pointer.
        m_stat.reset();
        platform::SetClockForTesting(nullptr);
    }

    // Pumps until `n` batches reached the server and the reporter is idle again.
    bool WaitBatches(std::size_t n) {
        // The count alone is not enough: the server counts a request before the reporter has
        // handled its answer. The test is "at least n", so a caller that must rule out extra
        // batches has to compare RequestCount itself.
        return testkit::PumpUntil(
            [&] { return m_server.RequestCount() >= n && !m_stat->IsSendingForTesting(); });
    }
    // Pumps until the server has seen `n` batches (posted ones leave only while pumping).
    bool PumpRequests(std::size_t n) {
        return testkit::PumpUntil([&] { return m_server.RequestCount() >= n; });
    }
    // `at` throws if batch i has not arrived, so wait for i + 1 requests first. A body that does
    // not parse is reported as a failure, but the test runs on.
    Json::Value Batch(std::size_t i) {
        Json::Value root;
        EXPECT_TRUE(ParseJsonAnswer(m_server.Requests().at(i).body, root));
        return root;
    }
    // Codes are compared as text because the reporter writes its numbers as JSON strings.
    static std::vector<std::string> Codes(const Json::Value& batch) {
        std::vector<std::string> codes;
        for (const Json::Value& r : batch["statList"]) codes.push_back(r["errorCode"].asString());
        return codes;
    }

    // Declared in order of dependence: members are destroyed from the last to the first, so the
    // server and the clock outlive the settings and the reporter that use them.
    platform::VirtualClock m_clock;
    LoopbackServer m_server;
    std::unique_ptr<test::ScopedSettings> m_settings;
    std::unique_ptr<CKyUserStat> m_stat;
};

TEST_F(UserStatTest, BatchDocumentIsExact) {
    StatRecord r = Record(1201, "portal");
    r.serverIp = "192.0.2.1";
    r.extParam = "wx";
    r.reqFinal = false;
    r.userID = 10001;
    r.pingTime = 1000;
    r.retryNum = 2;
    // The changed fields make the defaults visible in the text: retryNum is 2 while resendNum is
    // 1, so a mix-up of the two counters would show.
    m_stat->SendBatchStat({r});
    ASSERT_TRUE(WaitBatches(1));

    const testkit::CapturedRequest req = m_server.Requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/loginstat");
    EXPECT_EQ(req.Header("Content-Type"), "application/json;charset=UTF-8");
    // Read after the batch has gone out, yet equal to its statSendTime, because nothing moves the
    // virtual clock in between.
    const std::string now = std::to_string(m_clock.SystemTime());
    // Members stand in alphabetical order with three spaces per level, and every scalar is a
    // string, even the flag reqFinal, which becomes "0" for false. The application name gains the
    // prefix "PC-".
    const std::string expected =
        "{\n"
        "   \"appName\" : \"PC-demo.app\",\n"
        "   \"businessType\" : \"7\",\n"
        "   \"clientVersion\" : \"3.1.0\",\n"
        "   \"peerID\" : \"PEER01\",\n"
        "   \"platformVersion\" : \"0\",\n"
        "   \"protocolVersion\" : \"200\",\n"
        "   \"sdkVersion\" : \"109\",\n"
        "   \"statList\" : [\n"
        "      {\n"
        "         \"domain\" : \"login1.kyaccount.example\",\n"
        "         \"errorCode\" : \"1201\",\n"
        "         \"extParam\" : \"wx\",\n"
        "         \"flowID\" : \"1767225000\",\n"
        "         \"pingTime\" : \"1000\",\n"
        "         \"procStartTime\" : \"" + std::to_string(CKyUserStat::ProcStartTime()) + "\",\n"
        "         \"reqCommand\" : \"portal\",\n"
        "         \"reqFinal\" : \"0\",\n"
        "         \"resendNum\" : \"1\",\n"
        "         \"respTime\" : \"12\",\n"
        "         \"retryNum\" : \"2\",\n"
        "         \"serverIp\" : \"192.0.2.1\",\n"
        "         \"statSendTime\" : \"" + now + "\",\n"
        "         \"sysStartTime\" : \"" + std::to_string(CKyUserStat::SysStartTime()) + "\",\n"
        "         \"totalRespTime\" : \"34\",\n"
        "         \"userID\" : \"10001\"\n"
        "      }\n"
        "   ]\n"
        "}\n";
    EXPECT_EQ(req.body, expected);
}

// Several records and texts that need escaping: the body is exactly the styled text of the
// document it parses to, and every text comes back as it was given.
TEST_F(UserStatTest, BatchTextIsTheStyledLayoutOfItsDocument) {
    // Replaces the fixture's parameters as a whole. Quotes, a backslash and control characters go
    // into the header fields, and a negative number checks that the sign survives the conversion
    // to text.
    CommonRequestParams params;
    params.appName = "app \"q\"\\";
    params.peerID = "p\x01\x1f\n";
    params.clientVersion = "";
    params.businessType = -7;
    m_stat->SetCommonRequestParams(params);
    // The cases cover multi-byte UTF-8, control characters that JSON escapes, and characters such
    // as the slash and 0x7f that a writer may leave as they are.
    const char* const texts[] = {"", "\xE4\xB8\xAD\xE6\x96\x87", "tab\there\r\b\f", "/slash\x7f"};
    std::list<StatRecord> records;
    for (const char* text : texts) {
        StatRecord r = Record(-2, text);
        r.extParam = text;
        r.serverIp = text;
        r.domain = text;
        // With all 64 bits set the value has to come out as "-1" below, which pins that the user
        // ID is written as a signed number.
        r.userID = ~0ull;
        records.push_back(r);
    }
    m_stat->SendBatchStat(records);
    ASSERT_TRUE(WaitBatches(1));
    const std::string body = m_server.Requests().at(0).body;
    const Json::Value batch = Batch(0);
    // Parsing and writing again must give the same bytes, so a difference in member order,
    // indentation or escaping between the reporter's text and WriteStyledJson fails here.
    EXPECT_EQ(WriteStyledJson(batch), body);
    EXPECT_EQ(batch["appName"].asString(), "PC-" + params.appName);
    EXPECT_EQ(batch["peerID"].asString(), params.peerID);
    EXPECT_EQ(batch["businessType"].asString(), "-7");
    ASSERT_EQ(batch["statList"].size(), 4u);
    for (Json::ArrayIndex i = 0; i < 4; ++i) {
        const Json::Value& r = batch["statList"][i];
        for (const char* name : {"reqCommand", "extParam", "serverIp", "domain"})
            EXPECT_EQ(r[name].asString(), texts[i]) << name;
        EXPECT_EQ(r["userID"].asString(), "-1");
    }
}

TEST_F(UserStatTest, FortyFiveRecordsLeaveAsTwentyTwentyFiveOneAtATime) {
    // Each answer takes a while: a second batch posted before it would show up as overlap.
    // Owned by the handler, so the server threads never touch the test's stack.
    struct Overlap {
        std::atomic<int> inFlight{0}, max{0};
    };
    auto overlap = std::make_shared<Overlap>();
    m_server.SetHandler(CKyUserStat::kPath, [overlap](const testkit::CapturedRequest&) {
        // The increment returns the count including this request: it stays 1 while batches follow
        // each other and would reach 2 if one arrived before the previous answer was finished.
        int now = ++overlap->inFlight;
        overlap->max = std::max(overlap->max.load(), now);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        --overlap->inFlight;
        return Answer::Json("{}");
    });
    m_stat->SendBatchStat(Records(0, 45));
    ASSERT_TRUE(WaitBatches(3));
    // WaitBatches would also accept a fourth request, so the test pumps on for a while and then
    // demands exactly three.
    testkit::PumpFor(100);
    ASSERT_EQ(m_server.RequestCount(), 3u);
    EXPECT_EQ(overlap->max.load(), 1);

    std::vector<std::string> all;
    const std::size_t sizes[] = {20, 20, 5};
    // A set, so that 45 equal start times collapse to one entry; a value computed anew for a
    // record or batch would add a second.
    std::set<std::string> sysStart;
    for (std::size_t i = 0; i < 3; ++i) {
        Json::Value batch = Batch(i);
        EXPECT_EQ(batch["statList"].size(), sizes[i]);
        for (const std::string& code : Codes(batch)) all.push_back(code);
        for (const Json::Value& r : batch["statList"]) sysStart.insert(r["sysStartTime"].asString());
    }
    ASSERT_EQ(all.size(), 45u);
    for (int i = 0; i < 45; ++i) EXPECT_EQ(all[i], std::to_string(i));  // each once, in order
    EXPECT_EQ(sysStart.size(), 1u);
    EXPECT_EQ(m_stat->PendingCountForTesting(), 0u);
}

TEST_F(UserStatTest, FailedBatchComesBackReversedWithResendNumTwo) {
    // The queued answer serves one request, after which the standing "{}" applies again. Its 200
    // ms delay keeps the batch in flight long enough for the next record to be handed over
    // meanwhile.
    m_server.QueueAnswers(CKyUserStat::kPath, {[] {
                              Answer a = Answer::Status(500);
                              a.delayMs = 200;
                              return a;
                          }()});
    m_stat->SendBatchStat(Records(1, 3));  // A, B, C
    ASSERT_TRUE(PumpRequests(1));
    m_stat->SendBatchStat(Records(4, 1));  // D arrives while the batch is in flight
    ASSERT_TRUE(testkit::PumpUntil([&] { return !m_stat->IsSendingForTesting(); }));

    // Nothing more until the resend timer fires.
    m_clock.AdvanceMs(CKyUserStat::kResendDelayMs - 1);
    testkit::PumpFor(100);
    EXPECT_EQ(m_server.RequestCount(), 1u);
    m_clock.AdvanceMs(1);
    ASSERT_TRUE(WaitBatches(2));

    Json::Value retry = Batch(1);
    // The failed records return ahead of the waiting one, as if each were put at the front in
    // turn: 1, then 2, then 3 gives 3, 2, 1, followed by 4. Record 4 has never been posted, so its
    // resendNum is still 1.
    EXPECT_EQ(Codes(retry), (std::vector<std::string>{"3", "2", "1", "4"}));
    const char* resend[] = {"2", "2", "2", "1"};
    for (Json::ArrayIndex i = 0; i < 4; ++i)
        EXPECT_EQ(retry["statList"][i]["resendNum"].asString(), resend[i]);
}

TEST_F(UserStatTest, EveryKindOfFailureRequeues) {
    // Status 204 is here because a success status other than the expected one must count as a
    // failure too, and the sized answer exceeds the receive buffer by just one.
    const std::pair<const char*, Answer> failures[] = {
        {"status 503", Answer::Status(503)},
        {"status 204", Answer::Status(204)},
        {"too large", Answer::Sized(CAsynHttps::kRecvBufSize + 1)},
        {"reset", Answer::Reset()},
    };
    for (const auto& [name, answer] : failures) {
        SCOPED_TRACE(name);
        // Resets the request count, so that each case can wait for batches 1 and 2 and read its
        // retry at index 1. The case ends with nothing pending, which leaves a clean start for the
        // next.
        m_server.ClearRequests();
        m_server.QueueAnswers(CKyUserStat::kPath, {answer});
        m_stat->SendBatchStat(Records(9, 1));
        ASSERT_TRUE(WaitBatches(1));
        EXPECT_EQ(m_stat->PendingCountForTesting(), 1u);
        m_clock.AdvanceMs(CKyUserStat::kResendDelayMs);
        ASSERT_TRUE(WaitBatches(2));
        EXPECT_EQ(Batch(1)["statList"][0]["resendNum"].asString(), "2");
        EXPECT_EQ(m_stat->PendingCountForTesting(), 0u);
    }
    // A refused port is a transport failure like the others.
    m_settings.reset();
    Settings settings = DefaultSettings();
    settings.statHost = {"127.0.0.1", static_cast<std::uint16_t>(testkit::UnusedLoopbackPort())};
    m_settings = std::make_unique<test::ScopedSettings>(settings);
    test::TraceCapture trace;
    m_stat->SendBatchStat(Records(9, 1));
    // No request can reach the server here, so the trace line is the only sign that the failure
    // was handled.
    ASSERT_TRUE(testkit::PumpUntil([&] { return trace.Count("HandleError, set resend timer") == 1; }));
    EXPECT_EQ(trace.Count("nErrorCode: 7"), 1);
    EXPECT_EQ(m_stat->PendingCountForTesting(), 1u);
}

TEST_F(UserStatTest, RecordsOlderThanAnHourAreDroppedAtAFailure) {
    // Two failures in a row: the first is answered at once, the second only after a second of real
    // time, which leaves room to move the clock before the reporter handles it.
    m_server.QueueAnswers(CKyUserStat::kPath, {Answer::Status(500), [] {
                                                   Answer a = Answer::Status(500);
                                                   a.delayMs = 1000;
                                                   return a;
                                               }()});
    const std::int64_t t0 = m_clock.SystemTime();
    m_stat->SendBatchStat(Records(1, 1));  // first posted at t0, fails
    ASSERT_TRUE(WaitBatches(1));
    m_clock.SetSystemTime(t0 + 1);
    // The resend delay has not passed, so the second request shows that a hand-over starts a batch
    // at once and takes the waiting record along.
    m_stat->SendBatchStat(Records(2, 1));  // joins the retry: first posted at t0 + 1
    ASSERT_TRUE(PumpRequests(2));
    m_clock.SetSystemTime(t0 + 3601);      // the failure comes 3601 and 3600 s after them
    test::TraceCapture trace;
    ASSERT_TRUE(testkit::PumpUntil([&] { return !m_stat->IsSendingForTesting(); }));
    // The limit is exclusive and counts from the first post: at an age of 3601 s record 1 is
    // dropped, while at exactly 3600 s record 2 is kept.
    EXPECT_EQ(trace.Count("timeout, drop data"), 1);
    EXPECT_EQ(trace.Count("not timeout, move data"), 1);

    m_clock.AdvanceMs(CKyUserStat::kResendDelayMs);
    ASSERT_TRUE(WaitBatches(3));
    EXPECT_EQ(Codes(Batch(2)), (std::vector<std::string>{"2"}));
    // Counted per record: this is the second post of record 2, although it is the third request.
    EXPECT_EQ(Batch(2)["statList"][0]["resendNum"].asString(), "2");
}

TEST_F(UserStatTest, NothingToSendLeavesTheReporterIdle) {
    test::TraceCapture trace;
    // The hand-over is only acted on while pumping, so even an empty list needs a pump before its
    // trace line appears.
    m_stat->SendBatchStat({});
    ASSERT_TRUE(testkit::PumpUntil([&] { return trace.Count("no stat to send") == 1; }));
    EXPECT_FALSE(m_stat->IsSendingForTesting());
    testkit::PumpFor(50);
    EXPECT_EQ(m_server.RequestCount(), 0u);

    // A failure with nothing left to resend sets no timer; a later hand-over starts at once.
    Answer late = Answer::Status(500);
    late.delayMs = 1000;  // the clock moves on before the failure is handled
    m_server.QueueAnswers(CKyUserStat::kPath, {late});
    const std::int64_t t0 = m_clock.SystemTime();
    m_stat->SendBatchStat(Records(1, 1));
    ASSERT_TRUE(PumpRequests(1));
    m_clock.SetSystemTime(t0 + 3601);
    ASSERT_TRUE(testkit::PumpUntil([&] { return trace.Count("timeout, drop data") == 1; }));
    EXPECT_EQ(m_stat->PendingCountForTesting(), 0u);
    // Twice the delay would fire a timer had one been set, so the missing trace line below proves
    // there was none.
    m_clock.AdvanceMs(CKyUserStat::kResendDelayMs * 2);
    testkit::PumpFor(50);
    EXPECT_EQ(trace.Count("OnTimer resend stat"), 0);
    m_stat->SendBatchStat(Records(2, 1));
    ASSERT_TRUE(WaitBatches(2));
}

// A post the client refuses (no worker thread) would leave the batch in flight for ever.
TEST_F(UserStatTest, RefusedPostIsHandledLikeAFailedOne) {
    test::TraceCapture trace;
    CAsynHttps::SetRefusePostsForTesting(true);
    m_stat->SendBatchStat(Records(1, 2));
    // The result is kept and asserted later, because a failing ASSERT returns from the test and
    // would leave posts refused for the tests that follow.
    bool requeued = testkit::PumpUntil(
        [&] { return trace.Count("HandleError, set resend timer") == 1; });
    CAsynHttps::SetRefusePostsForTesting(false);
    ASSERT_TRUE(requeued);
    EXPECT_FALSE(m_stat->IsSendingForTesting());
    EXPECT_EQ(m_stat->PendingCountForTesting(), 2u);
    EXPECT_EQ(m_server.RequestCount(), 0u);

    m_clock.AdvanceMs(CKyUserStat::kResendDelayMs);
    ASSERT_TRUE(WaitBatches(1));
    EXPECT_EQ(Codes(Batch(0)), (std::vector<std::string>{"2", "1"}));
    // The refused attempt counts as a send although nothing reached the server, and the records
    // come back reversed just as after a failed answer.
    EXPECT_EQ(Batch(0)["statList"][0]["resendNum"].asString(), "2");
}

TEST_F(UserStatTest, EachBatchTakesAnIdFromTheCommandCounter) {
    // Each call takes a number. If this one returns 10, the batch takes 11 and the call below
    // returns 12.
    const std::uint32_t before = NextCommandId();
    m_stat->SendBatchStat(Records(1, 1));
    ASSERT_TRUE(WaitBatches(1));
    EXPECT_EQ(NextCommandId(), before + 2);  // the batch took the one in between
    // The ID is used up but not written into the document. The flowID looked for below is a
    // top-level member; the records do carry their own.
    EXPECT_FALSE(Batch(0).isMember("sequenceNo"));
    for (const char* absent : {"isCompressed", "devicesign", "flowID"})
        EXPECT_FALSE(Batch(0).isMember(absent)) << absent;
}

// A day of refused posts with more records per hand-over than a failed batch can age out: the
// waiting records stay at the cap, the oldest dropped, and the newest go out once posts work.
TEST_F(UserStatTest, ADayOfRefusedPostsKeepsTheWaitingRecordsBounded) {
    // Gives 288 * 120 = 34560 records, numbered without repeats from 0 to 34559, so a code tells
    // at which poll it was handed over.
    constexpr int kPolls = 288, kEach = 120;  // every five minutes, for a day
    test::TraceCapture trace;
    m_server.SetAnswer(CKyUserStat::kPath, Answer::Status(503));  // every batch refused
    for (int i = 0; i < kPolls; ++i) {
        m_clock.AdvanceMs(CKyUserStat::kResendDelayMs);
        m_stat->SendBatchStat(Records(i * kEach, kEach));
        // "At least" i + 1, because advancing the clock may also fire a resend timer, and a poll
        // with more than one failure must still pass.
        const bool failed = testkit::PumpUntil(
            [&] { return trace.Count("HandleError, set resend timer") >= i + 1; });
        const std::size_t pending = m_stat->PendingCountForTesting();
        ASSERT_TRUE(failed && pending <= CKyUserStat::kMaxPending)
            << "after " << i << ": " << pending << " waiting";
    }
    EXPECT_EQ(m_stat->PendingCountForTesting(), CKyUserStat::kMaxPending);
    EXPECT_GT(trace.Count("oldest records dropped"), 0);
    // Requests before this index were refused; the batches that get through are read from here on.
    const std::size_t refused = m_server.RequestCount();
    m_server.SetAnswer(CKyUserStat::kPath, Answer::Json("{}"));
    m_clock.AdvanceMs(CKyUserStat::kResendDelayMs);
    const std::size_t batches = CKyUserStat::kMaxPending / CKyUserStat::kMaxBatch;
    ASSERT_TRUE(WaitBatches(refused + batches));
    std::set<int> sent;
    for (std::size_t b = refused; b < refused + batches; ++b)
        for (const std::string& code : Codes(Batch(b))) sent.insert(std::stoi(code));
    // Codes in a set count once, so this size means that as many different records arrived as the
    // cap allows, none twice in place of another.
    EXPECT_EQ(sent.size(), CKyUserStat::kMaxPending);
    for (int code = (kPolls - 1) * kEach; code < kPolls * kEach; ++code)
        EXPECT_EQ(sent.count(code), 1u) << code;  // the last hand-over is all there
    // The lowest code allowed is 34560 - 2000 = 32560. The loop above covers the final poll, codes
    // 34440 to 34559.
    EXPECT_GE(*sent.begin(), kPolls * kEach - 2000);  // nothing of the day's start
}

// Records handed over from many threads at once all arrive, each exactly once (tsan).
TEST_F(UserStatTest, HandOverFromManyThreads) {
    // 240 records in all. The code t * 1000 + i is unique because i stays below 30.
    constexpr int kThreads = 8, kEach = 30;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            // SendBatchStat is called on the worker threads while the test thread pumps, so the
            // hand-over itself is what runs concurrently.
            for (int i = 0; i < kEach; ++i) m_stat->SendBatchStat(Records(t * 1000 + i, 1));
        });
    // A multiset keeps duplicates, so a record sent twice shows up as a count of 2 instead of
    // vanishing.
    std::multiset<std::string> seen;
    // Starts from empty on each poll and reads every captured request again, so calling it
    // repeatedly does not count a record twice. It also checks the size limit of each batch on the
    // way.
    auto count = [&] {
        seen.clear();
        for (const auto& req : m_server.Requests()) {
            Json::Value batch;
            if (!ParseJsonAnswer(req.body, batch)) continue;
            EXPECT_LE(batch["statList"].size(), CKyUserStat::kMaxBatch);
            for (const std::string& code : Codes(batch)) seen.insert(code);
        }
        return seen.size();
    };
    ASSERT_TRUE(testkit::PumpUntil([&] {
        return count() == kThreads * kEach && !m_stat->IsSendingForTesting();
    }));
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen.count(std::to_string(t * 1000 + i)), 1u);
}

}  // namespace
}  // namespace ky
