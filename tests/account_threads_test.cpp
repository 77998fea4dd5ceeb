// The account object and what it hands out are bound to the thread that created them: a call
// from any other thread answers RPC_E_WRONG_THREAD and does nothing, while AddRef and Release
// work anywhere and the object is still destroyed on its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "account_fixture.h"
#include "module/KyAccountModule.h"
#include "support/pump_util.h"

namespace {

using ky::testing::AccountFixture;
using ky::testing::RecordingUserEvents;

// Every out argument of a call points into this zeroed memory; a refused call leaves it zero.
struct Arena {
    alignas(16) unsigned char bytes[64 * 16] = {};
    std::size_t used = 0;
    void* Next() {
        void* p = bytes + used;
        used = (used + 64) % sizeof bytes;
        return p;
    }
    bool Untouched() const {
        for (unsigned char b : bytes)
            if (b) return false;
        return true;
    }
};

// The argument a call gets: zeroed memory for pointers, a real sink for a sink, IID_IUnknown
// for an interface id, a zero value otherwise.
template <typename P>
P Arg(Arena& arena, IUnknown* sink) {
    if constexpr (std::is_same_v<P, IUnknown*>) {
        return sink;
    } else if constexpr (std::is_same_v<P, REFIID>) {
        return IID_IUnknown;
    } else if constexpr (std::is_pointer_v<P>) {
        return static_cast<P>(arena.Next());
    } else {
        return P{};
    }
}

template <typename Object, typename I, typename... P>
HRESULT CallWithDefaults(Object* p, HRESULT (I::*method)(P...), [[maybe_unused]] Arena& arena,
                         [[maybe_unused]] IUnknown* sink) {
    return (static_cast<I*>(p)->*method)(Arg<P>(arena, sink)...);
}

// The interface pointers a row calls through, taken on the owner thread.
struct Objects {
    std::map<std::string, IUnknown*> byName;
    template <typename T>
    T* Get(const char* name) const {
        return static_cast<T*>(byName.at(name));
    }
};

struct Call {
    std::string name;
    std::function<HRESULT(const Objects&, Arena&, IUnknown*)> run;
};

#define KY_ROW(T, name, ...)                                                            \
    Call{#T "::" #name, [](const Objects& o, Arena& a, IUnknown* s) {                   \
             return CallWithDefaults(o.Get<T>(#T), &T::name, a, s);                     \
         }},
#define KY_ROW0(T, name) KY_ROW(T, name)
#define KY_QI_ROW(T) KY_ROW(T, QueryInterface)

// Every method but AddRef and Release of every interface the object hands out.
std::vector<Call> EveryMethod() {
    return {
        KY_QI_ROW(IKyUser) KY_IKYUSER_METHODS(KY_ROW, KY_ROW0, IKyUser)
        KY_QI_ROW(IKyLoginResult) KY_IKYLOGINRESULT_METHODS(KY_ROW, KY_ROW0, IKyLoginResult)
        KY_QI_ROW(IKyUserInfo) KY_IKYUSERINFO_METHODS(KY_ROW, KY_ROW0, IKyUserInfo)
        KY_QI_ROW(IKyUserVipInfo) KY_IKYUSERVIPINFO_METHODS(KY_ROW, KY_ROW0, IKyUserVipInfo)
        KY_QI_ROW(IConnectionPointContainer)
        KY_ROW(IConnectionPointContainer, EnumConnectionPoints)
        KY_ROW(IConnectionPointContainer, FindConnectionPoint)
        KY_QI_ROW(IConnectionPoint)
        KY_ROW(IConnectionPoint, GetConnectionInterface)
        KY_ROW(IConnectionPoint, GetConnectionPointContainer)
        KY_ROW(IConnectionPoint, Advise)
        KY_ROW(IConnectionPoint, Unadvise)
        KY_ROW(IConnectionPoint, EnumConnections)
        KY_QI_ROW(IEnumConnections)
        KY_ROW(IEnumConnections, Next)
        KY_ROW(IEnumConnections, Skip)
        KY_ROW(IEnumConnections, Reset)
        KY_ROW(IEnumConnections, Clone)
        KY_QI_ROW(IEnumConnectionPoints)
        KY_ROW(IEnumConnectionPoints, Next)
        KY_ROW(IEnumConnectionPoints, Skip)
        KY_ROW(IEnumConnectionPoints, Reset)
        KY_ROW(IEnumConnectionPoints, Clone)
    };
}

#undef KY_ROW
#undef KY_ROW0
#undef KY_QI_ROW

class AccountThreads : public AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        ReachState(3);  // every getter has something it could write
        objects.byName["IKyUser"] = user;
        objects.byName["IKyLoginResult"] = As<IKyLoginResult>(IID_IKyLoginResult);
        objects.byName["IKyUserInfo"] = As<IKyUserInfo>(IID_IKyUserInfo);
        objects.byName["IKyUserVipInfo"] = As<IKyUserVipInfo>(IID_IKyUserVipInfo);
        auto* cpc = As<IConnectionPointContainer>(IID_IConnectionPointContainer);
        objects.byName["IConnectionPointContainer"] = cpc;
        point = Point();
        objects.byName["IConnectionPoint"] = point;
        ASSERT_EQ(point->EnumConnections(&connections), S_OK);
        objects.byName["IEnumConnections"] = connections;
        ASSERT_EQ(cpc->EnumConnectionPoints(&points), S_OK);
        objects.byName["IEnumConnectionPoints"] = points;
        ClearLogs();
    }
    void TearDown() override {
        if (points) points->Release();
        if (connections) connections->Release();
        if (point) point->Release();
        AccountFixture::TearDown();
    }

