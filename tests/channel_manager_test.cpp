// The message channel manager against a channel service on loopback: sequence numbers, the
// ten-message rule, acknowledgements, the stored last sequence, host switching, the fall-line
// rule, messages waiting behind a running post, events, statistics and the poll timer.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "channel/KyMessageChannelManager.h"
#include "directory_test_util.h"
#include "net/AsynHttps.h"
#include "data/KyDataManager.h"
#include "module/KyTrace.h"
#include "protocol_rig.h"
#include "support/ChannelServer.h"
#include "support/pump_util.h"

namespace ky::protocol_test {
namespace {

using testkit::ChannelRequest;
using testkit::ChannelServer;
using testkit::PumpFor;
using testkit::PumpUntil;

constexpr std::uint64_t kUser = 4000000001ull;  // above 2^31: written in full
constexpr const char* kKey = "00112233445566778899aabbccddeeff";

// Writes each event as one line of text, so a test can compare the whole sequence at once. Events
// not overridden here are left to the base class.
struct ChannelEvents : testing::NullProtocolEvents {
    std::vector<std::string> calls;
    std::function<void(const std::string&)> onEvent;
    void Add(std::string s) {
        calls.push_back(s);
        // Runs after the event is recorded, since the hook may stop or destroy the engine that is
        // making the call.
        if (onEvent) onEvent(s);
    }
    void OnChannelFallLine() override { Add("fallline"); }
    void OnKickOut(const std::string& s) override { Add("kickout " + s); }
    void OnSessionTimeout(const std::string& s) override { Add("timeout " + s); }
    void OnUpdateUserInfo(std::uint64_t u) override { Add("update " + std::to_string(u)); }
    void OnChannelMessage(const std::string& t, const std::string& m) override {
        Add("message " + t + " " + m);
    }
};

// One outgoing message as the service decrypted it.
struct Sent {
    std::string type;
    int sequence = 0;
    int needAck = 0;
    Json::Value data;
};

// Reads the decrypted body, in the order in which the messages were posted. The EXPECTs report a
// bad body but do not stop the test, so callers check the size before indexing where a short list
// is possible.
std::vector<Sent> Messages(const ChannelRequest& r) {
    Json::Value root;
    EXPECT_TRUE(r.decrypted);
    EXPECT_TRUE(ParseJsonAnswer(r.plain, root));
    std::vector<Sent> out;
    for (const Json::Value& m : root["messages"])
        out.push_back({m["type"].asString(), m["sequence"].asInt(), m["needAck"].asInt(), m["data"]});
    return out;
}

// A body without the field reads as 0, the same as a stored sequence of 0.
int LastSequenceSent(const ChannelRequest& r) {
    Json::Value root;
    ParseJsonAnswer(r.plain, root);
    return root["lastSequence"].asInt();
}

// Runs a real engine against three loopback hosts that share one record of requests. Tests queue
// answers, trigger a post and then look at the requests, the events and the stored sequence.
class Channel : public ::testing::Test {
protected:
    Channel() {
        // The three hosts differ only in their port, so the host index of a request tells which
        // one was tried.
        for (int i = 0; i < 3; ++i)
            rig.settings.channelHosts[i] = {"127.0.0.1", static_cast<std::uint16_t>(server.Port(i))};
        SetSettingsForTesting(rig.settings);
        CKyDataManager::GetInstance().Init(rig.Dir());
        server.SetKey(kUser, kKey);
        engine = std::make_unique<CKyUserProtocol>(&events);
    }
    ~Channel() override {
        // The engine goes first so that it can start no more writes. Init then waits for those
        // still pending while the rig is alive.
        engine.reset();
        CKyDataManager::GetInstance().Init(rig.Dir());
    }

    CKyMessageChannelManager& channel() { return engine->ChannelForTesting(); }

