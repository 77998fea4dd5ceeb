#include <gtest/gtest.h>

#include <thread>

#include "directory/HostIPManager.h"
#include "directory_test_util.h"
#include "platform/clock.h"

namespace ky {
namespace {

using test::ScriptedEnv;

struct AddressCase {
    const char* address;
    bool stored;  // kept as the host's address (else stored empty)
};

TEST(HostIPManager, PrivateRangesAreExactlyThree) {
    const AddressCase cases[] = {
        {"192.168.1.1", false}, {"10.1.2.3", false},    {"172.20.0.1", false},
        {"172.16.0.1", false},  {"172.31.255.255", false}, {"10.255.255.255", false},
        {"172.15.0.1", true},   {"172.32.0.1", true},   {"192.169.0.1", true},
        {"127.0.0.1", true},    {"0.0.0.0", true},      {"169.254.1.1", true},
        {"100.64.0.1", true},   {"11.0.0.1", true},     {"192.167.255.1", true},
    };
    ScriptedEnv env;
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.address);
        env.SetAddresses("host.example", {c.address});
        std::string ip = "untouched";
        EXPECT_TRUE(CHostIPManager::CheckHostIP("host.example", ip));
        EXPECT_EQ(ip, c.stored ? c.address : "");
    }
}

TEST(HostIPManager, PublicIPv6Test) {
    const AddressCase cases[] = {
        {"2001:2:0:1::1", true},      {"2a00:1450::1", true},     {"2001:db9::1", true},
        {"2001:db7:ffff::1", true},   {"64:ff9b::1", true},       {"::ffff:8.8.8.8", true},
        {"::ffff:127.0.0.1", true},   {"fec0::1", true},          {"::", false},
        {"::1", false},               {"fe80::1", false},         {"febf:ffff::1", false},
        {"fc00::1", false},           {"fd12:3456::1", false},    {"ff02::1", false},
        {"2001:db8::1", false},       {"2001:db8:ffff::1", false}, {"::ffff:10.1.2.3", false},
        {"::ffff:192.168.0.1", false}, {"::ffff:172.16.0.1", false},
    };
    for (const AddressCase& c : cases) {
        std::uint8_t bytes[16];
        ASSERT_TRUE(CHostIPManager::ParseIPv6(c.address, bytes)) << c.address;
        EXPECT_EQ(CHostIPManager::IsPublicIPv6(bytes), c.stored) << c.address;
    }
    std::uint8_t bytes[16];
    for (const char* bad : {"", "1.2.3.4", "[::1", "::1]", "2001:2::1::1", "host.example", "[]"})
        EXPECT_FALSE(CHostIPManager::ParseIPv6(bad, bytes)) << bad;
    EXPECT_TRUE(CHostIPManager::ParseIPv6("[2001:2::1]", bytes));
}

// IPv6 only where IPv4 gives nothing usable: no answer, a private one, or one without a route.
TEST(HostIPManager, IPv6StandsInOnlyForAnUnusableIPv4Address) {
    struct Case {
        const char* host;
        std::vector<std::string> v4;
        std::vector<std::string> v6;
        const char* stored;
    };
    const Case cases[] = {
        {"both.example", {"198.51.100.1"}, {"2001:2::1"}, "198.51.100.1"},
        {"v6only.example", {}, {"2001:2::1", "2001:2::2"}, "[2001:2::1]"},
        {"private4.example", {"10.0.0.1"}, {"2001:2::1"}, "[2001:2::1]"},
        {"noroute4.example", {"198.18.200.1"}, {"2001:2::1"}, "[2001:2::1]"},
        {"noroute4only.example", {"198.18.200.1"}, {}, "198.18.200.1"},
        {"noroute6.example", {}, {"2001:2::99"}, ""},
        {"ula.example", {}, {"fd00::1"}, ""},
        {"doc.example", {}, {"2001:db8::1"}, ""},
        {"linklocal.example", {"192.168.1.1"}, {"fe80::1"}, ""},
        {"mapped.example", {}, {"::ffff:192.168.1.1"}, ""},
        {"first6private.example", {}, {"fd00::1", "2001:2::1"}, ""},
    };
    ScriptedEnv env;
    env.SetUnroutable("198.18.200.1");
    env.SetUnroutable("2001:2::99");
    for (const Case& c : cases) {
        env.SetAddresses(c.host, c.v4);
        env.SetAddresses6(c.host, c.v6);
        std::string ip = "untouched";
        EXPECT_TRUE(CHostIPManager::CheckHostIP(c.host, ip)) << c.host;
        EXPECT_EQ(ip, c.stored) << c.host;
    }
    // An IPv6 literal, like a dotted address, is no name to watch.
    std::string ip = "x";
    EXPECT_FALSE(CHostIPManager::CheckHostIP("[2001:2::1]", ip));
    EXPECT_FALSE(CHostIPManager::CheckHostIP("2001:2::1", ip));
    EXPECT_EQ(ip, "x");
}

