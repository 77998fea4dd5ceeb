// A connect that finds no route is told apart from a refused one at the platform's edge. The
// transfers run in a network namespace of this test's own (a thread's), so every address tried
// is a loopback address of that namespace and nothing leaves it.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "module/KySettings.h"
#include "net/KyHttpsClient.h"
#include "platform/errors.h"
#include "support/Pump.h"

namespace ky {
namespace {

struct NetErrors : CKyHttpsClientEvent {
    void OnResponse(const char*, int) override { codes.push_back(-1); }
    void OnBufOverFlow(const char*, int) override { codes.push_back(-1); }
    void OnHttpError(int) override { codes.push_back(-1); }
    void OnNetError(int code) override { codes.push_back(code); }
    std::vector<int> codes;
};

// The code of one login-sized request pinned to `ip`, or -1 when nothing or something else came.
int PostPinnedTo(const std::string& ip) {
    NetErrors sink;
    CKyHttpsClient client(&sink);
    client.SetTimeout(5, 5);
    if (!client.AddResolve("login.unreachable.test", "4433", ip) ||
        !client.Post(1, "https://login.unreachable.test:4433/login", "", "{}"))
        return -1;
    testkit::PumpUntil([&] { return !sink.codes.empty(); }, 10000);
    return sink.codes.size() == 1 ? sink.codes[0] : -1;
}

TEST(NetUnreachable, NoNetworkAndNoRouteAreNotRefusals) {
    InitHttpsEnvironment();
    std::string skipped;
    int noNetwork = 0, noRoute = 0, refused = 0;
    std::thread inNamespace([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            skipped = "no network namespace of our own here";
            return;
        }
        // Loopback link down: no network at all.
        noNetwork = PostPinnedTo("127.0.0.1");
        // Up, with one address routed nowhere; any other loopback address refuses.
        if (system("ip link set lo up && ip route add unreachable 127.0.0.10/32 table local") != 0) {
            skipped = "the ip command (iproute2) is missing or refused";
            return;
        }
        noRoute = PostPinnedTo("127.0.0.10");
        refused = PostPinnedTo("127.0.0.1");
    });
    inNamespace.join();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    EXPECT_EQ(noNetwork, platform::kWsaENetUnreach);
    EXPECT_EQ(noRoute, platform::kWsaEHostUnreach);
    EXPECT_EQ(refused, 7);  // libcurl's "couldn't connect", as before
}

}  // namespace
}  // namespace ky