    void Start(std::uint64_t user = kUser) {
        ChannelLoginInfo info;
        info.strSessionID = "S1";
        info.strAppName = "PC-app";
        info.nProtocolVersion = 200;
        // The last argument is what appears as version=3 in the request line; it is separate from
        // the protocol version 200 set above.
        channel().Start(info, user, kKey, 3);
    }
    // Pumps until the service saw `n` requests and the manager is idle again.
    void WaitRequests(std::size_t n) {
        // Counting requests is not enough: the server has seen a request before the manager has
        // handled its answer. The idle check covers that gap, and the short pump afterwards lets
        // an unexpected extra post show up.
        ASSERT_TRUE(PumpUntil([&] {
            return server.Requests().size() >= n && !channel().IsBusyForTesting();
        }));
        PumpFor(20);
    }
    bool AddMessage(const std::string& type, bool urgent, const std::string& data = "{}",
                    int* seq = nullptr) {
        ChannelMessage m;
        m.strType = type;
        m.strData = data;
        // The result is true for a message that is merely queued under the ten-message rule, and
        // false for an urgent one that finds a post running. The number is written into m in
        // either case.
        const bool ok = channel().AddMessage(m, urgent);
        if (seq) *seq = m.nSequence;
        return ok;
    }

    LoginRig rig;
    ChannelServer server;
    ChannelEvents events;
    std::unique_ptr<CKyUserProtocol> engine;
};

TEST_F(Channel, RequestLineHeaderAndBody) {
    Start();
    ASSERT_TRUE(channel().Ping());
    WaitRequests(1);
    const ChannelRequest r = server.Requests()[0];
    EXPECT_EQ(r.target, "/channel/put?userid=4000000001&version=3");
    EXPECT_EQ(r.contentType, "application/json;charset=UTF-8");
    const std::vector<Sent> m = Messages(r);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, "ping");
    EXPECT_EQ(m[0].sequence, 2);  // a ping takes two numbers
    // An empty object, not null: the comparison would fail on a missing data field.
    EXPECT_EQ(m[0].data, Json::Value(Json::objectValue));
    // Relies on the spacing of the styled JSON writer, which puts a blank on both sides of the
    // colon.
    EXPECT_NE(r.plain.find("\"sessionID\" : \"S1\""), std::string::npos);
}

TEST_F(Channel, SequenceNumbersAndTheTenMessageRule) {
    Start();
    channel().Ping();  // 2
    WaitRequests(1);
    int seq = 0;
    for (int i = 0; i < 9; ++i) {
        EXPECT_TRUE(AddMessage("app", false, "{}", &seq));
        // The ping used up 1 and 2, so the nine messages get 3 to 11.
        EXPECT_EQ(seq, 3 + i);
    }
    PumpFor(50);
    EXPECT_EQ(server.Requests().size(), 1u);  // nine wait
    EXPECT_TRUE(AddMessage("app", false, "{}", &seq));  // the tenth posts all ten
    EXPECT_EQ(seq, 12);
    WaitRequests(2);
    std::vector<Sent> m = Messages(server.Requests()[1]);
    ASSERT_EQ(m.size(), 10u);
    // Ordinary messages leave in the order they were added, 3 to 12, unlike urgent ones and
    // acknowledgements, which go to the front.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(m[i].sequence, 3 + i);
    EXPECT_TRUE(AddMessage("app", false, "{}", &seq));  // an eleventh waits
    PumpFor(50);
    EXPECT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(channel().QueueForTesting().size(), 1u);
    channel().Ping();  // ping 13+2 = 15 ahead of the waiting 13
    WaitRequests(3);
    m = Messages(server.Requests()[2]);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].type, "ping");
    // The waiting message holds 13, so the ping draws 14 and 15 and carries the second. Numbers
    // within a post therefore need not rise.
    EXPECT_EQ(m[0].sequence, 15);
    EXPECT_EQ(m[1].sequence, 13);
}