TEST(HostIPManager, CheckOfOneName) {
    ScriptedEnv env;
    env.SetAddresses("multi.example", {"10.0.0.1", "8.8.8.8"});
    env.SetAddresses("first.example", {"8.8.4.4", "10.0.0.1"});
    std::string ip = "x";

    // Only the first address counts, public or not.
    EXPECT_TRUE(CHostIPManager::CheckHostIP("multi.example", ip));
    EXPECT_EQ(ip, "");
    EXPECT_TRUE(CHostIPManager::CheckHostIP("first.example", ip));
    EXPECT_EQ(ip, "8.8.4.4");

    ip = "x";
    EXPECT_TRUE(CHostIPManager::CheckHostIP("unknown.example", ip));
    EXPECT_EQ(ip, "");

    // A dotted address is not a name to watch; the resolver is not asked.
    int before = env.Lookups();
    ip = "x";
    EXPECT_FALSE(CHostIPManager::CheckHostIP("8.8.8.8", ip));
    EXPECT_EQ(env.Lookups(), before);
}

// The address a request goes to: a pinned one wins even over a name checked unusable; a name
// never checked goes to the system resolver (""); one checked unusable is skipped.
TEST(HostIPManager, AddressForAServerEntry) {
    struct Case {
        const char* host;
        const char* pinned;
        bool usable;
        const char* ip;
    };
    const Case cases[] = {
        {"public.example", "", true, "198.51.100.7"},
        {"private.example", "", false, "untouched"},
        {"unchecked.example", "", true, ""},
        {"private.example", "203.0.113.9", true, "203.0.113.9"},
        {"unchecked.example", "203.0.113.9", true, "203.0.113.9"},
    };
    CHostIPManager manager;
    manager.SetHostIPForTesting("public.example", "198.51.100.7");
    manager.SetHostIPForTesting("private.example", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " pinned " + c.pinned);
        std::string ip = "untouched";
        EXPECT_EQ(manager.AddressFor(c.host, c.pinned, ip), c.usable);
        EXPECT_EQ(ip, c.ip);
    }
}

TEST(HostIPManager, ParseIPv4AcceptsOnlyDottedQuads) {
    std::uint8_t parts[4];
    for (const char* good : {"0.0.0.0", "1.2.3.4", "255.255.255.255", "010.1.1.1"})
        EXPECT_TRUE(CHostIPManager::ParseIPv4(good, parts)) << good;
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", "a.b.c.d", "1.2.3.4 ",
                            "1.2.3.-4", "host.example", "1234.1.1.1", "1.2.3.4x"})
        EXPECT_FALSE(CHostIPManager::ParseIPv4(bad, parts)) << bad;
    ASSERT_TRUE(CHostIPManager::ParseIPv4("192.168.7.9", parts));
    EXPECT_EQ(parts[0], 192);
    EXPECT_EQ(parts[3], 9);
}

Settings WatchedNames(const std::vector<std::string>& login, const std::vector<std::string>& channel) {
    Settings settings = DefaultSettings();
    settings.loginHosts.clear();
    settings.channelHosts.clear();
    for (const auto& h : login) settings.loginHosts.push_back({h, 0});
    for (const auto& h : channel) settings.channelHosts.push_back({h, 0});
    return settings;
}

TEST(HostIPManager, StartChecksAllSixNamesAndStoresTheVerdicts) {
    ScriptedEnv env;
    test::ScopedSettings settings(WatchedNames({"l1.example", "l2.example", "l3.example"},
                                               {"c1.example", "c2.example", "9.9.9.9"}));
    env.SetAddresses("l1.example", {"192.168.1.1"});
    env.SetAddresses("l2.example", {"203.0.113.7"});
    // l3.example does not resolve.
    env.SetAddresses("c1.example", {"172.32.0.1"});
    env.SetAddresses("c2.example", {"172.20.0.1"});

    CHostIPManager manager;
    std::string ip = "untouched";
    env.CloseGate();
    manager.Start();
    // Before the first check is done, nothing is known.
    EXPECT_FALSE(manager.GetHostIP("l2.example", ip));
    EXPECT_EQ(ip, "untouched");
    env.OpenGate();
    ASSERT_TRUE(manager.WaitForChecksForTesting(5000));

    const std::pair<const char*, const char*> expected[] = {
        {"l1.example", ""}, {"l2.example", "203.0.113.7"}, {"l3.example", ""},
        {"c1.example", "172.32.0.1"}, {"c2.example", ""}};
    for (const auto& [host, address] : expected) {
        ip = "untouched";
        EXPECT_TRUE(manager.GetHostIP(host, ip)) << host;
        EXPECT_EQ(ip, address) << host;
    }
    ip = "untouched";
    EXPECT_FALSE(manager.GetHostIP("9.9.9.9", ip));
    EXPECT_EQ(ip, "untouched");
}

