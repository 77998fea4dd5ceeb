#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ky_build_config.h"
#include "platform/env.h"
#include "platform/linux_facts.h"
#include "platform/files.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"

using namespace ky::platform;
using ky::testing::FakeEnv;
using ky::testing::ScopedFakeEnv;

namespace {

// Overrides one fact and forwards the rest.
class OfflineEnv : public EnvWrapper {
public:
    using EnvWrapper::EnvWrapper;
    bool IsInternetConnected() override { return false; }
};

// Tries a datagram ICMP socket and then a raw one, since a system may grant either to an ordinary
// user. The probe socket is closed at once; only the permission matters.
bool IcmpSocketAllowed() {
    for (int type : {SOCK_DGRAM, SOCK_RAW}) {
        const int fd = socket(AF_INET, type, IPPROTO_ICMP);
        if (fd >= 0) {
            close(fd);
            return true;
        }
    }
    return false;
}

}  // namespace

// Installs a fake, wraps it, and checks that the one overridden answer comes from the wrapper
// while the others reach the fake. The inner scope matters: leaving it puts the default Env back,
// which the last line confirms.
TEST(PlatformEnv, InstalledEnvAndWrapper) {
    EXPECT_EQ(CurrentEnv(), Env::Default());
    FakeEnv fake;
    fake.SetHost("login.example", {"203.0.113.7", "203.0.113.8"});
    fake.SetIcmpAnswer("127.0.0.1", 3);
    fake.SetFileVersion("/lib/x.so", {1, 0, 9, 2});
    {
        ScopedFakeEnv installed(&fake);
        OfflineEnv wrapper(CurrentEnv());
        EXPECT_FALSE(wrapper.IsInternetConnected());
        EXPECT_TRUE(wrapper.IsNetworkAlive());
        EXPECT_EQ(wrapper.ResolveIPv4("login.example"),
                  (std::vector<std::string>{"203.0.113.7", "203.0.113.8"}));
        EXPECT_TRUE(wrapper.ResolveIPv4("other.example").empty());
        EXPECT_EQ(wrapper.IcmpEcho("127.0.0.1", 100), 3);
        EXPECT_EQ(wrapper.IcmpEcho("127.0.0.2", 100), -1);
        std::uint16_t v[4] = {};
        EXPECT_TRUE(wrapper.FileVersion("/lib/x.so", v));
        EXPECT_EQ(v[3], 2);
        EXPECT_FALSE(wrapper.VerifyFileSignature("/lib/x.so"));
        // The fake records names in the order asked, including the one it could not resolve.
        EXPECT_EQ(fake.ResolvedHosts(), (std::vector<std::string>{"login.example", "other.example"}));
    }
    EXPECT_EQ(CurrentEnv(), Env::Default());
}