TEST_F(Channel, AcknowledgementsGoFirstInReverseOrderAndSequencesAreStored) {
    Start();
    server.QueueAnswer(ChannelServer::AnswerJson(
        R"([{"type":"a","sequence":5,"needAck":1},{"type":"b","sequence":6,"needAck":0},)"
        R"({"type":"c","sequence":7,"needAck":1},{"type":"d","sequence":-1,"needAck":1}])"));
    AddMessage("queued", false);  // 1, waits behind the acknowledgements
    channel().Ping();             // 3, takes "queued" with it
    // Only one ping is sent: the second request is posted by the manager itself to deliver the
    // acknowledgements.
    WaitRequests(2);
    const std::vector<Sent> m = Messages(server.Requests()[1]);
    ASSERT_EQ(m.size(), 3u);  // ping and "queued" went with the first post
    EXPECT_EQ(m[0].type, "ack");
    EXPECT_EQ(m[0].data["sequence"].asInt(), -1);
    EXPECT_EQ(m[1].data["sequence"].asInt(), 7);
    EXPECT_EQ(m[2].data["sequence"].asInt(), 5);
    EXPECT_EQ(m[0].sequence, 6);  // the last acknowledgement built is first
    // "queued" took 1 and the ping 2 and 3, so the acknowledgements for 5, 7 and -1 get 4, 5 and
    // 6. Each is put at the front, which turns the order round. Message b asked for none.
    EXPECT_EQ(m[2].sequence, 4);
    // -1 left the stored value at 7; the request carries it.
    EXPECT_EQ(LastSequenceSent(server.Requests()[1]), 7);
    int stored = 0;
    // Written behind the answer: Init waits for the write and reads the file back.
    CKyDataManager::GetInstance().Init(rig.Dir());
    ASSERT_EQ(CKyDataManager::GetInstance().GetLastSequence(kUser, stored), 0);
    EXPECT_EQ(stored, 7);
    // Events keep the order of the answer even though the acknowledgements are reversed. The line
    // break after null comes from the JSON writer.
    EXPECT_EQ(events.calls, (std::vector<std::string>{"message a null\n", "message b null\n",
                                                      "message c null\n", "message d null\n"}))
        << "data missing is written as null";
}

TEST_F(Channel, ANewSessionResumesAfterTheStoredSequence) {
    CKyDataManager::GetInstance().SaveLastSequence(kUser, 41);
    Start();
    server.QueueAnswer(ChannelServer::AnswerJson(R"([{"type":"x"}])"));  // no sequence: 0
    channel().Ping();
    WaitRequests(1);
    EXPECT_EQ(LastSequenceSent(server.Requests()[0]), 41);
    int stored = -5;
    CKyDataManager::GetInstance().GetLastSequence(kUser, stored);
    EXPECT_EQ(stored, 0);
    channel().Stop();
    CKyDataManager::GetInstance().SaveLastSequence(kUser, 99);
    Start();
    channel().Ping();
    WaitRequests(2);
    EXPECT_EQ(LastSequenceSent(server.Requests()[1]), 99);
    // Another user with nothing stored starts from 0, not from the previous user's 99.
    channel().Stop();
    server.SetKey(kUser + 1, kKey);
    Start(kUser + 1);
    channel().Ping();
    WaitRequests(3);
    EXPECT_EQ(LastSequenceSent(server.Requests()[2]), 0);
}

TEST_F(Channel, AFailingBodyVisitsEachHostOnceAndThreeCyclesFallLineOnce) {
    Start();
    for (int h = 0; h < 3; ++h) server.FailHost(h, 503);
    for (int cycle = 1; cycle <= 4; ++cycle) {
        channel().Ping();
        // One ping makes three requests, because the same body is offered to each host in turn
        // before the cycle counts as failed.
        WaitRequests(3 * cycle);
        EXPECT_EQ(channel().ErrorNumForTesting(), cycle);
        // The comparison yields 0 or 1: no event after cycles 1 and 2, one after cycle 3, and
        // still one after cycle 4.
        EXPECT_EQ(events.calls.size(), 1u * (cycle >= 3)) << cycle;
    }
    const std::vector<ChannelRequest> r = server.Requests();
    for (int cycle = 0; cycle < 4; ++cycle)
        for (int h = 0; h < 3; ++h) {
            // The list is flat, so cycle 1 at host 2 is entry 5. Each new cycle starts at host 0
            // again.
            EXPECT_EQ(r[cycle * 3 + h].host, h);
            EXPECT_EQ(r[cycle * 3 + h].body, r[cycle * 3].body);  // the same body
        }
    EXPECT_EQ(events.calls, std::vector<std::string>{"fallline"});
    // A good answer resets the count: three more failed cycles fall line again.
    server.FailHost(0, 0);
    channel().Ping();
    // The four failed cycles made 12 requests. Host 0 now answers at the first try, which adds
    // just one.
    WaitRequests(13);
    EXPECT_EQ(channel().ErrorNumForTesting(), 0);
    // Hosts 1 and 2 were never repaired, so failing host 0 again makes whole cycles fail: 16, 19
    // and 22 requests in total.
    server.FailHost(0, 500);
    for (int cycle = 1; cycle <= 3; ++cycle) {
        channel().Ping();
        WaitRequests(13 + 3 * cycle);
    }
    EXPECT_EQ(events.calls, (std::vector<std::string>{"fallline", "fallline"}));
}

