// The read-only interfaces: the login guard, the VIP source by state, the user-information-only
// getters and the value conversions.
#include <gtest/gtest.h>

#include <string>

#include "account_fixture.h"
#include "module/KySettings.h"

namespace {

using ky::testing::AccountFixture;

// A getter's answer as text: "1:<untouched>" for S_FALSE, "0:<value>" for S_OK.
class Getters : public AccountFixture {
protected:
    // C is IKyUserInfo or IKyUserVipInfo: one object serves both.
    template <typename C, typename T>
    std::string Read(HRESULT (C::*getter)(T*)) {
        // The slot starts with a value that the answers expected here never take. A getter that
        // writes despite returning S_FALSE would then show up as a number or text instead of
        // <untouched>.
        T value = Sentinel<T>();
        // An inherited getter named through IKyUserVipInfo still has the type of the interface
        // that declares it, which is why C is deduced. The call compiles for both because the
        // pointer from Vip() converts to the base.
        const HRESULT hr = (Vip()->*getter)(&value);
        return Show(hr, value);
    }
    // For getters that take the entry's id first. The slot is marked and printed as in Read, so an
    // id with no entry reads as "1:<untouched>".
    template <typename T>
    std::string ReadEx(HRESULT (IKyUserVipInfo::*getter)(LONG, T*), LONG vasID) {
        T value = Sentinel<T>();
        const HRESULT hr = (Vip()->*getter)(vasID, &value);
        return Show(hr, value);
    }
    // The login getters belong to a separate interface, so this reader asks for that one instead
    // of going through Vip().
    template <typename T>
    std::string ReadLogin(HRESULT (IKyLoginResult::*getter)(T*)) {
        T value = Sentinel<T>();
        IKyLoginResult* p = As<IKyLoginResult>(IID_IKyLoginResult);
        const HRESULT hr = (p->*getter)(&value);
        return Show(hr, value);
    }

    // The interface is asked for again at each read, so no reader keeps a pointer from before a
    // Recreate().
    IKyUserVipInfo* Vip() { return As<IKyUserVipInfo>(IID_IKyUserVipInfo); }

    // The start value of an out slot, which Show compares against later. For an unsigned type -77
    // wraps to a huge number, for 64 bits 18446744073709551539. A getter that really answered -77
    // would be taken for one that wrote nothing.
    template <typename T>
    static T Sentinel() {
        // A BSTR is a pointer that gets converted and freed later, so its marker must be null and
        // not an invented address.
        if constexpr (std::is_same_v<T, BSTR>)
            return nullptr;
        else
            return static_cast<T>(-77);
    }
    // Turns result and slot into one text, so a single comparison checks both. It also takes
    // ownership of a BSTR, and the caller must not use the value afterwards.
    template <typename T>
    static std::string Show(HRESULT hr, T value) {
        std::string text;
        if constexpr (std::is_same_v<T, BSTR>) {
            // Null and empty differ here: an empty BSTR that was really handed out gives "0:",
            // while a slot left null gives "<untouched>".
            text = value ? ky::Utf8FromBstr(value) : "<untouched>";
            // SysFreeString accepts null, so the refused case needs no branch of its own.
            SysFreeString(value);
        } else {
            text = value == Sentinel<T>() ? "<untouched>" : std::to_string(value);
        }
        return std::to_string(hr) + ":" + text;
    }
};

// In state 0 each getter called here must return S_FALSE and leave the caller's slot alone,
// whichever of the interfaces it is reached through.
TEST_F(Getters, NothingBeforeAnyLogin) {
    EXPECT_EQ(ReadLogin(&IKyLoginResult::GetSessionID), "1:<untouched>");
    // The refusal must be the last line traced, so this check has to follow the GetSessionID call
    // directly, before another getter adds lines.
    EXPECT_EQ(UserTrace().back(), "CKyUser::GetSessionID|not login");
    EXPECT_EQ(ReadLogin(&IKyLoginResult::GetUserID), "1:<untouched>");
    EXPECT_EQ(ReadLogin(&IKyLoginResult::GetUserName), "1:<untouched>");
    EXPECT_EQ(ReadLogin(&IKyLoginResult::GetAccount), "1:<untouched>");
    // A braced list in a range-for needs one common type, so getters are grouped by the type they
    // write. The text getters therefore get their own loop below.
    for (auto g : {&IKyUserInfo::GetRank, &IKyUserInfo::GetOrder, &IKyUserInfo::GetRole,
                   &IKyUserInfo::GetTodayScore})
        EXPECT_EQ(Read(g), "1:<untouched>");
    for (auto g : {&IKyUserInfo::GetCountry, &IKyUserInfo::GetAvatarUrl, &IKyUserInfo::GetMobile})
        EXPECT_EQ(Read(g), "1:<untouched>");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetVipLevel), "1:<untouched>");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetDayGrow), "1:<untouched>");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetRegisterTime), "1:<untouched>");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetIsSubAccount), "1:<untouched>");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetIsVip), "1:<untouched>");
}

