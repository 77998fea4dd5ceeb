// A ready account object for tests: created through the class factory, initialised with a
// temporary configuration folder, a recording sink advised, a recording fake engine in place
// of the protocol engine, and every trace line captured.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "account/KyUser.h"
#include "data/KyDataManager.h"
#include "module/KyBstr.h"
#include "module/KyTrace.h"
#include "support/account_fakes.h"
#include "support/temp_dir.h"

namespace ky::testing {

// The key the fixture saves for "saved-name" before each test.
constexpr const char* kSavedName = "saved-name";
constexpr const char* kSavedKey = "saved-key";
constexpr unsigned long long kSavedUserID = 77;

// SetUp prepares the trace and the folder once per test, while Recreate may run many times within
// it. The strings, the engine record and the trace hook outlast every object made in between.
class AccountFixture : public ::testing::Test {
protected:
    void SetUp() override {
        trace::SetTraceFile("/dev/null");
        trace::SetTraceCaptureForTesting([this](const std::string& line) {
            // The hook runs on whichever thread writes a trace line, so the list needs a lock.
            std::lock_guard<std::mutex> guard(m_traceLock);
            m_trace.push_back(line);
        });
        ::testing::internal::CaptureStdout();  // the enable message
        trace::SetTraceLevel(trace::kLevel);
        ::testing::internal::GetCapturedStdout();

        configDir = m_configFolder.path();
        ASSERT_FALSE(configDir.empty());
        Recreate();
    }

    void TearDown() override {
        // The object goes first, while its strings, its folder and the trace hook still exist.
        ReleaseObject();
        trace::SetTraceLevel(0);
        // The hook captures `this` and must be gone before the fixture is.
        trace::SetTraceCaptureForTesting({});
        trace::SetTraceFile("");
        for (BSTR b : m_bstrs) SysFreeString(b);
        m_bstrs.clear();
        // The error_code form keeps a failed clean-up from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(configDir, ec);
    }

    // A fresh object in place of the current one (its engine a FakeEngine writing to `engine`):
    // Init called, a login key saved for kSavedName, the sink advised, logs cleared.
    void Recreate() {
        // Does nothing on the first call, when `user` is still null.
        ReleaseObject();
        ASSERT_EQ(CKyUser::CreateInstanceForTesting(nullptr, IID_IKyUser,
                                                    reinterpret_cast<void**>(&user),
                                                    FakeEngine::Factory(engine)),
                  S_OK);
        // Points to the same object without a reference of its own, so it is valid only as long as
        // `user` is.
        impl = static_cast<CKyUser*>(user);
        ASSERT_EQ(user->Init(40, Bstr("1.0.0"), Bstr("pkg"), Bstr("sign-secret"), 2,
                             Bstr(configDir.c_str())),
                  S_OK);
        CKyDataManager::GetInstance().SaveUserLoginKey(kSavedName, kSavedKey, kSavedUserID);
        cookie = Advise(&sink);
        // A new object has an empty array, so its first sink gets cookie 1. A failed ASSERT leaves
        // just this function; the calling test goes on.
        ASSERT_EQ(cookie, 1u);
        // Init and the saved key leave traces of their own; tests should see only what they cause
        // themselves.
        ClearLogs();
    }

    // For connections that must succeed; a test of a refusal calls the connection point directly,
    // since any other result counts as a failure here. The object keeps the sink after the
    // connection point is released.
    DWORD Advise(IUnknown* s) {
        IConnectionPoint* cp = Point();
        DWORD c = 0;
        EXPECT_EQ(cp->Advise(s, &c), S_OK);
        cp->Release();
        return c;
    }

    // Passes the result on unchecked, because tests also expect failures such as
    // CONNECT_E_NOCONNECTION.
    HRESULT Unadvise(DWORD c) {
        IConnectionPoint* cp = Point();
        const HRESULT hr = cp->Unadvise(c);
        cp->Release();
        return hr;
    }

    // The connection point, with a reference for the caller.
    IConnectionPoint* Point() {
        IConnectionPointContainer* cpc = nullptr;
        EXPECT_EQ(user->QueryInterface(IID_IConnectionPointContainer,
                                       reinterpret_cast<void**>(&cpc)),
                  S_OK);
        IConnectionPoint* cp = nullptr;
        EXPECT_EQ(cpc->FindConnectionPoint(IID_IKyUserEvents, &cp), S_OK);
        cpc->Release();
        return cp;
    }

    // Returns a borrowed pointer: the caller must not release it, nor use it after the object is
    // gone. It is null when the interface is not supported.
    template <typename I>
    I* As(const IID& iid) {
        I* p = nullptr;
        EXPECT_EQ(user->QueryInterface(iid, reinterpret_cast<void**>(&p)), S_OK);
        if (p) p->Release();  // the fixture's reference keeps the object alive
        return p;
    }

    // Drives a fresh object from state 0 to `state` with the canned answers; logs cleared.
    void ReachState(int state) {
        // The steps build on each other: 3 goes through Login, a good login result and the user
        // info. State 4 takes the first two as well, but then gets an HTTP error in place of the
        // user info.
        if (state >= 1) {
            ASSERT_EQ(user->Login(Bstr("alice"), Bstr("pw"), Bstr(""), 0, 0), S_OK);
        }
        if (state >= 2) impl->OnLoginResult(OkLogin());
        if (state == 3) impl->OnGetUserInfo(OkUserInfo());
        if (state == 4) impl->OnHttpError(500);
        ASSERT_EQ(impl->GetState(), state);
        ClearLogs();
    }