TEST_F(Channel, UnusableAnswersMoveToTheNextHost) {
    std::string deep(10000, '[');
    const std::string bad[] = {
        "",                                    // empty: not Base64
        "@@@@",                                // not Base64
        testkit::ChannelEncrypt("ffee", "{}"),  // another key: bad padding
        testkit::ChannelEncrypt(kKey, "not json"),
        testkit::ChannelEncrypt(kKey, deep),
    };
    Start();
    std::size_t n = 0;
    for (const std::string& body : bad) {
        server.QueueRawAnswer(body);
        channel().Ping();
        n += 2;  // the bad answer, then the next host's good one
        WaitRequests(n);
        const std::vector<ChannelRequest> r = server.Requests();
        EXPECT_EQ(r[n - 2].host, 0);
        EXPECT_EQ(r[n - 1].host, 1);
        EXPECT_EQ(r[n - 1].body, r[n - 2].body);
        EXPECT_EQ(channel().ErrorNumForTesting(), 0);
    }
    EXPECT_TRUE(events.calls.empty());
}

TEST_F(Channel, MessagesReachTheSinkByType) {
    Start();
    test::TraceCapture trace;
    server.QueueAnswer(ChannelServer::AnswerJson(
        R"([{"type":"update_info","sequence":1,"data":{"userid":"4000000001"}},)"
        R"({"type":"news","sequence":2,"data":{"text":"hi","n":[1,2]}},)"
        R"({"type":"update_info","sequence":3,"data":{"userid":"4000000001"}},)"
        R"({"type":"ack","sequence":4,"data":{"sequence":9}},)"
        R"({"type":"kickout","sequence":5,"data":{"sessionID":"an-earlier-session"}},)"
        R"({"type":"session_timeout","sequence":6,"data":{"sessionID":"an-earlier-session"}},)"
        R"({"type":"update_info","sequence":7},)"
        R"({"type":"kickout","sequence":8,"data":{}},)"
        R"({"type":"session_timeout","sequence":9,"data":{"sessionID":"S1"}}])"));
    channel().Ping();
    WaitRequests(1);
    // Under load the events may trail the idle flag by more than the short pump above.
    PumpUntil([&] { return events.calls.size() >= 4; });
    // The user information is asked for once per answer; a session end naming an earlier
    // session is ignored, one naming none or this one is raised.
    EXPECT_EQ(events.calls,
              (std::vector<std::string>{
                  "update 4000000001",
                  "message news {\n   \"n\" : [ 1, 2 ],\n   \"text\" : \"hi\"\n}\n",
                  "kickout ", "timeout S1"}));
    EXPECT_EQ(trace.Count("kickout for another session ignored"), 1);
    EXPECT_EQ(trace.Count("session_timeout for another session ignored"), 1);
    // An ID no base64 text of the trace can hold by chance ('-' is not in its alphabet).
    EXPECT_EQ(trace.Count("an-earlier-session"), 0);
    EXPECT_EQ(channel().LastSequenceForTesting(), 9);
}

TEST_F(Channel, ServerTimeAdvancesFromTheAnswerThatCarriedIt) {
    testing::ScopedVirtualClock clock;
    Start();
    EXPECT_EQ(channel().GetServerTimeStamp(), 0u);
    server.QueueAnswer(ChannelServer::AnswerJson("[]", 1767229999));  // 4399 s ahead of us
    channel().Ping();
    WaitRequests(1);
    EXPECT_EQ(channel().GetServerTimeStamp(), 1767229999u);
    clock.AdvanceAndPump(1999);
    EXPECT_EQ(channel().GetServerTimeStamp(), 1767230000u);
    // Kept across Stop and a new session, still advancing; a change of the local clock does
    // not move it.
    channel().Stop();
    clock->SetSystemTime(clock->SystemTime() - 3600);
    clock.AdvanceAndPump(300000);
    Start();
    EXPECT_EQ(channel().GetServerTimeStamp(), 1767230300u);
    // Too old for the tick count to measure: none.
    clock.AdvanceAndPump(25ull * 24 * 3600 * 1000);
    EXPECT_EQ(channel().GetServerTimeStamp(), 0u);
    channel().Stop();
}

