// Account objects on several owner threads at once, each pumping its own loop, against the
// sandbox's account service on loopback: the process-wide services they share (data store,
// portal manager, statistics, host table, connectivity, clock, peer ID) must neither race nor
// lose an answer. Run under the tsan preset, these are the thread hand-off tests of the services.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "SandboxService.h"
#include "kyaccount/KyAccount.h"
#include "protocol_rig.h"
#include "support/abi_user.h"
#include "support/account_fakes.h"

namespace ky::protocol_test {
namespace {

using testkit::Answer;
using testkit::CapturedRequest;
using testkit::LoopbackServer;
using testkit::PumpUntil;
using ky::testing::BstrArg;

// One account object owned by the calling thread, made as an application makes it.
class Client {
public:
    explicit Client(const std::string& configDir) : m_dir(configDir), m_user(&sink, configDir) {}

    IKyUser* user() const { return m_user.get(); }
    bool ok() const { return m_user.ok(); }
    bool Init() {
        return m_user->Init(7, BstrArg("3.1.4"), BstrArg("com.example.app"), BstrArg("sign-key"),
                            2, BstrArg(m_dir)) == S_OK;
    }
    // Events of this object that start with `prefix`, e.g. "OnLoginResult(0,".
    std::size_t Count(const std::string& prefix) const {
        return static_cast<std::size_t>(std::count_if(
            sink.events.begin(), sink.events.end(),
            [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
    }
    // Pumps this thread until `prefix` has been seen `n` times.
    bool WaitFor(const std::string& prefix, std::size_t n = 1) {
        return PumpUntil([&] { return Count(prefix) >= n; }, 30000);
    }

    ky::testing::RecordingUserEvents sink;

private:
    std::string m_dir;
    ky::testing::AbiUser m_user;
};

constexpr const char* kLoggedIn = "OnLoginResult(0,";
constexpr const char* kInfo = "OnUserInfoResult(0,";
constexpr const char* kLoggedOut = "OnLogoutResult(0,";

class OwnerThreads : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* path : {"/login", "/loginkey", "/getuserinfo", "/logout"})
            server.SetHandler(path, [this](const CapturedRequest& r) {
                const sandbox::Reply reply = service.Handle(r.path, r.body);
                return Answer::Json(reply.body, reply.status);
            });
        rig.Prepare({LoginRig::Pinned("a", server.Port())});
    }

    // Runs `body` on `n` threads at once, each with its own account object.
    void OnThreads(int n, const std::function<void(Client&, int)>& body) {
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i)
            threads.emplace_back([&, i] {
                Client client(rig.Dir());
                ++ready;
                while (ready.load() < n) std::this_thread::yield();
                body(client, i);
            });
        for (std::thread& t : threads) t.join();
    }

    static constexpr const char* kPassword = "demo-password";
    LoginRig rig;
    sandbox::SandboxService service;
    LoopbackServer server;
};

// The report: one object re-initialising over and over while another logs in by key.
TEST_F(OwnerThreads, InitOnOneThreadWhileAnotherLogsInByKey) {
    constexpr int kRounds = 20;
    OnThreads(2, [&](Client& client, int index) {
        ASSERT_TRUE(client.ok());
        if (index == 0) {
            for (int i = 0; i < kRounds * 3; ++i) {
                EXPECT_TRUE(client.Init());
                testkit::PumpFor(1);
            }
            return;
        }
        ASSERT_EQ(client.user()->Login(BstrArg("demo"), BstrArg(kPassword), BstrArg(""), 1, 0), S_OK);
        ASSERT_TRUE(client.WaitFor(kInfo));
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_EQ(client.user()->KeyLogin(BstrArg("demo")), S_OK) << i;
            ASSERT_TRUE(client.WaitFor(kInfo, static_cast<std::size_t>(i + 2))) << i;
        }
        EXPECT_EQ(client.Count(kLoggedIn), static_cast<std::size_t>(kRounds + 1));
    });
}

// Four objects on four threads logging in, re-initialising and logging out at once.
TEST_F(OwnerThreads, FourObjectsLogInReinitialiseAndLogOutAtOnce) {
    constexpr int kRounds = 5;
    OnThreads(4, [&](Client& client, int) {
        ASSERT_TRUE(client.ok());
        for (int round = 0; round < kRounds; ++round) {
            const std::size_t n = static_cast<std::size_t>(round + 1);
            if (round > 0) {
                ASSERT_TRUE(client.Init());
            }
            ASSERT_EQ(client.user()->Login(BstrArg("demo"), BstrArg(kPassword), BstrArg(""), 1, 0), S_OK);
            ASSERT_TRUE(client.WaitFor(kInfo, n)) << round;
            ASSERT_TRUE(client.Init());
            ASSERT_EQ(client.user()->Logout(), S_OK);
            ASSERT_TRUE(client.WaitFor(kLoggedOut, n)) << round;
        }
        EXPECT_EQ(client.Count(kLoggedIn), static_cast<std::size_t>(kRounds));
        EXPECT_EQ(client.sink.events.size(), static_cast<std::size_t>(3 * kRounds));
    });
    // Every request reached the service and every attempt reached the statistics.
    EXPECT_EQ(server.Requests().size(), 4u * kRounds * 3);
    EXPECT_TRUE(rig.WaitForStats("login", 4 * kRounds));
    EXPECT_TRUE(rig.WaitForStats("logout", 4 * kRounds));
}

}  // namespace
}  // namespace ky::protocol_test