    // Runs `body` on a new thread and waits for it.
    static void OnOtherThread(const std::function<void()>& body) { std::thread(body).join(); }

    Objects objects;
    IConnectionPoint* point = nullptr;
    IEnumConnections* connections = nullptr;
    IEnumConnectionPoints* points = nullptr;
    RecordingUserEvents otherSink;
};

TEST_F(AccountThreads, EveryMethodRefusesAnotherThreadAndDoesNothing) {
    const std::vector<Call> calls = EveryMethod();
    ASSERT_GT(calls.size(), 70u);
    const std::size_t sinkRefs = otherSink.refs;
    std::vector<HRESULT> results(calls.size(), S_OK);
    Arena arena;
    OnOtherThread([&] {
        for (std::size_t i = 0; i < calls.size(); ++i)
            results[i] = calls[i].run(objects, arena, &otherSink);
    });
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(results[i], RPC_E_WRONG_THREAD) << calls[i].name;
    EXPECT_TRUE(arena.Untouched());
    EXPECT_EQ(engine.Names(), "");
    EXPECT_EQ(sink.Joined(), "");
    EXPECT_EQ(otherSink.refs, sinkRefs);
    EXPECT_EQ(impl->GetState(), 3);

}

TEST_F(AccountThreads, ReleaseFromAnotherThreadDestroysOnTheOwnerThread) {
    const LONG locks = ky::CKyAccountModule::Instance().GetLockCount();
    IKyUser* extra = user;
    extra->AddRef();
    ASSERT_EQ(points->Release(), 0u);  // each enumerator destroys itself on this thread
    points = nullptr;
    IEnumConnections* kept = connections;
    connections = nullptr;
    EXPECT_EQ(ky::CKyAccountModule::Instance().GetLockCount(), locks - 1);

    // The fixture lets go of its references here; the last ones go on another thread.
    point->Release();
    point = nullptr;
    ReleaseObject();
    OnOtherThread([&] {
        EXPECT_EQ(kept->Release(), 0u);
        EXPECT_EQ(extra->Release(), 0u);
    });
    // Nothing was destroyed over there: both wait for this thread.
    EXPECT_EQ(ky::CKyAccountModule::Instance().GetLockCount(), locks - 1);
    EXPECT_FALSE(engine.destroyed);
    ky::testing::PumpPending();
    EXPECT_TRUE(engine.destroyed);
    EXPECT_EQ(ky::CKyAccountModule::Instance().GetLockCount(), locks - 3);
}