TEST_F(Channel, MistypedMembersAreReadAsMissing) {
    // Each answer is a good one: nothing moves to the next host, the rest of it is delivered
    // and the last sequence moves on.
    const std::string answers[] = {
        R"({"errorCode":200,"messages":[{"type":"kickout","sequence":3,"data":5},)"
        R"({"type":"news","sequence":4,"data":{"a":1}}]})",
        R"({"errorCode":200,"messages":[{"type":"ack","sequence":5,"data":[1]},7,)"
        R"({"type":"news","sequence":6}]})",
        "null",
    };
    Start();
    std::size_t n = 0;
    for (const std::string& answer : answers) {
        SCOPED_TRACE(answer);
        server.QueueAnswer(answer);
        channel().Ping();
        WaitRequests(++n);
        EXPECT_EQ(server.Requests().back().host, 0);
        EXPECT_EQ(channel().ErrorNumForTesting(), 0);
    }
    PumpFor(50);
    EXPECT_EQ(server.Requests().size(), n);
    EXPECT_EQ(events.calls, (std::vector<std::string>{"kickout ", "message news {\n   \"a\" : 1\n}\n",
                                                      "message news null\n"}));
    EXPECT_EQ(channel().LastSequenceForTesting(), 6);
}

TEST_F(Channel, AcknowledgementsBeyondOnePostFollowAtOnce) {
    std::string messages = "[";
    for (int i = 1; i <= 25; ++i)
        messages += (i > 1 ? "," : "") + std::string(R"({"type":"n","needAck":1,"sequence":)") +
                    std::to_string(i) + "}";
    server.QueueAnswer(ChannelServer::AnswerJson(messages + "]"));
    Start();
    channel().Ping();
    // 25 acknowledgements: three posts right after the answer, no poll in between.
    WaitRequests(4);
    PumpFor(50);
    const std::vector<ChannelRequest> r = server.Requests();
    ASSERT_EQ(r.size(), 4u);
    std::vector<int> acked;
    for (std::size_t i = 1; i < r.size(); ++i)
        for (const Sent& m : Messages(r[i])) {
            EXPECT_EQ(m.type, "ack");
            acked.push_back(m.data["sequence"].asInt());
        }
    ASSERT_EQ(acked.size(), 25u);
    EXPECT_EQ(acked.front(), 25);
    EXPECT_EQ(acked.back(), 1);
}

TEST_F(Channel, ADayOfRefusedPostsKeepsTheQueueBounded) {
    testing::ScopedVirtualClock clock;
    test::TraceCapture trace;
    engine = std::make_unique<CKyUserProtocol>(&events);
    engine->StartMessageChannel(kUser, "S1", kKey, 3);
    CAsynHttps::SetRefusePostsForTesting(true);
    int urgent = 0;
    for (int poll = 0; poll < 288; ++poll) {  // a poll every five minutes, for a day
        clock.AdvanceAndPump(kMessageChannelPeriodMs);
        int seq = 0;
        for (int i = 0; i < 4; ++i) engine->AddChannelMessage("app", false, 1, 0, "{}", false, seq);
        engine->AddChannelMessage("now", false, 1, 0, "{}", true, seq);
        ++urgent;
        ASSERT_LE(channel().QueueForTesting().size(), CKyMessageChannelManager::kMaxQueue);
    }
    CAsynHttps::SetRefusePostsForTesting(false);
    const std::list<ChannelMessage>& queue = channel().QueueForTesting();
    EXPECT_EQ(queue.size(), CKyMessageChannelManager::kMaxQueue);
    EXPECT_GT(trace.Count("queue full (1000), message"), 0);
    // Every urgent message stayed; of the others, the newest.
    int kept = 0, oldest = INT32_MAX;
    for (const ChannelMessage& m : queue) {
        if (m.strType == "now") ++kept;
        else oldest = std::min(oldest, m.nSequence);
    }
    EXPECT_EQ(kept, urgent);
    EXPECT_GT(oldest, channel().SequenceForTesting() - 1100);  // not the first day's start
    engine.reset();
    EXPECT_EQ(server.Requests().size(), 0u);
}

