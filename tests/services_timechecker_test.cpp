#include <gtest/gtest.h>

#include "directory_test_util.h"
#include "platform/clock.h"
#include "services/ServiceWorkers.h"
#include "services/TimeChecker.h"
#include "support/RawTcpServer.h"

namespace ky {
namespace {

using NetTime = CTimeChecker::NetTime;
using test::ScriptedTcpServer;

constexpr std::int64_t kDay = 86400;

std::int64_t At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    NetTime t;
    t.year = y, t.month = mo, t.day = d, t.hour = h, t.minute = mi, t.second = s;
    return CTimeChecker::ToUnixTime(t);
}

// The line a daytime server of the national time service sends for `secs`.
std::string DaytimeLine(std::int64_t secs) {
    NetTime t = CTimeChecker::FromUnixTime(secs);
    char line[96];
    std::snprintf(line, sizeof line, "61234 %02d-%02d-%02d %02d:%02d:%02d 00 0 0  42.0 UTC(NIST) *\n",
                  t.year % 100, t.month, t.day, t.hour, t.minute, t.second);
    return line;
}

TEST(TimeChecker, ReplyFieldsByPosition) {
    struct Case {
        const char* reply;
        bool ok;
        NetTime t;
    } const cases[] = {
        {"61234 26-01-02 03:04:05 00 0 0  42.0 UTC(NIST) *\n", true, {2026, 1, 2, 3, 4, 5}},
        {"60310 24-02-29 23:59:60 00 0 0", true, {2024, 2, 29, 23, 59, 60}},
        {"26-1-2 3:4:5", true, {2026, 1, 2, 3, 4, 5}},
        {"x5-01-02 03:04:05", true, {2000, 1, 2, 3, 4, 5}},     // "x5" reads as 0
        {"-01-02 03:04:05", true, {2000, 1, 2, 3, 4, 5}},       // the year starts before the text
        {"61234 26-01-02 03:04:05-09", true, {2026, 1, 2, 3, 4, 5}},  // later "-" ignored
        {"60310 25-02-29 00:00:00", false, {}},  // no such day
        {"60310 25-13-01 00:00:00", false, {}},  // month 13
        {"60310 25-00-01 00:00:00", false, {}},
        {"60310 25-12-01 24:00:00", false, {}},
        {"60310 25-12-01 23:60:00", false, {}},
        {"no separators at all", false, {}},
        {"60310 25-12-01 23", false, {}},        // no ":"
        {"60310 25-12-01 23:59", false, {}},     // one ":"
        {"60310 25-1", false, {}},               // one "-"
        {"", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        NetTime t;
        ASSERT_EQ(CTimeChecker::ParseServerTime(c.reply, t), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(t.year, c.t.year);
        EXPECT_EQ(t.month, c.t.month);
        EXPECT_EQ(t.day, c.t.day);
        EXPECT_EQ(t.hour, c.t.hour);
        EXPECT_EQ(t.minute, c.t.minute);
        EXPECT_EQ(t.second, c.t.second);
    }
}

TEST(TimeChecker, CalendarConversionRoundTrips) {
    EXPECT_EQ(At(1970, 1, 1), 0);
    EXPECT_EQ(At(2026, 1, 1), 1767225600);
    EXPECT_EQ(At(2000, 3, 1) - At(2000, 2, 28), 2 * kDay);  // 2000 was a leap year
    for (std::int64_t secs : {std::int64_t{0}, std::int64_t{951782400}, std::int64_t{1767225599},
                              std::int64_t{4102444800}}) {
        EXPECT_EQ(CTimeChecker::ToUnixTime(CTimeChecker::FromUnixTime(secs)), secs);
    }
}

TEST(TimeChecker, ThirtyDaysOrTheSameYear) {
    struct Case {
        std::int64_t local, net;
        bool correct;
    } const cases[] = {
        {At(2026, 6, 15, 12), At(2026, 6, 15, 12) + 29 * kDay, true},
        {At(2026, 6, 15, 12), At(2026, 6, 15, 12) - 29 * kDay, true},
        {At(2026, 6, 15, 12), At(2026, 6, 15, 12) + 31 * kDay, true},   // same year
        {At(2026, 6, 15, 12), At(2026, 6, 15, 12) - 150 * kDay, true},  // same year
        {At(2026, 1, 10), At(2026, 1, 10) - 31 * kDay, false},          // across the new year
        {At(2026, 1, 10), At(2026, 1, 10) - 29 * kDay, true},
        {At(2026, 1, 15), At(2026, 1, 15) - 30 * kDay, false},          // 30 days is not within
        {At(2026, 1, 15), At(2026, 1, 15) - 30 * kDay + 1, true},
        {At(2025, 12, 20), At(2025, 12, 20) + 31 * kDay, false},
    };
    for (const Case& c : cases) {
        NetTime net = CTimeChecker::FromUnixTime(c.net);
        EXPECT_EQ(CTimeChecker::IsTimeCorrect(net, c.local), c.correct)
            << c.local << " vs " << c.net;
    }
}

// End to end against loopback daytime servers, on a virtual wall clock.
class TimeCheckerTest : public ::testing::Test {
protected:
    void SetUp() override { platform::SetClockForTesting(&m_clock); }
    void TearDown() override { platform::SetClockForTesting(nullptr); }

    // Runs one check with the given servers (tried in order); returns the verdict.
    bool CheckWith(CTimeChecker& checker, const std::vector<std::uint16_t>& ports) {
        Settings settings = DefaultSettings();
        settings.timeServers.clear();
        for (std::uint16_t port : ports) settings.timeServers.push_back({"127.0.0.1", port});
        test::ScopedSettings scoped(settings);
        checker.Start();
        EXPECT_TRUE(checker.WaitForChecksForTesting(30000));
        return checker.IsLocalTimeCorrect();
    }

    platform::VirtualClock m_clock{1000, At(2026, 6, 15, 12)};
};

TEST_F(TimeCheckerTest, VerdictFollowsTheServer) {
    ScriptedTcpServer close29({{DaytimeLine(At(2026, 6, 15, 12) + 29 * kDay)}});
    CTimeChecker checker;
    checker.SetLocalTimeCorrectForTesting(false);
    std::int64_t offset = 0;
    EXPECT_FALSE(checker.GetMeasuredOffset(offset));
    EXPECT_TRUE(CheckWith(checker, {close29.port()}));
    ASSERT_TRUE(checker.GetMeasuredOffset(offset));
    EXPECT_EQ(offset, 29 * kDay);  // the servers' time minus ours

    CTimeChecker checker2;
    m_clock.SetSystemTime(At(2026, 1, 10));
    ScriptedTcpServer lastYear({{DaytimeLine(At(2026, 1, 10) - 31 * kDay)}});
    EXPECT_FALSE(CheckWith(checker2, {lastYear.port()}));
    ASSERT_TRUE(checker2.GetMeasuredOffset(offset));
    EXPECT_EQ(offset, -31 * kDay);

    // Nobody answers: the verdict stays as it was.
    EXPECT_FALSE(CheckWith(checker2, {ScriptedTcpServer::RefusingPort(),
                                      ScriptedTcpServer::RefusingPort()}));
    ASSERT_TRUE(checker2.GetMeasuredOffset(offset));
    EXPECT_EQ(offset, -31 * kDay);  // kept, as the verdict is
    CTimeChecker fresh;
    EXPECT_TRUE(CheckWith(fresh, {ScriptedTcpServer::RefusingPort()}));
    EXPECT_FALSE(fresh.GetMeasuredOffset(offset));
}

// Over IPv6: a bracketed literal, and a name that has only an IPv6 address.
TEST_F(TimeCheckerTest, DaytimeOverIPv6) {
    ScriptedTcpServer lastYear({{DaytimeLine(At(2025, 6, 15, 12))}}, true);
    test::ScriptedEnv env;
    env.SetAddresses6("time6.example", {"::1"});
    for (const char* host : {"[::1]", "time6.example"}) {
        Settings settings = DefaultSettings();
        settings.timeServers.assign(1, {host, lastYear.port()});
        test::ScopedSettings scoped(settings);
        CTimeChecker checker;
        checker.Start();
        EXPECT_TRUE(checker.WaitForChecksForTesting(30000));
        EXPECT_FALSE(checker.IsLocalTimeCorrect()) << host;
    }
    EXPECT_EQ(lastYear.Connections(), 2);
}

TEST_F(TimeCheckerTest, ServerThatClosesOrSpeaksNonsenseIsSkipped) {
    ScriptedTcpServer closesAtOnce({});
    ScriptedTcpServer nonsense({{"hello there\n"}});
    ScriptedTcpServer good({{DaytimeLine(At(2026, 1, 10) - 31 * kDay)}});
    m_clock.SetSystemTime(At(2026, 1, 10));
    CTimeChecker checker;
    EXPECT_FALSE(CheckWith(checker, {closesAtOnce.port(), nonsense.port(), good.port()}));
    EXPECT_EQ(closesAtOnce.Connections(), 1);
    EXPECT_EQ(nonsense.Connections(), 1);
    EXPECT_EQ(good.Connections(), 1);
}

TEST_F(TimeCheckerTest, OnlyTheFirstPieceOfAReplyIsRead) {
    // Read whole, the two pieces would say 2025-12-01: a year off and the wrong year.
    ScriptedTcpServer split({{"61234 25-1"}, {"2-01 00:00:00 00 0 0\n", 300}});
    CTimeChecker checker;
    EXPECT_TRUE(CheckWith(checker, {split.port()}));
    EXPECT_EQ(split.Connections(), 1);
}

TEST_F(TimeCheckerTest, HourlyTimerChecksAgain) {
    ScriptedTcpServer server({{DaytimeLine(At(2026, 6, 15, 12))}});
    CTimeChecker checker;
    EXPECT_TRUE(CheckWith(checker, {server.port()}));
    ASSERT_EQ(server.Connections(), 1);

    m_clock.AdvanceMs(CTimeChecker::kCheckPeriodMs);
    ASSERT_TRUE(test::Pump([&] { return server.Connections() == 2; }));
    EXPECT_TRUE(checker.WaitForChecksForTesting(10000));
}

// Every engine start calls Start: with the same servers, no second check before the hour.
TEST_F(TimeCheckerTest, SecondStartWithTheSameServersStartsNoCheck) {
    ScriptedTcpServer server({{DaytimeLine(At(2026, 6, 15, 12))}});
    CTimeChecker checker;
    EXPECT_TRUE(CheckWith(checker, {server.port()}));
    EXPECT_TRUE(CheckWith(checker, {server.port()}));
    EXPECT_EQ(server.Connections(), 1);
}

// A checker destroyed while its thread waits for a reply: the wait is cut short, so no worker
// of it runs once the destructor returned (the reply wait alone is longer than the bounded wait
// of the destructor), and nothing freed is touched (asan, tsan).
TEST_F(TimeCheckerTest, DestructionDuringAQuery) {
    testkit::RawTcpServer silent(testkit::TcpBehaviour::Hold());
    std::shared_ptr<CServiceWorkers> workers;
    {
        Settings settings = DefaultSettings();
        settings.timeServers = {{"127.0.0.1", static_cast<std::uint16_t>(silent.Port())}};
        test::ScopedSettings scoped(settings);
        CTimeChecker checker;
        workers = checker.WorkersForTesting();
        checker.Start();
        ASSERT_TRUE(silent.WaitForConnections(1, 10000));
        EXPECT_EQ(workers->RunningCount(), 1);
    }
    EXPECT_EQ(workers->RunningCount(), 0);
}

}  // namespace
}  // namespace ky
