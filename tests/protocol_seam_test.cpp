// The engine's operations as the account object sees them: what reaches the test hook, the
// pending ids, and the routing of outcomes to the account object.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/KyUserProtocol.h"

namespace {

using ky::CKyUserProtocol;

struct RecordingEvents : ky::CKyUserProtocolEvent {
    std::vector<std::string> calls;
    void OnHttpError(int n) override { calls.push_back("http " + std::to_string(n)); }
    void OnNetError(int n) override { calls.push_back("net " + std::to_string(n)); }
    void OnLoginResult(const ky::LoginResult& r) override {
        calls.push_back("login " + std::to_string(r.errorRecord.errorCode));
    }
    void OnLogoutResult(const ky::ErrorRecord& r) override {
        calls.push_back("logout " + std::to_string(r.errorCode));
    }
    void OnGetUserInfo(const ky::UserInfoResult& r) override {
        calls.push_back("info " + std::to_string(r.errorRecord.errorCode));
    }
    void OnUnusedNotify(const ky::ErrorRecord&) override {}
    void OnVerifyPicResult(bool, const std::u16string&, const std::string&) override {}
    void OnChannelFallLine() override {}
    void OnKickOut(const std::string&) override {}
    void OnSessionTimeout(const std::string&) override {}
    void OnUpdateUserInfo(std::uint64_t) override {}
    void OnChannelMessage(const std::string&, const std::string&) override {}
    void OnReservedNotify(int) override {}
};

struct AnsweringHook : ky::CKyUserProtocolTestHook {
    int answer = 0;
    std::vector<std::string> seen;
    int Login(CKyUserProtocol&, const std::string& name, const std::string& password,
              const std::string& code, const std::string& key, bool md5) override {
        seen.push_back("Login " + name + " " + password + " " + code + " " + key +
                       (md5 ? " md5" : ""));
        return answer;
    }
    int Logout(CKyUserProtocol&, const std::string& session, std::uint64_t id) override {
        seen.push_back("Logout " + session + " " + std::to_string(id));
        return answer;
    }
    int GetUserInfo(CKyUserProtocol&, const std::string& session, std::uint64_t id,
                    std::uint32_t vas) override {
        seen.push_back("GetUserInfo " + session + " " + std::to_string(id) + " " +
                       std::to_string(vas));
        return answer;
    }
};

class ProtocolSeam : public ::testing::Test {
protected:
    void TearDown() override { ky::SetProtocolTestHookForTesting(nullptr); }
    RecordingEvents events;
    AnsweringHook hook;
};

TEST_F(ProtocolSeam, RecordsStartWithTheirDefaults) {
    ky::CommonRequestParams fresh;
    EXPECT_EQ(fresh.protocolVersion, 0);
    EXPECT_EQ(fresh.sdkVersion, 0);
    ky::SetProtocolTestHookForTesting(&hook);  // Init without it starts the real services
    CKyUserProtocol engine(&events);
    EXPECT_EQ(engine.GetCommonParams().protocolVersion, 200);
    EXPECT_EQ(engine.GetCommonParams().sdkVersion, 109);
    engine.Init("sign", 40, "1.2", "pkg", "/cfg/");
    EXPECT_EQ(engine.GetCommonParams().businessType, 40);
    EXPECT_EQ(engine.GetCommonParams().clientVersion, "1.2");
    EXPECT_EQ(engine.GetCommonParams().appName, "pkg");
    EXPECT_EQ(engine.GetCommonParams().platformVersion, 0);
}

TEST_F(ProtocolSeam, WithoutHookNoRequestStarts) {
    CKyUserProtocol engine(&events);
    EXPECT_EQ(engine.Login("u", "p", "", "", false), 1);
    EXPECT_EQ(engine.GetUserInfo("s", 1, 2), 1);
    EXPECT_EQ(engine.DownloadVerifyPic("pic"), 1);
    EXPECT_EQ(engine.GetLoginCmdID(), 0);
    EXPECT_EQ(engine.GetUserInfoCmdID(), 0);
}

TEST_F(ProtocolSeam, HookReceivesArgumentsAndAcceptedCommandsBecomePending) {
    ky::SetProtocolTestHookForTesting(&hook);
    CKyUserProtocol engine(&events);
    ASSERT_EQ(engine.Login("user", "pw", "code", "vkey", true), 0);
    EXPECT_EQ(hook.seen.back(), "Login user pw code vkey md5");
    const int first = engine.GetLoginCmdID();
    EXPECT_GT(first, 0);

    // A refused command leaves the earlier pending id in place.
    hook.answer = 1;
    EXPECT_EQ(engine.Login("user", "pw", "", "", false), 1);
    EXPECT_EQ(engine.GetLoginCmdID(), first);

    hook.answer = 0;
    ASSERT_EQ(engine.Login("user", "pw", "", "", false), 0);
    EXPECT_GT(engine.GetLoginCmdID(), first);
}

TEST_F(ProtocolSeam, OnlyThePendingCommandOfEachKindReports) {
    ky::SetProtocolTestHookForTesting(&hook);
    CKyUserProtocol engine(&events);
    ASSERT_EQ(engine.Login("a", "b", "", "", false), 0);
    const int older = engine.GetLoginCmdID();
    ASSERT_EQ(engine.Login("a", "b", "", "", false), 0);
    const int newer = engine.GetLoginCmdID();
    ASSERT_EQ(engine.GetUserInfo("s", 7, 2), 0);
    const int info = engine.GetUserInfoCmdID();
    ASSERT_EQ(engine.Logout("s", 7), 0);
    const int logout = engine.GetLogoutCmdID();

    ky::LoginResult login;
    login.errorRecord.errorCode = 5;
    engine.NotifyLoginResult(older, login);  // silenced by the newer login
    engine.NotifyLoginResult(newer, login);
    engine.NotifyLoginResult(info, login);   // wrong kind
    ky::UserInfoResult userInfo;
    engine.NotifyGetUserInfo(newer, userInfo);
    engine.NotifyGetUserInfo(info, userInfo);
    engine.NotifyLogoutResult(logout, ky::ErrorRecord{});
    engine.NotifyCmdHttpError(older, 500);
    engine.NotifyCmdHttpError(info, 502);
    engine.NotifyCmdNetError(logout, 7);
    engine.NotifyCmdNetError(0, 7);

    engine.SetLoginCmdID(0);  // what ResetLogin does: the outstanding login reports nothing
    engine.NotifyLoginResult(newer, login);
    engine.NotifyCmdHttpError(newer, 500);

    EXPECT_EQ(events.calls, (std::vector<std::string>{"login 5", "info 0", "logout 0", "http 502",
                                                      "net 7"}));
}

TEST_F(ProtocolSeam, NullEventSinkIsNeverCalled) {
    ky::SetProtocolTestHookForTesting(&hook);
    CKyUserProtocol engine(nullptr);
    ASSERT_EQ(engine.Login("a", "b", "", "", false), 0);
    engine.NotifyLoginResult(engine.GetLoginCmdID(), ky::LoginResult{});
    engine.NotifyCmdNetError(engine.GetLoginCmdID(), 1);
}

}  // namespace