TEST_F(Channel, AKickOutThatEndsTheSessionLeavesTheRestForTheNextOne) {
    events.onEvent = [&](const std::string& e) {
        // Stops the session from inside the event, while the manager is still working through the
        // rest of the answer.
        if (e.rfind("kickout", 0) == 0) engine->StopMessageChannel();
    };
    Start();
    server.QueueAnswer(ChannelServer::AnswerJson(
        R"([{"type":"a","sequence":10,"needAck":1},)"
        R"({"type":"kickout","sequence":11,"needAck":1,"data":{"sessionID":"S1"}},)"
        R"({"type":"b","sequence":12,"needAck":1}])"));
    channel().Ping();
    WaitRequests(1);
    // Message b comes after the kickout in the same answer and is no longer delivered.
    EXPECT_EQ(events.calls, (std::vector<std::string>{"message a null\n", "kickout S1"}));
    int stored = 0;
    CKyDataManager::GetInstance().GetLastSequence(kUser, stored);
    EXPECT_EQ(stored, 11);  // under the session's user, not under 0
    // The acknowledgements wait for the next session: nothing is posted without one.
    PumpFor(50);
    EXPECT_EQ(server.Requests().size(), 1u);
    // These are for 10 and 11. Sequence 12 was never processed, so it gets none, and stopping did
    // not empty the queue.
    EXPECT_EQ(channel().QueueForTesting().size(), 2u);
    Start();
    channel().Ping();
    WaitRequests(2);
    // The new ping and the two acknowledgements left over from the previous session.
    EXPECT_EQ(Messages(server.Requests()[1]).size(), 3u);
}

TEST_F(Channel, ReleasingTheEngineInsideAnEventIsSafe) {
    // Destroys the engine while its own code is further up the call stack, so nothing after the
    // callback may touch its members.
    events.onEvent = [&](const std::string&) { engine.reset(); };
    Start();
    server.QueueAnswer(ChannelServer::AnswerJson(
        R"([{"type":"kickout","sequence":3,"needAck":1,"data":{"sessionID":"S1"}},)"
        R"({"type":"b","sequence":4}])"));
    engine->ChannelForTesting().Ping();
    ASSERT_TRUE(PumpUntil([&] { return !engine; }));
    PumpFor(50);
    EXPECT_EQ(events.calls, std::vector<std::string>{"kickout S1"});
    int stored = 0;
    CKyDataManager::GetInstance().GetLastSequence(kUser, stored);
    // The kickout's sequence is kept although the engine died in its event. Message b, with 4, was
    // neither delivered nor stored.
    EXPECT_EQ(stored, 3);
}

TEST_F(Channel, APostRefusedWhileBusyKeepsItsMessagesInOrder) {
    // The first post stalls on host 0; the urgent messages queued meanwhile wait and follow.
    server.Host(0).QueueAnswers(ChannelServer::kPath, {testkit::Answer::Stall(60000)});
    Start();
    ASSERT_TRUE(channel().Ping());
    // Asks the host's own counter, since the stalled post does not appear in server.Requests().
    // For the same reason r[0] below is the ping as re-posted to host 1.
    ASSERT_TRUE(testkit::PumpUntil([&] { return server.Host(0).RequestCount() >= 1; }, 5000));
    // False means only that the post could not start; the message stays in the queue.
    EXPECT_FALSE(AddMessage("u1", true));
    EXPECT_FALSE(AddMessage("u2", true));
    ASSERT_EQ(channel().QueueForTesting().size(), 2u);
    // Each urgent message is put at the front, so the newer one leads. The later post keeps
    // exactly this order.
    EXPECT_EQ(channel().QueueForTesting().front().strType, "u2");
    server.Host(0).ReleaseStalled();  // "{}" in clear: not Base64 -> host 1 answers
    ASSERT_TRUE(PumpUntil([&] { return server.Requests().size() >= 2; }));
    WaitRequests(2);
    const std::vector<ChannelRequest> r = server.Requests();
    EXPECT_EQ(Messages(r[0])[0].type, "ping");  // the stalled body, re-posted whole
    const std::vector<Sent> waiting = Messages(r[1]);
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(waiting[0].type, "u2");
    EXPECT_EQ(waiting[1].type, "u1");
    EXPECT_TRUE(channel().QueueForTesting().empty());
}

