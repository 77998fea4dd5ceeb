// A connect that finds no route is told apart from a refused one at the platform's edge. The
// transfers run in a network namespace of this test's own (a thread's), which has no link but
// its loopback one: every address tried is a loopback address there and nothing leaves it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/route.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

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

// In this thread's namespace: a host route to `ip` that rejects (no route to that host).
bool AddRejectRoute(const char* ip) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    rtentry route{};
    auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    dst->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &dst->sin_addr);
    auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = 0xFFFFFFFFu;
    route.rt_flags = RTF_UP | RTF_HOST | RTF_REJECT;
    const bool added = ioctl(fd, SIOCADDRT, &route) == 0;
    close(fd);
    return added;
}

// In this thread's namespace: the loopback link up.
bool BringLoopbackUp() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    close(fd);
    return up;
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
        // Loopback link down: no network at all, and one address with a route that rejects.
        if (!AddRejectRoute("127.0.0.10")) {
            skipped = "no route can be added in the namespace";
            return;
        }
        noNetwork = PostPinnedTo("127.0.0.1");
        noRoute = PostPinnedTo("127.0.0.10");
        // Up: nothing listens, so the connect is refused.
        if (!BringLoopbackUp()) {
            skipped = "the namespace's loopback link cannot be brought up";
            return;
        }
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