// State 2 lies between the login answer and the profile answer. Identity and VIP values already
// come from the login answer, the profile getters succeed with empty values, and getters that need
// the profile's VIP entries still refuse.
TEST_F(Getters, LoginAnswerServesIdentityAndVipUntilTheProfileArrives) {
    ReachState(2);
    EXPECT_EQ(ReadLogin(&IKyLoginResult::GetSessionID), "0:session-1001");
    EXPECT_EQ(ReadLogin(&IKyLoginResult::GetUserID), "0:1001");
    EXPECT_EQ(ReadLogin(&IKyLoginResult::GetUserName), "0:alice");
    EXPECT_EQ(ReadLogin(&IKyLoginResult::GetUserNewNo), "0:9001");
    EXPECT_EQ(ReadLogin(&IKyLoginResult::GetNickName), "0:Alice A.");
    EXPECT_EQ(ReadLogin(&IKyLoginResult::GetAccount), "0:5");
    // The profile getters answer with whatever the profile holds: nothing yet.
    EXPECT_EQ(Read(&IKyUserVipInfo::GetRank), "0:0");
    // Success with an empty text, not a refusal: the login guard has passed, and the profile has
    // no country yet.
    EXPECT_EQ(Read(&IKyUserVipInfo::GetCountry), "0:");
    // The avatar address does not wait for the profile. It is put together from the configured
    // host and the user id, so the expected text takes the host from the settings too.
    EXPECT_EQ(Read(&IKyUserVipInfo::GetAvatarUrl),
              "0:http://" + ky::GetSettings().avatarHost.Authority(false) + "/usrimg/1001/");
    // VIP from the login answer's list.
    EXPECT_EQ(Read(&IKyUserVipInfo::GetIsVip), "0:1");
    // Level 3 and "monthly" mark the login answer's list. The profile's list holds 7 and "yearly"
    // for the same entry, so the next test can tell the two sources apart.
    EXPECT_EQ(Read(&IKyUserVipInfo::GetVipLevel), "0:3");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetExpireDate), "0:2030-01-01");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetVasType), "0:4");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetPayId), "0:6");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetPayName), "0:monthly");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetVipGrow), "0:-5");  // sign-extended
    EXPECT_EQ(Read(&IKyUserVipInfo::GetIsYear), "0:0");    // a stored 2 is not 1
    // The user-information-only getters have nothing to read yet.
    EXPECT_EQ(Read(&IKyUserVipInfo::GetDayGrow), "1:<untouched>");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetIsAutoDeduct), "1:<untouched>");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetIsRemind), "1:<untouched>");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetRegisterTime), "1:<untouched>");
    // An id without an entry.
    EXPECT_EQ(ReadEx(&IKyUserVipInfo::GetIsVipEx, 3), "1:<untouched>");
}

// In state 3 the profile fields are filled and the VIP getters switch to the list that came with
// the profile. Identity still comes from the login answer.
TEST_F(Getters, ProfileAnswerServesProfileAndVip) {
    ReachState(3);
    EXPECT_EQ(Read(&IKyUserVipInfo::GetRank), "0:11");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetOrder), "0:12");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetIsSubAccount), "0:1");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetProvince), "0:\xe5\xb9\xbf\xe4\xb8\x9c");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetCity), "0:city");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetBirthday), "0:2000-02-02");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetSex), "0:f");
    // The flag is true only for a stored 1, so 2 reads as 0, as with GetIsYear in state 2.
    EXPECT_EQ(Read(&IKyUserVipInfo::GetIsSpecialNum), "0:0");  // stored 2
    EXPECT_EQ(Read(&IKyUserVipInfo::GetRole), "0:13");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetTodayScore), "0:14");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetPersonalSign), "0:hi");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetMobile), "0:123");
    // The login answer's nick name stays the one served.
    EXPECT_EQ(ReadLogin(&IKyLoginResult::GetNickName), "0:Alice A.");
    // VIP now from the profile's list.
    EXPECT_EQ(Read(&IKyUserVipInfo::GetIsVip), "0:0");  // stored 2
    // The same getter gave 3 in state 2. Reading 7 proves that the source changed and not just the
    // state number.
    EXPECT_EQ(Read(&IKyUserVipInfo::GetVipLevel), "0:7");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetPayName), "0:yearly");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetVipGrow), "0:100");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetIsYear), "0:1");
    // This getter and the next three refused in state 2. They answer now because the profile
    // brought the entries they read.
    EXPECT_EQ(Read(&IKyUserVipInfo::GetDayGrow), "0:4");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetIsAutoDeduct), "0:1");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetIsRemind), "0:0");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetRegisterTime), "0:2019-09-09");
    // Having a profile does not make every id valid: 99 has no entry, so the slot stays untouched.
    EXPECT_EQ(ReadEx(&IKyUserVipInfo::GetVipLevelEx, 99), "1:<untouched>");
    // The trace shows the path taken. The short getters for day growth, auto deduct and remind log
    // the Ex method's name, so they pass through it, while GetRegisterTime logs its own.
    const auto lines = UserTrace();
    for (const char* method : {"CKyUser::GetDayGrowEx|Enter", "CKyUser::GetIsAutoDeductEx|Enter",
                               "CKyUser::GetIsRemindEx|Enter", "CKyUser::GetRegisterTime|Enter"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), method), lines.end()) << method;
}