    // Covers the fixture's own sink only; sinks that a test connects itself keep their events.
    void ClearLogs() {
        engine.Clear();
        sink.Clear();
        std::lock_guard<std::mutex> guard(m_traceLock);
        m_trace.clear();
    }

    // Captured lines of the account object's source, as "Class::Method|message".
    std::vector<std::string> UserTrace() {
        // "[.\KyUser - CKyUser::Login - 120] text" becomes "CKyUser::Login|text". Lines from
        // another source or in another form are left out.
        static const std::regex kLine(R"(^\[(.*?) - (.*?) - \d+\] (.*)$)");
        std::vector<std::string> out;
        std::lock_guard<std::mutex> guard(m_traceLock);
        for (const std::string& line : m_trace) {
            std::smatch m;
            if (std::regex_match(line, m, kLine) && m[1] == ".\\KyUser")
                out.push_back(m[2].str() + "|" + m[3].str());
        }
        return out;
    }

    // Unfiltered, one line after the other, for searches that must cover more than the account
    // object's source.
    std::string AllTrace() {
        std::lock_guard<std::mutex> guard(m_traceLock);
        std::string all;
        for (const std::string& line : m_trace) all += line + "\n";
        return all;
    }

    // errorRecord keeps its initial values, which the account object takes as success: ReachState
    // relies on this to get to 2.
    static LoginResult OkLogin() {
        LoginResult r;
        LoginInfoRecord& i = r.loginInfo;
        i.userID = 1001;
        i.userName = "alice";
        i.userNewNo = 9001;
        i.nickName = "Alice A.";
        i.account = 5;
        i.secureKey = "00112233445566778899aabbccddeeff";
        i.secureKeyIndex = 3;
        i.sessionID = "session-1001";
        i.loginKey = "loginkey-1001";
        i.accountName = "alice";
        LoginVipRecord v;
        v.vasid = 2;
        v.isVip = 1;
        v.vipLevel = 3;
        v.expireDate = "2030-01-01";
        v.vasType = 4;
        v.vipGrow = -5;
        v.payId = 6;
        v.payName = "monthly";
        v.isYear = 2;
        // The map is keyed by vasid, so the key has to match the field set above.
        r.vipMap[2] = v;
        return r;
    }

    // The caller picks the code, while the texts stay the same. loginInfo is partly filled even
    // though the login failed.
    static LoginResult FailedLogin(int code) {
        LoginResult r;
        r.errorRecord.errorCode = code;
        r.errorRecord.errorDesc = "bad password";
        r.errorRecord.errorDescUrl = "http://help.example/err";
        r.errorRecord.errorIsRetry = 1;
        r.loginInfo.userID = 1001;
        r.loginInfo.verifyType = "pic";
        return r;
    }

    static UserInfoResult OkUserInfo() {
        UserInfoResult r;
        UserInfoRecord& u = r.userInfo;
        u.nickName = "ignored";
        u.rank = 11;
        u.order = 12;
        u.isSubAccount = 1;
        u.country = "CN";
        // Written as escapes, so the UTF-8 bytes do not depend on the encoding of the source file.
        u.province = "\xe5\xb9\xbf\xe4\xb8\x9c";
        u.city = "city";
        u.birthday = "2000-02-02";
        u.sex = "f";
        u.isSpecialNum = 2;
        u.role = 13;
        u.todayScore = 14;
        u.personalSign = "hi";
        u.mobile = "123";
        VipInfoRecord v;
        // The same vasid as in OkLogin but with other values, such as level 7 against 3, so a test
        // can tell which answer an entry came from.
        v.vasid = 2;
        v.isVip = 2;
        v.vipLevel = 7;
        v.expireDate = "2031-01-01";
        v.vasType = 8;
        v.payId = 9;
        v.payName = "yearly";
        v.vipGrow = 100;
        v.vipDayGrow = 4;
        v.isAutoDeduct = 1;
        v.isRemind = 0;
        v.isYear = 1;
        v.registerTime = "2019-09-09";
        r.vipMap[2] = v;
        return r;
    }

    // A BSTR owned by the fixture until TearDown.
    BSTR Bstr(const char* utf8) {
        BSTR b = BstrFromUtf8(utf8);
        // From here on the fixture owns the string; a caller that freed it would cause a second
        // free in TearDown.
        m_bstrs.push_back(b);
        return b;
    }

    // Handed to the factory of each fake engine, so one record serves all objects of a test.
    EngineRecord engine;
    RecordingUserEvents sink;
    // Holds the fixture's one counted reference; a test that releases it must also set it to null.
    IKyUser* user = nullptr;
    CKyUser* impl = nullptr;
    // 0 means that ReleaseObject has no sink to disconnect.
    DWORD cookie = 0;
    testing::TempDir m_configFolder{"kyaccount-test"};
    std::string configDir;

    // Unadvises the sink and drops the fixture's reference on the object.
    void ReleaseObject() {
        // Lets TearDown run after a test has already dropped the object.
        if (!user) return;
        if (cookie) Unadvise(cookie);
        cookie = 0;
        user->Release();
        user = nullptr;
        impl = nullptr;
    }

private:
    std::mutex m_traceLock;
    std::vector<std::string> m_trace;
    std::vector<BSTR> m_bstrs;
};

}  // namespace ky::testing