TEST_F(Channel, OnlyAnswersWithAnotherCodeAreReportedAsStatistics) {
    Start();
    // The third argument is the answer's code: 200 must go unreported, while 417 must produce a
    // record.
    server.QueueAnswer(ChannelServer::AnswerJson("[]", 0, 200));
    server.QueueAnswer(ChannelServer::AnswerJson("[]", 0, 417));
    channel().Ping();
    WaitRequests(1);
    channel().Ping();
    WaitRequests(2);
    ASSERT_TRUE(rig.WaitForStats("ping", 1));
    // WaitForStats returns at the first record, so this extra time lets a wrongly sent second one
    // arrive before the count is checked.
    PumpFor(50);
    const std::vector<SentStat> stats = rig.Stats("ping");
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].errorCode, 417);
    EXPECT_EQ(stats[0].retryNum, 1);
    EXPECT_EQ(stats[0].domain, "127.0.0.1");
    EXPECT_EQ(stats[0].userID, "4000000001");
}

TEST_F(Channel, TheFirstPostComesWithThePollTimerOrEarlier) {
    testing::ScopedVirtualClock clock;
    // Replaces the fixture's engine, which was made before the virtual clock existed, with one
    // created under it.
    engine = std::make_unique<CKyUserProtocol>(&events);
    engine->StartMessageChannel(kUser, "S1", kKey, 3);
    clock.AdvanceAndPump(299999);
    PumpFor(50);
    EXPECT_EQ(server.Requests().size(), 0u);
    // The poll period is 300000: nothing is posted at 299999, and this last step reaches it.
    clock.AdvanceAndPump(1);
    WaitRequests(1);
    EXPECT_EQ(Messages(server.Requests()[0])[0].type, "ping");
    // An urgent message goes at once; the timer keeps its period.
    int seq = 0;
    engine->AddChannelMessage("now", false, 1, 0, "{}", true, seq);
    WaitRequests(2);
    // The number comes back through seq, which AddChannelMessage fills in, and must match the one
    // posted.
    EXPECT_EQ(Messages(server.Requests()[1])[0].sequence, seq);
    clock.AdvanceAndPump(300000);
    WaitRequests(3);
    engine->StopMessageChannel();
    // Two full periods after the stop, so a timer left running would have posted by now.
    clock.AdvanceAndPump(600000);
    PumpFor(50);
    EXPECT_EQ(server.Requests().size(), 3u);
    // The clock is local to this test while the engine belongs to the fixture; without this the
    // engine would outlive the clock it was started under.
    engine.reset();
}

TEST_F(Channel, SecretsNeverReachTheTrace) {
    std::mutex lock;
    std::string trace;
    trace::SetTraceFile("/dev/null");
    trace::SetTraceCaptureForTesting([&](const std::string& line) {
        // Trace lines may come from other threads than the one running the test, so the string is
        // guarded.
        std::lock_guard<std::mutex> guard(lock);
        trace += line + "\n";
    });
    ::testing::internal::CaptureStdout();  // the enable message
    // Turned on only once the capture is in place, and before Start, so the session's first lines
    // are caught as well.
    trace::SetTraceLevel(5);
    ::testing::internal::GetCapturedStdout();
    ChannelLoginInfo info;
    info.strSessionID = "SESSION-SECRET-77";
    channel().Start(info, kUser, kKey, 3);
    server.QueueAnswer(ChannelServer::AnswerJson(
        R"([{"type":"news","sequence":1,"needAck":1,"data":{"text":"CONTENT-SECRET-99"}},)"
        R"({"type":"kickout","sequence":2,"data":{"sessionID":"SESSION-SECRET-77"}}])"));
    AddMessage("app", true, R"({"mine":"POSTED-SECRET-55"})");
    // The urgent message is the first request. Its answer asks for an acknowledgement, and that
    // makes the second.
    WaitRequests(2);
    trace::SetTraceLevel(0);
    // The callback refers to lock and trace, both local to this test, so it has to be removed
    // before they go out of scope.
    trace::SetTraceCaptureForTesting({});
    trace::SetTraceFile("");
    std::lock_guard<std::mutex> guard(lock);
    // Guards the checks below, which would pass on an empty trace without proving anything.
    EXPECT_NE(trace.find("KyMessageChannelManager"), std::string::npos);
    for (const char* secret : {"SESSION-SECRET-77", "CONTENT-SECRET-99", "POSTED-SECRET-55", kKey})
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace ky::protocol_test