TEST_F(AccountThreads, ObjectsOfAnEndedThreadAreDestroyedByTheirLastRelease) {
    ky::testing::EngineRecord record;
    IKyUser* other = nullptr;
    IEnumConnections* e = nullptr;
    OnOtherThread([&] {
        ASSERT_EQ(ky::CKyUser::CreateInstanceForTesting(nullptr, IID_IKyUser,
                                                        reinterpret_cast<void**>(&other),
                                                        ky::testing::FakeEngine::Factory(record)),
                  S_OK);
        IConnectionPointContainer* cpc = nullptr;
        ASSERT_EQ(other->QueryInterface(IID_IConnectionPointContainer,
                                        reinterpret_cast<void**>(&cpc)),
                  S_OK);
        IConnectionPoint* cp = nullptr;
        ASSERT_EQ(cpc->FindConnectionPoint(IID_IKyUserEvents, &cp), S_OK);
        ASSERT_EQ(cp->EnumConnections(&e), S_OK);
        cp->Release();
        cpc->Release();
    });
    ASSERT_TRUE(other && e);
    EXPECT_EQ(other->Logout(), RPC_E_WRONG_THREAD);  // its thread is gone: still not ours
    const LONG locks = ky::CKyAccountModule::Instance().GetLockCount();
    EXPECT_EQ(e->Release(), 0u);
    EXPECT_EQ(other->Release(), 0u);
    EXPECT_TRUE(record.destroyed);
    EXPECT_EQ(ky::CKyAccountModule::Instance().GetLockCount(), locks - 2);
}

// Eight threads loop over the login calls, the getters and the connection point of one object
// while its owner pumps and logs in and out itself: every foreign call is refused, the owner's
// are served, and nothing races (the tsan preset checks that).
TEST_F(AccountThreads, ManyThreadsHammeringOneObjectWhileTheOwnerPumps) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::atomic<int> served{0};
    std::atomic<int> done{0};
    std::atomic<bool> ownerStarted{false};  // the threads start once the owner is at work
    BSTR name = Bstr("bob");
    BSTR password = Bstr("pw");
    BSTR empty = Bstr("");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            IKyLoginResult* result = objects.Get<IKyLoginResult>("IKyLoginResult");
            while (!ownerStarted.load()) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                BSTR session = nullptr;
                DWORD cookie = 0;
                const HRESULT hrs[] = {
                    user->Login(name, password, empty, 0, 0),
                    user->ResetLogin(),
                    user->KeyLogin(name),
                    user->Logout(),
                    user->Init(1, name, name, name, 2, empty),
                    user->Uninit(),
                    result->GetSessionID(&session),
                    point->Advise(&otherSink, &cookie),
                    point->Unadvise(1),
                };
                for (HRESULT hr : hrs)
                    if (hr != RPC_E_WRONG_THREAD) served.fetch_add(1);
                // References may be taken and dropped anywhere.
                user->AddRef();
                user->Release();
            }
            done.fetch_add(1);
        });
    }
    int ownLogins = 0;
    do {
        EXPECT_EQ(user->ResetLogin(), S_OK);
        EXPECT_EQ(user->Login(name, password, empty, 0, 0), S_OK);
        impl->OnLoginResult(OkLogin());
        EXPECT_EQ(user->Logout(), S_OK);
        ++ownLogins;
        ky::platform::PumpMessages(0);
        ownerStarted = true;
    } while (done.load() < kThreads);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(served.load(), 0);
    EXPECT_GT(ownLogins, 0);
    EXPECT_EQ(otherSink.refs, 1u);
    EXPECT_EQ(impl->GetState(), 0);
}

}  // namespace
