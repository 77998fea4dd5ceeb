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
#include "module/KyBstr.h"
#include "protocol_rig.h"

namespace ky::protocol_test {
namespace {

using testkit::Answer;
using testkit::CapturedRequest;
using testkit::LoopbackServer;
using testkit::PumpUntil;

// Counts the events of one object; touched only on that object's thread.
class CountingSink final : public IKyUserEvents {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IKyUserEvents) {
            *ppv = static_cast<IKyUserEvents*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT OnRequestError(LONG code) override { return Add("request " + std::to_string(code)); }
    HRESULT OnLoginResult(LONG code, BSTR, BSTR, BOOL) override {
        return Add("login " + std::to_string(code));
    }
    HRESULT OnUserInfoResult(LONG code, BSTR, BSTR, BOOL) override {
        return Add("info " + std::to_string(code));
    }
    HRESULT OnLogoutResult(LONG code, BSTR, BSTR, BOOL) override {
        return Add("logout " + std::to_string(code));
    }
    HRESULT OnVerifyCodePicture(BOOL, BSTR) override { return Add("picture"); }
    HRESULT OnKickOut() override { return Add("kickout"); }
    HRESULT OnChannelOffline() override { return Add("offline"); }
    HRESULT OnSessionTimeout() override { return Add("timeout"); }
    HRESULT OnChannelMessage(BSTR, BSTR) override { return Add("message"); }
    HRESULT OnReserved(LONG) override { return Add("reserved"); }

    std::size_t Count(const std::string& event) const {
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
    }
    std::vector<std::string> events;

private:
    HRESULT Add(std::string e) {
        events.push_back(std::move(e));
        return S_OK;
    }
};

struct Bstr {
    explicit Bstr(const std::string& s) : b(BstrFromUtf8(s)) {}
    ~Bstr() { SysFreeString(b); }
    operator BSTR() const { return b; }
    BSTR b;
};

// One account object owned by the calling thread, created through the class factory.
class Client {
public:
    explicit Client(const std::string& configDir) : m_dir(configDir) {
        IClassFactory* factory = nullptr;
        EXPECT_EQ(DllGetClassObject(CLSID_KyUser, IID_IClassFactory,
                                    reinterpret_cast<void**>(&factory)),
                  S_OK);
        if (!factory) return;
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IKyUser, reinterpret_cast<void**>(&user)),
                  S_OK);
        factory->Release();
        if (!user) return;
        IConnectionPointContainer* container = nullptr;
        user->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
        container->FindConnectionPoint(IID_IKyUserEvents, &m_point);
        container->Release();
        EXPECT_EQ(m_point->Advise(&sink, &m_cookie), S_OK);
    }
    ~Client() {
        if (m_point) {
            m_point->Unadvise(m_cookie);
            m_point->Release();
        }
        if (user) user->Release();
    }

    bool Init() {
        return user && user->Init(7, Bstr("3.1.4"), Bstr("com.example.app"), Bstr("sign-key"), 2,
                                  Bstr(m_dir)) == S_OK;
    }
    // Pumps this thread until `event` has been seen `n` times.
    bool WaitFor(const std::string& event, std::size_t n = 1) {
        return PumpUntil([&] { return sink.Count(event) >= n; }, 30000);
    }

    IKyUser* user = nullptr;
    CountingSink sink;

private:
    std::string m_dir;
    IConnectionPoint* m_point = nullptr;
    DWORD m_cookie = 0;
};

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
        ASSERT_TRUE(client.Init());
        if (index == 0) {
            for (int i = 0; i < kRounds * 3; ++i) {
                EXPECT_TRUE(client.Init());
                testkit::PumpFor(1);
            }
            return;
        }
        ASSERT_EQ(client.user->Login(Bstr("demo"), Bstr(kPassword), Bstr(""), 1, 0), S_OK);
        ASSERT_TRUE(client.WaitFor("info 0"));
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_EQ(client.user->KeyLogin(Bstr("demo")), S_OK) << i;
            ASSERT_TRUE(client.WaitFor("info 0", static_cast<std::size_t>(i + 2))) << i;
        }
        EXPECT_EQ(client.sink.Count("login 0"), static_cast<std::size_t>(kRounds + 1));
    });
}

// Four objects on four threads logging in, re-initialising and logging out at once.
TEST_F(OwnerThreads, FourObjectsLogInReinitialiseAndLogOutAtOnce) {
    constexpr int kRounds = 5;
    OnThreads(4, [&](Client& client, int) {
        for (int round = 0; round < kRounds; ++round) {
            const std::size_t n = static_cast<std::size_t>(round + 1);
            ASSERT_TRUE(client.Init());
            ASSERT_EQ(client.user->Login(Bstr("demo"), Bstr(kPassword), Bstr(""), 1, 0), S_OK);
            ASSERT_TRUE(client.WaitFor("info 0", n)) << round;
            ASSERT_TRUE(client.Init());
            ASSERT_EQ(client.user->Logout(), S_OK);
            ASSERT_TRUE(client.WaitFor("logout 0", n)) << round;
        }
        EXPECT_EQ(client.sink.Count("login 0"), static_cast<std::size_t>(kRounds));
        EXPECT_EQ(client.sink.events.size(), static_cast<std::size_t>(3 * kRounds));
    });
    // Every request reached the service and every attempt reached the statistics.
    EXPECT_EQ(server.Requests().size(), 4u * kRounds * 3);
    EXPECT_TRUE(rig.WaitForStats("login", 4 * kRounds));
    EXPECT_TRUE(rig.WaitForStats("logout", 4 * kRounds));
}

}  // namespace
}  // namespace ky::protocol_test