TEST(PlatformEnv, ResolvesNumericAndLocalNames) {
    Env* env = Env::Default();
    EXPECT_EQ(env->ResolveIPv4("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
    const auto local = env->ResolveIPv4("localhost");
    ASSERT_FALSE(local.empty());
    EXPECT_EQ(local[0].rfind("127.", 0), 0u);
    EXPECT_TRUE(env->ResolveIPv4("").empty());
}

// The stoppable lookup answers as the plain one until its stop descriptor turns readable; then
// it answers nothing at once, without waiting for the system resolver.
TEST(PlatformEnv, LookupGivesUpWhenStopped) {
    Env* env = Env::Default();
    const int stop = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(stop, 0);
    for (const char* host : {"127.0.0.1", "localhost"}) {
        EXPECT_EQ(env->ResolveIPv4Until(host, stop), env->ResolveIPv4(host)) << host;
        EXPECT_EQ(env->ResolveIPv4Until(host, -1), env->ResolveIPv4(host)) << host;
    }
    EXPECT_TRUE(env->ResolveIPv4Until("", stop).empty());
    const std::uint64_t one = 1;
    // Adding 1 to the counter makes the descriptor readable, and it stays so because nobody reads
    // it. The comparisons with the plain lookup therefore have to come before this write.
    ASSERT_EQ(write(stop, &one, sizeof one), 8);
    EXPECT_TRUE(env->ResolveIPv4Until("localhost", stop).empty());
    close(stop);
}

TEST(PlatformEnv, IcmpEchoToLoopback) {
    Env* env = Env::Default();
    EXPECT_EQ(env->IcmpEcho("not an address", 100), ky::platform::kIcmpNoEcho);
    // Without a permitted socket the echo must report kIcmpNoEcho, as it does for a malformed
    // address. That much is checked before the rest is skipped.
    if (!IcmpSocketAllowed()) {
        EXPECT_EQ(env->IcmpEcho("127.0.0.1", 1000), ky::platform::kIcmpNoEcho);
        GTEST_SKIP() << "no ICMP socket allowed for this user";
    }
    const int rtt = env->IcmpEcho("127.0.0.1", 5000);
    EXPECT_GE(rtt, 0);
    EXPECT_LT(rtt, 5000);
    // A stop descriptor that is readable ends the wait for the reply, answered or not.
    const int stop = eventfd(1, EFD_CLOEXEC);
    ASSERT_GE(stop, 0);
    // The eventfd starts at 1, so it is readable before the call. The result is -1 although
    // loopback answered just above; with -1 as descriptor the same echo succeeds.
    EXPECT_EQ(env->IcmpEchoUntil("127.0.0.1", 5000, stop), -1);
    EXPECT_GE(env->IcmpEchoUntil("127.0.0.1", 5000, -1), 0);
    close(stop);
}

TEST(PlatformEnv, OwnLibraryCarriesTheProjectFileVersion) {
    std::uint16_t v[4] = {9, 9, 9, 9};
    ASSERT_TRUE(Env::Default()->FileVersion(KY_TEST_LIBRARY_PATH, v));
    EXPECT_EQ(std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) +
                  "." + std::to_string(v[3]),
              KY_FILE_VERSION_STRING);
    std::uint16_t untouched[4] = {7, 7, 7, 7};
    EXPECT_FALSE(Env::Default()->FileVersion("/no/such/file", untouched));
    EXPECT_EQ(untouched[0], 7);
    // The build tree's library may have been signed by a publisher; without its trailer it is
    // unsigned whatever the build trusts.
    std::string bytes;
    ASSERT_TRUE(ky::platform::ReadWholeFile(KY_TEST_LIBRARY_PATH, bytes));
    if (bytes.size() > 112 && bytes.compare(bytes.size() - 8, 8, "KYACSIG1") == 0)
        bytes.resize(bytes.size() - 112);
    ky::testing::TempDir dir("ky-env-sig");
    const std::string copy = dir.path() + "/libKyAccount.so";
    ASSERT_TRUE(ky::platform::WriteFileAtomic(copy, bytes, 0644));
    EXPECT_FALSE(Env::Default()->VerifyFileSignature(copy));
}

TEST(PlatformEnv, FileVersionMarkerParsing) {
    using namespace std::string_literals;
    const struct {
        // The s suffix on the literals keeps embedded NUL bytes; built from a plain char pointer,
        // each string would end at its first NUL and the terminator cases would test nothing.
        std::string bytes;
        bool found;
        std::uint16_t v[4];
    } cases[] = {
        {"\x7f" "ELF..KYACCOUNT_FILE_VERSION=1.0.9.3\0..."s, true, {1, 0, 9, 3}},
        {"KYACCOUNT_FILE_VERSION=\0 KYACCOUNT_FILE_VERSION=2.3.4.5\0"s, true, {2, 3, 4, 5}},
        {"KYACCOUNT_FILE_VERSION=65535.0.0.1\0"s, true, {65535, 0, 0, 1}},
        {"KYACCOUNT_FILE_VERSION=65536.0.0.1\0"s, false, {}},
        {"KYACCOUNT_FILE_VERSION=1.0.10\0"s, false, {}},
        {"KYACCOUNT_FILE_VERSION=1.0.9.3x\0"s, false, {}},
        {"KYACCOUNT_FILE_VERSION=1.0.9.3"s, false, {}},
        {"no marker at all"s, false, {}},
    };
    // A marker counts when four numbers, each at most 65535, are followed by a NUL. So
    // 65536.0.0.1, 1.0.10, a trailing x and a missing NUL are all refused. A marker with no number
    // does not end the search: the second case goes on to the later one and finds 2.3.4.5.
    for (const auto& c : cases) {
        std::uint16_t v[4] = {};
        EXPECT_EQ(FindFileVersion(c.bytes, v), c.found) << c.bytes;
        if (!c.found) continue;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(v[i], c.v[i]);
    }
}

TEST(PlatformConnectivity, DefaultRouteTables) {
    const std::string head =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    const struct {
        std::string text;
        bool v4;
    } v4cases[] = {
        {head + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", true},
        {head + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", false},
        {head + "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", false},  // down
        {head, false},
        {"", false},
    };
    // A default route needs zero destination and mask and the up bit in its flags. Flags 0003
    // pass, while 0002 on an otherwise equal row fails; the subnet row fails with its non-zero
    // destination and mask.
    for (const auto& c : v4cases) EXPECT_EQ(linux_facts::RouteTableHasDefault(c.text), c.v4) << c.text;

    // An IPv6 address is written as 32 hex digits, so this is the all-zero address. With prefix
    // length 00 it names the default route, but the lo row shows that those two fields alone are
    // not enough.
    const std::string zero(32, '0');
    const struct {
        std::string text;
        bool v6;
    } v6cases[] = {
        {zero + " 00 " + zero + " 00 fd000000000000000000000000000001 00000400 00000002 00000000 00000003     eth0\n", true},
        // the kernel's unreachable catch-all on lo
        {zero + " 00 " + zero + " 00 " + zero + " ffffffff 00000001 00000000 00200200       lo\n", false},
        {"fe800000000000000000000000000000 40 " + zero + " 00 " + zero + " 00000100 00000002 00000000 00000001     eth0\n", false},
    };
    for (const auto& c : v6cases)
        EXPECT_EQ(linux_facts::Ipv6RouteTableHasDefault(c.text), c.v6) << c.text;
}

TEST(PlatformEnv, EchoReplyTestReadsOnlyAWholeReplyToOurEcho) {
    // An echo reply (type 0) to identifier 0x1234, sequence 7, behind a 20-byte IPv4 header.
    std::vector<unsigned char> raw(20, 0);
    // The low four bits give the header length in 32-bit words: 5 words are 20 bytes, so the ICMP
    // message starts at offset 20.
    raw[0] = 0x45;
    const unsigned char icmp[8] = {0, 0, 0, 0, 0x12, 0x34, 0, 7};
    raw.insert(raw.end(), icmp, icmp + 8);
    EXPECT_TRUE(linux_facts::IsEchoReplyFor(raw.data(), raw.size(), true, 0x1234, 7));
    // Here the buffer starts at the ICMP message itself. Identifier 0xFFFF differs from the 0x1234
    // in the bytes and is still accepted, so only the sequence has to match in this form.
    EXPECT_TRUE(linux_facts::IsEchoReplyFor(icmp, 8, false, 0xFFFF, 7));  // the kernel's identifier
    EXPECT_FALSE(linux_facts::IsEchoReplyFor(raw.data(), raw.size(), true, 0x1235, 7));
    EXPECT_FALSE(linux_facts::IsEchoReplyFor(raw.data(), raw.size(), true, 0x1234, 8));
    // 27 bytes leave 7 for the ICMP part, one short of its 8-byte header.
    EXPECT_FALSE(linux_facts::IsEchoReplyFor(raw.data(), raw.size() - 1, true, 0x1234, 7));
    // A header length below five words is no IPv4 packet: its bytes are not read as the reply.
    std::vector<unsigned char> shortHeader(raw);
    // One word means a 4-byte header, which would put the ICMP type at offset 4, the identifier at
    // 8 and the sequence at 10. The bytes set below make a matching reply there, so only the check
    // on the header length can refuse it.
    shortHeader[0] = 0x41;
    shortHeader[4] = 0;  // what a 4-byte header would put at the ICMP type
    shortHeader[8] = 0x12, shortHeader[9] = 0x34, shortHeader[11] = 7;
    EXPECT_FALSE(linux_facts::IsEchoReplyFor(shortHeader.data(), shortHeader.size(), true, 0x1234, 7));
}