TEST(HostIPManager, DottedNameLosesAnEntryAndTimerRechecks) {
    platform::VirtualClock clock;
    platform::SetClockForTesting(&clock);
    {
        ScriptedEnv env;
        test::ScopedSettings settings(WatchedNames({"a.example"}, {"5.6.7.8"}));
        env.SetAddresses("a.example", {"198.51.100.1"});
        CHostIPManager manager;
        manager.SetHostIPForTesting("5.6.7.8", "5.6.7.8");
        manager.Start();
        ASSERT_TRUE(manager.WaitForChecksForTesting(5000));
        std::string ip;
        EXPECT_TRUE(manager.GetHostIP("a.example", ip));
        EXPECT_EQ(ip, "198.51.100.1");
        EXPECT_FALSE(manager.GetHostIP("5.6.7.8", ip));

        // After 30 minutes the timer checks again: a name that stopped resolving turns empty.
        env.SetAddresses("a.example", {});
        int lookups = env.Lookups();
        clock.AdvanceMs(CHostIPManager::kCheckPeriodMs - 1);
        platform::PumpMessages(0);
        EXPECT_EQ(env.Lookups(), lookups);
        clock.AdvanceMs(1);
        ASSERT_TRUE(test::Pump([&] { return env.Lookups() > lookups; }));
        ASSERT_TRUE(manager.WaitForChecksForTesting(5000));
        ip = "x";
        EXPECT_TRUE(manager.GetHostIP("a.example", ip));
        EXPECT_EQ(ip, "");
    }
    platform::SetClockForTesting(nullptr);
}

// Lookups on the owner thread while checks write the table, and a second Start that brings new
// names while a check still runs with the old list (tsan watches both).
TEST(HostIPManager, SecondStartDuringACheckLeavesTheRunningListAlone) {
    ScriptedEnv env;
    auto settings = std::make_unique<test::ScopedSettings>(WatchedNames({"a.example"}, {}));
    env.SetAddresses("a.example", {"198.51.100.1"});
    env.SetAddresses("b.example", {"198.51.100.2"});
    CHostIPManager manager;
    env.CloseGate();
    manager.Start();
    ASSERT_TRUE(env.WaitLookups(1));

    settings.reset();
    test::ScopedSettings more(WatchedNames({"a.example", "b.example"}, {}));
    manager.Start();
    std::string ip;
    for (int i = 0; i < 100; ++i) manager.GetHostIP("a.example", ip);
    env.OpenGate();
    ASSERT_TRUE(manager.WaitForChecksForTesting(5000));
    // The first check saw one name, the second two; the list grew once, not by duplicates.
    EXPECT_EQ(env.Lookups(), 3);
    EXPECT_TRUE(manager.GetHostIP("b.example", ip));
    EXPECT_EQ(ip, "198.51.100.2");
}

// Every engine start calls Start: with the same names, a check that ran is not run again (the
// 30-minute timer keeps the table fresh).
TEST(HostIPManager, SecondStartWithTheSameNamesStartsNoCheck) {
    ScriptedEnv env;
    test::ScopedSettings settings(WatchedNames({"a.example", "b.example"}, {}));
    CHostIPManager manager;
    manager.Start();
    ASSERT_TRUE(manager.WaitForChecksForTesting(5000));
    EXPECT_EQ(env.Lookups(), 2);
    manager.Start();
    manager.Start();
    ASSERT_TRUE(manager.WaitForChecksForTesting(5000));
    EXPECT_EQ(env.Lookups(), 2);
}

// A manager destroyed while its check thread waits in the resolver: the thread ends without
// going on to the next name and touches nothing freed (asan, tsan).
TEST(HostIPManager, DestructionStopsARunningCheck) {
    ScriptedEnv env;
    test::ScopedSettings settings(WatchedNames({"a.example", "b.example", "c.example"}, {}));
    std::thread opener;
    {
        CHostIPManager manager;
        env.CloseGate();
        manager.Start();
        ASSERT_TRUE(env.WaitLookups(1));
        opener = std::thread([&env] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            env.OpenGate();
        });
    }
    opener.join();
    EXPECT_EQ(env.Lookups(), 1);
}

}  // namespace
}  // namespace ky