// State 4 means logged in without a fresh profile. The test gets there after an earlier profile
// had arrived, to show which values fall back to the login answer and which stay from that
// profile.
TEST_F(Getters, StateFourReadsTheLoginListAndUserInfoOnlyGettersKeepTheirMap) {
    ReachState(3);
    impl->OnHttpError(500);  // ignored in state 3
    ASSERT_EQ(impl->GetState(), 3);
    // Back to 4 through a second login that succeeds without a profile.
    ASSERT_EQ(user->Login(Bstr("alice"), Bstr("pw"), Bstr(""), 0, 0), S_OK);
    ky::LoginResult again = OkLogin();
    // 30 occurs in neither the first login answer (3) nor the profile (7), so reading it below can
    // only mean the second login's list.
    again.vipMap[2].vipLevel = 30;
    impl->OnLoginResult(again);
    // The login answer moved the state from 1 to 2. A network error there gives up on the profile
    // but keeps the session, which leads to 4.
    impl->OnNetError(6);
    ASSERT_EQ(impl->GetState(), 4);
    EXPECT_EQ(Read(&IKyUserVipInfo::GetVipLevel), "0:30");
    // Not cleared by the new login: the earlier profile's entries still answer.
    EXPECT_EQ(Read(&IKyUserVipInfo::GetDayGrow), "0:4");
    // The profile fields survive the second login as well: 11 is the rank from the first profile.
    EXPECT_EQ(Read(&IKyUserVipInfo::GetRank), "0:11");
}

// Logout returns to state 0 at once, so the refusals must not wait for the server's logout answer.
// The getters that read the profile's own entries must refuse too, although those entries outlive
// a new login.
TEST_F(Getters, AfterLogoutEveryVipGetterRefuses) {
    ReachState(3);
    ASSERT_EQ(user->Logout(), S_OK);
    for (auto g : {&IKyUserVipInfo::GetIsVip, &IKyUserVipInfo::GetIsYear,
                   &IKyUserVipInfo::GetIsAutoDeduct, &IKyUserVipInfo::GetIsRemind})
        EXPECT_EQ(Read(g), "1:<untouched>");
    for (auto g : {&IKyUserVipInfo::GetVipLevel, &IKyUserVipInfo::GetVasType,
                   &IKyUserVipInfo::GetPayId, &IKyUserVipInfo::GetDayGrow})
        EXPECT_EQ(Read(g), "1:<untouched>");
    for (auto g : {&IKyUserVipInfo::GetExpireDate, &IKyUserVipInfo::GetPayName,
                   &IKyUserVipInfo::GetRegisterTime})
        EXPECT_EQ(Read(g), "1:<untouched>");
    EXPECT_EQ(Read(&IKyUserVipInfo::GetVipGrow), "1:<untouched>");
}

// An application may call getters from inside an event handler, so the state and the data must be
// updated before the event fires.
TEST_F(Getters, EventSinksSeeTheNewStateFromInside) {
    ReachState(1);
    std::string seen;
    // The handler overwrites seen on each event, so it holds the view from the latest one. It
    // captures the local by reference, so no event may fire after the test body has ended.
    sink.onEvent = [&](const std::string&) {
        seen = std::to_string(impl->GetState()) + " " + Read(&IKyUserVipInfo::GetIsVip) + " " +
               ReadLogin(&IKyLoginResult::GetUserID);
    };
    impl->OnLoginResult(OkLogin());
    // Inside the login event the state is already 2, and the VIP flag comes from the login
    // answer's list.
    EXPECT_EQ(seen, "2 0:1 0:1001");
    impl->OnGetUserInfo(OkUserInfo());
    // The flag turns from 1 to 0 because the source is now the profile's list, where the stored
    // value is 2.
    EXPECT_EQ(seen, "3 0:0 0:1001");
    impl->OnSessionTimeout("s");
    // The session is gone before the timeout event is sent, so a handler that wants the user id
    // must have saved it earlier.
    EXPECT_EQ(seen, "0 1:<untouched> 1:<untouched>");
}

}  // namespace
