// The connection point of IKyUserEvents: cookies, the growable array, enumerators, and the
// rules of a firing pass.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "account_fixture.h"

namespace {

using ky::testing::AccountFixture;
using ky::testing::RecordingUserEvents;

// Any COM object that is not an event sink.
struct NotASink final : IUnknown {
    // Answers for IUnknown alone, so a connection point that asks for the event interface gets
    // E_NOINTERFACE. The pointer is cleared first, as COM requires of a failed query.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (riid != IID_IUnknown) return E_NOINTERFACE;
        *ppv = this;
        return S_OK;
    }
    // The object lives on the test's stack, so the counts are fixed numbers and nothing is ever
    // deleted.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
};

// Starts each test with no sink connected, so that the first Advise of a test yields cookie 1.
class Events : public AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        ASSERT_EQ(Unadvise(cookie), S_OK);  // start from an empty array
        // With 0 the fixture's ReleaseObject skips its own Unadvise; a leftover 1 would disconnect
        // whichever sink the test had put at that position.
        cookie = 0;
    }
    // Each sink starts with one reference, the test's own, so a count of 1 means that the object
    // holds none.
    RecordingUserEvents sinks[9];
};

TEST_F(Events, CookiesArePositionsAndFreedOnesAreReused) {
    for (DWORD i = 0; i < 5; ++i) EXPECT_EQ(Advise(&sinks[i]), i + 1);
    // Frees the second position while 1, 3, 4 and 5 stay taken; the next sink must fill this gap
    // and not get 6.
    EXPECT_EQ(Unadvise(2), S_OK);
    EXPECT_EQ(sinks[1].refs, 1u);  // released
    EXPECT_EQ(Advise(&sinks[5]), 2u);
    for (DWORD i = 6; i < 9; ++i) EXPECT_EQ(Advise(&sinks[i]), i);  // 6, 7, 8: the array grew
    // Cookies start at 1 and the highest one given out is 8, so 0 and 9 lie just outside either
    // end.
    EXPECT_EQ(Unadvise(0), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(Unadvise(9), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(Unadvise(3), S_OK);
    // A cookie is spent after one use: position 3 is empty now, although it still lies inside the
    // array.
    EXPECT_EQ(Unadvise(3), CONNECT_E_NOCONNECTION);
    for (DWORD c : {1u, 2u, 4u, 5u, 6u, 7u, 8u}) EXPECT_EQ(Unadvise(c), S_OK);
    for (auto& s : sinks) EXPECT_EQ(s.refs, 1u);
}

TEST_F(Events, AdviseRefusals) {
    IConnectionPoint* cp = Point();
    NotASink other;
    // Preset to a value that no refusal should leave behind, which makes the reset to 0 visible.
    DWORD c = 99;
    EXPECT_EQ(cp->Advise(&other, &c), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(c, 0u);
    c = 99;
    EXPECT_EQ(cp->Advise(nullptr, &c), E_POINTER);
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(cp->Advise(&sinks[0], nullptr), E_POINTER);
    // The count would be 2 if the sink had been stored before the missing cookie pointer was
    // noticed.
    EXPECT_EQ(sinks[0].refs, 1u);
    EXPECT_EQ(Advise(&sinks[0]), 1u);  // nothing was stored by the refusals
    cp->Release();
}

TEST_F(Events, ConnectionPointAnswers) {
    IConnectionPointContainer* cpc = As<IConnectionPointContainer>(IID_IConnectionPointContainer);
    // A non-null start value shows that a failed search clears the pointer; it is never
    // dereferenced.
    IConnectionPoint* cp = reinterpret_cast<IConnectionPoint*>(1);
    // IID_IKyUser is an interface the object implements, not one it fires events through, so it
    // has no connection point.
    EXPECT_EQ(cpc->FindConnectionPoint(IID_IKyUser, &cp), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(cp, nullptr);
    EXPECT_EQ(cpc->FindConnectionPoint(IID_IKyUserEvents, nullptr), E_POINTER);
    cp = Point();
    IID iid{};
    EXPECT_EQ(cp->GetConnectionInterface(&iid), S_OK);
    EXPECT_TRUE(iid == IID_IKyUserEvents);
    IConnectionPointContainer* back = nullptr;
    EXPECT_EQ(cp->GetConnectionPointContainer(&back), S_OK);
    EXPECT_EQ(back, cpc);
    // `back` carries its own reference, whereas `cpc` came from As, which has already given its
    // reference up and must not be released here.
    back->Release();
    void* p = nullptr;
    EXPECT_EQ(cp->QueryInterface(IID_IConnectionPoint, &p), S_OK);
    EXPECT_EQ(p, cp);
    // Drops the reference added by QueryInterface; the one from Point() lasts until the end of the
    // test.
    cp->Release();
    EXPECT_EQ(cp->QueryInterface(IID_IKyUser, &p), E_NOINTERFACE);

    IEnumConnectionPoints* points = nullptr;
    EXPECT_EQ(cpc->EnumConnectionPoints(nullptr), E_POINTER);
    ASSERT_EQ(cpc->EnumConnectionPoints(&points), S_OK);
    IConnectionPoint* got[2] = {};
    ULONG fetched = 0;
    // Asking for two when there is a single connection point gives S_FALSE together with the one
    // that exists.
    EXPECT_EQ(points->Next(2, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(got[0], cp);
    got[0]->Release();
    EXPECT_EQ(points->Reset(), S_OK);
    // After Reset one item lies ahead, so skipping two runs past the end.
    EXPECT_EQ(points->Skip(2), S_FALSE);
    points->Release();
    cp->Release();
}

TEST_F(Events, EnumConnectionsListsOccupiedPositions) {
    Advise(&sinks[0]);
    Advise(&sinks[1]);
    Advise(&sinks[2]);
    // Leaves a hole in the middle: the enumeration must pass over it, yet still report cookie 3
    // for the last sink instead of renumbering it.
    Unadvise(2);
    IConnectionPoint* cp = Point();
    IEnumConnections* e = nullptr;
    ASSERT_EQ(cp->EnumConnections(&e), S_OK);
    IEnumConnections* clone = nullptr;
    ASSERT_EQ(e->Clone(&clone), S_OK);
    e->Release();  // the clone holds its own copy
    CONNECTDATA cd[3] = {};
    ULONG n = 0;
    EXPECT_EQ(clone->Next(3, cd, &n), S_FALSE);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(cd[0].pUnk, static_cast<IUnknown*>(&sinks[0]));
    EXPECT_EQ(cd[0].dwCookie, 1u);
    EXPECT_EQ(cd[1].pUnk, static_cast<IUnknown*>(&sinks[2]));
    EXPECT_EQ(cd[1].dwCookie, 3u);
    // The fourth reference is the test's own, which the sink starts with.
    EXPECT_EQ(sinks[0].refs, 4u);  // the array, the clone, the caller
    // Next adds a reference to each pUnk it hands out, and the caller has to give it back.
    cd[0].pUnk->Release();
    cd[1].pUnk->Release();
    clone->Release();
    // What remains is the test's own reference and that of the array.
    EXPECT_EQ(sinks[0].refs, 2u);
    cp->Release();
}

TEST_F(Events, SinkUnadvisingItselfIsReleasedAfterItsCallAndTheOthersStillHear) {
    for (int i = 0; i < 3; ++i) Advise(&sinks[i]);
    ULONG refsDuringCall = 0;
    // Runs inside the pass, right after the sink's own entry in the array has been emptied. The
    // count of 2 is then the test's reference plus one kept by the pass, without which a sink
    // could vanish in the middle of its own call.
    sinks[0].onEvent = [&](const std::string&) {
        EXPECT_EQ(Unadvise(1), S_OK);
        refsDuringCall = sinks[0].refs;
    };
    ReachState(1);
    impl->OnLoginResult(OkLogin());
    EXPECT_EQ(refsDuringCall, 2u);  // the pass still holds it
    EXPECT_EQ(sinks[0].refs, 1u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sinks[i].events.size(), 1u) << i;
}

// sinks[0] comes first and removes cookie 2, which is sinks[1], before its turn. The removal
// counts at once, while the sink behind it is still reached.
TEST_F(Events, SinkUnadvisedDuringThePassIsNotCalled) {
    for (int i = 0; i < 3; ++i) Advise(&sinks[i]);
    sinks[0].onEvent = [&](const std::string&) { Unadvise(2); };
    impl->OnReservedNotify(1);
    EXPECT_EQ(sinks[0].events.size(), 1u);
    EXPECT_EQ(sinks[1].events.size(), 0u);
    EXPECT_EQ(sinks[2].events.size(), 1u);
}

TEST_F(Events, SinksAdvisedDuringThePassWaitForTheNextOneBeyondTheCapacity) {
    for (int i = 0; i < 4; ++i) Advise(&sinks[i]);  // full: capacity 4
    sinks[0].onEvent = [&](const std::string&) {
        // The event is recorded before onEvent runs, so the size is 1 during the first
        // notification only; without this test the second one would connect sinks[4] again.
        if (sinks[0].events.size() == 1) {
            EXPECT_EQ(Advise(&sinks[4]), 5u);  // beyond the capacity read at the start
        }
    };
    impl->OnReservedNotify(1);
    EXPECT_EQ(sinks[4].events.size(), 0u);
    impl->OnReservedNotify(2);
    EXPECT_EQ(sinks[4].events.size(), 1u);
}

// The state must not depend on anyone listening: with an empty array the login result still leads
// from 1 to 2 and the user info from 2 to 3.
TEST_F(Events, NoSinkStillMovesTheState) {
    ReachState(1);
    impl->OnLoginResult(OkLogin());
    EXPECT_EQ(impl->GetState(), 2);
    impl->OnGetUserInfo(OkUserInfo());
    EXPECT_EQ(impl->GetState(), 3);
}

TEST_F(Events, SinkMayReleaseTheObjectFromInsideAnEvent) {
    auto* heapSink = new RecordingUserEvents();
    heapSink->deleteAtZero = true;
    Advise(heapSink);
    heapSink->Release();  // the array holds the only reference now
    heapSink->onEvent = [&](const std::string&) {
        // The application drops its last reference while the event runs.
        IKyUser* last = user;
        // Cleared before the release, so that TearDown finds no object and does not release it a
        // second time.
        user = nullptr;
        impl = nullptr;
        last->Release();
    };
    // The callback sets `impl` to null during the call, hence the separate pointer.
    ky::CKyUser* object = impl;
    object->OnKickOut("s");
    EXPECT_EQ(user, nullptr);  // destroyed once the callback returned; ASan checks the rest
}

// The exception has to be caught for each sink on its own: one catch around the whole pass would
// keep sinks[1] from hearing the event.
TEST_F(Events, ThrowingSinkDoesNotStopThePass) {
    Advise(&sinks[0]);
    Advise(&sinks[1]);
    sinks[0].onEvent = [](const std::string&) { throw std::runtime_error("sink bug"); };
    EXPECT_NO_THROW(impl->OnChannelFallLine());
    EXPECT_EQ(sinks[1].Joined(), "OnChannelOffline()");
}

}  // namespace

#include "c_sink.h"

namespace {

// Every event through a sink written in C: slots, argument order and BSTR contents as a C
// function table receives them.
TEST_F(Events, SinkWrittenInCReceivesEveryEvent) {
    IUnknown* c = CreateCSink();
    ASSERT_NE(c, nullptr);
    const CSinkRecord* r = CSinkRecordOf(c);
    EXPECT_EQ(Advise(c), 1u);
    // One reference belongs to this test as the creator, the other to the array.
    EXPECT_EQ(r->refs, 2);

    // `fire` triggers one event; the other members are what the C record must hold afterwards.
    // Text that the sink is not given, such as the session "s" of OnKickOut, is expected as empty.
    struct Case {
        std::function<void()> fire;
        const char* method;
        LONG code;
        BOOL flag;
        const char* text1;
        const char* text2;
    };
    ky::LoginResult failed = FailedLogin(16);  // a code whose address is passed unchanged
    ky::UserInfoResult info;
    info.errorRecord = {3, "info", "http://i", 0};
    const Case cases[] = {
        {[&] { impl->OnHttpError(404); }, "OnRequestError", 404, 0, "", ""},
        {[&] { impl->OnLoginResult(failed); }, "OnLoginResult", 16, 1, "bad password",
         "http://help.example/err"},
        {[&] { impl->OnGetUserInfo(info); }, "OnUserInfoResult", 3, 0, "info", "http://i"},
        {[&] { impl->OnLogoutResult({4, "out", "", 1}); }, "OnLogoutResult", 4, 1, "out", ""},
        {[&] { impl->OnVerifyPicResult(false, u"", "k"); }, "OnVerifyCodePicture", 0, 0, "", ""},
        {[&] { impl->OnVerifyPicResult(true, u"/tmp/p.png", "k"); }, "OnVerifyCodePicture", 1,
         0, "/tmp/p.png", ""},
        {[&] { impl->OnKickOut("s"); }, "OnKickOut", 0, 0, "", ""},
        {[&] { impl->OnChannelFallLine(); }, "OnChannelOffline", 0, 0, "", ""},
        {[&] { impl->OnSessionTimeout("s"); }, "OnSessionTimeout", 0, 0, "", ""},
        {[&] { impl->OnChannelMessage("type", "text"); }, "OnChannelMessage", 0, 0, "type",
         "text"},
        {[&] { impl->OnReservedNotify(-9); }, "OnReserved", -9, 0, "", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.method);
        // Put the object where the event is accepted.
        if (std::string(k.method) == "OnLoginResult" || std::string(k.method) == "OnRequestError")
            ReachState(1);
        if (std::string(k.method) == "OnUserInfoResult") ReachState(2);
        // Taken after ReachState, so that only the call made by `fire` is counted.
        const int before = r->calls;
        k.fire();
        EXPECT_EQ(r->calls, before + 1);
        EXPECT_STREQ(r->last, k.method);
        EXPECT_EQ(r->code, k.code);
        EXPECT_EQ(r->flag, k.flag);
        EXPECT_STREQ(r->text1, k.text1);
        EXPECT_STREQ(r->text2, k.text2);
        // A fresh object for the next event, with only the C sink connected.
        Recreate();
        // Recreate connects the fixture's recording sink, which has to go before the C sink takes
        // its place. Storing the new cookie lets the next Recreate disconnect the C sink through
        // ReleaseObject.
        ASSERT_EQ(Unadvise(cookie), S_OK);
        cookie = Advise(c);
    }
    EXPECT_EQ(r->refs, 2);  // held by the current object only: none leaked
    ASSERT_EQ(Unadvise(cookie), S_OK);
    cookie = 0;
    EXPECT_EQ(r->refs, 1);
    FreeCSink(c);
}

}  // namespace
