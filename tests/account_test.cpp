// The account object beyond the state table: what each login sends, the answers it keeps, the
// getters, secrets in the trace, and the interface map.
#include <gtest/gtest.h>

#include <string>

#include "account_fixture.h"
#include "data/KyDataManager.h"

namespace {

using ky::testing::AccountFixture;

class Account : public AccountFixture {};

// The arguments reach the engine in another order, with the key first. The 9 is not among them; it
// shows up only later, in the user info request.
TEST_F(Account, InitStoresItsArgumentsAndAsksForThePortalCheck) {
    Recreate();
    engine.Clear();
    ASSERT_EQ(user->Init(7, Bstr("2.0"), Bstr("app"), Bstr("key"), 9, Bstr(configDir.c_str())),
              S_OK);
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"Init(key,7,2.0,app," + configDir + ")",
                                                    "CheckPortalInfo()"}));
    // The VAS id given to Init is the one every get-user-info request carries.
    ASSERT_EQ(user->Login(Bstr("alice"), Bstr("pw"), Bstr(""), 0, 0), S_OK);
    // Drops the recorded Login, so that index 0 below is the first request that follows the
    // answer.
    engine.Clear();
    impl->OnLoginResult(OkLogin());
    EXPECT_EQ(engine.calls.at(0), "GetUserInfo(session-1001,1001,9)");
}

TEST_F(Account, InitPutsEveryFileInsideAFolderGivenWithoutSeparator) {
    // Makes sure that the character cut off next is the separator and not part of the folder's
    // name.
    ASSERT_EQ(configDir.back(), '/');
    const std::string bare = configDir.substr(0, configDir.size() - 1);
    Recreate();
    engine.Clear();
    ASSERT_EQ(user->Init(7, Bstr("2.0"), Bstr("app"), Bstr("key"), 9, Bstr(bare.c_str())), S_OK);
    // The separator is back before the folder is handed on. Without it, "/tmp/x" and
    // "accountdata.dat" would join to "/tmp/xaccountdata.dat", a file beside the folder.
    EXPECT_EQ(engine.calls.at(0), "Init(key,7,2.0,app," + configDir + ")");
    EXPECT_EQ(ky::CKyDataManager::GetInstance().GetConfigFilePath(), configDir + "accountdata.dat");
}

TEST_F(Account, EachLoginSendsItsArguments) {
    struct Case {
        const char* name;
        // The lambdas read the user member when they run, not when the table is built, so they
        // reach the object that Recreate makes for their own case.
        std::function<HRESULT()> call;
        const char* sent;
    };
    // The last argument of Login marks the password as MD5. In that mode a name with a saved key
    // is sent as a KeyLogin and the password given is not used; without a saved key the password
    // itself goes out. The empty field after the code is the picture's key, since no picture has
    // arrived.
    const Case cases[] = {
        {"password", [&] { return user->Login(Bstr("bob"), Bstr("pw"), Bstr("c0de"), 1, 0); },
         "Login(bob,pw,c0de,,plain)"},
        {"md5 without saved key",
         [&] { return user->Login(Bstr("bob"), Bstr("md5pw"), Bstr(""), 0, 1); },
         "Login(bob,md5pw,,,md5)"},
        {"md5 with saved key",
         [&] { return user->Login(Bstr(ky::testing::kSavedName), Bstr("md5pw"), Bstr(""), 0, 1); },
         "KeyLogin(saved-key,77,saved-name)"},
        {"session", [&] { return user->SessionLogin(12, Bstr("sess"), 3, 4); },
         "SessionLogin(sess,12,3,4)"},
        {"token", [&] { return user->TokenLogin(Bstr("wx"), Bstr("tid"), Bstr("tok"), Bstr("sg")); },
         "TokenLogin(wx,tid,tok,sg)"},
        {"key by name", [&] { return user->KeyLogin(Bstr(ky::testing::kSavedName)); },
         "KeyLogin(saved-key,77,saved-name)"},
        {"key with id", [&] { return user->KeyLoginEx(13, Bstr("lk")); }, "KeyLogin(lk,13,)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An accepted login leaves state 1, in which the next case would be refused as already
        // logging.
        Recreate();
        EXPECT_EQ(c.call(), S_OK);
        // Comparing the whole list also proves that each login makes exactly one engine call.
        EXPECT_EQ(engine.calls, std::vector<std::string>{c.sent});
        EXPECT_EQ(impl->GetState(), 1);
    }
}

TEST_F(Account, LoginTheEngineRefusedStillWaitsUntilReset) {
    engine.commandResult = 1;
    EXPECT_EQ(user->Login(Bstr("bob"), Bstr("pw"), Bstr(""), 0, 0), S_FALSE);
    // The state moves to 1 although the engine refused the command and the caller got S_FALSE.
    EXPECT_EQ(impl->GetState(), 1);
    engine.commandResult = 0;
    // The engine would accept now, so this S_FALSE has another cause: the object still counts
    // itself as logging in.
    EXPECT_EQ(user->Login(Bstr("bob"), Bstr("pw"), Bstr(""), 0, 0), S_FALSE);
    EXPECT_EQ(engine.Names(), "Login");  // the second one never reached the engine
    // Resetting brings the state back to 0, from which the same login is accepted.
    EXPECT_EQ(user->ResetLogin(), S_OK);
    EXPECT_EQ(user->Login(Bstr("bob"), Bstr("pw"), Bstr(""), 0, 0), S_OK);
}

TEST_F(Account, KeyLoginWithoutSavedKeyIsRefusedQuietly) {
    EXPECT_EQ(user->KeyLogin(Bstr("nobody")), S_FALSE);
    // The missing key is noticed before the state changes, unlike a refusal by the engine, so no
    // reset is needed afterwards.
    EXPECT_EQ(impl->GetState(), 0);
    EXPECT_EQ(engine.Names(), "");
}

// (That the engine then drops the late answer is the engine's and the session tests' part.)
TEST_F(Account, ResetLoginSilencesTheOutstandingLogin) {
    ASSERT_EQ(user->Login(Bstr("bob"), Bstr("pw"), Bstr(""), 0, 0), S_OK);
    engine.Clear();
    EXPECT_EQ(user->ResetLogin(), S_OK);
    EXPECT_EQ(engine.Names(), "CancelLogin,StopMessageChannel");
    impl->OnLoginResult(OkLogin());  // an answer that still arrived changes nothing
    // A login answer counts only in state 1, and the reset has already left it.
    EXPECT_EQ(impl->GetState(), 0);
    EXPECT_EQ(sink.Joined(), "");
}

TEST_F(Account, SuccessfulLoginSavesTheKeyAndFiresAfterTheFollowUps) {
    ReachState(1);
    std::string engineAtEvent;
    // Notes which engine calls had been made at the moment the event fired. A look at the log
    // after OnLoginResult returned could not tell whether the event came first or last.
    sink.onEvent = [&](const std::string&) { engineAtEvent = engine.Names(); };
    impl->OnLoginResult(OkLogin());
    EXPECT_EQ(engineAtEvent, "GetUserInfo,StartMessageChannel");
    EXPECT_EQ(engine.calls.at(1),
              "StartMessageChannel(1001,session-1001,00112233445566778899aabbccddeeff,3)");
    unsigned long long id = 0;
    std::string key;
    // Reads the entry back from the store that a later KeyLogin by name depends on; 0 means that
    // it was found.
    ASSERT_EQ(ky::CKyDataManager::GetInstance().GetUserLoginKey("alice", id, key), 0);
    EXPECT_EQ(id, 1001u);
    EXPECT_EQ(key, "loginkey-1001");
}

TEST_F(Account, FailedLoginPassesTheErrorAndKeepsItsVerifyType) {
    ReachState(1);
    // Code 16 lies just below the range 17 to 25 whose address is extended with a verification
    // code, so the address arrives unchanged.
    impl->OnLoginResult(FailedLogin(16));
    EXPECT_EQ(sink.Joined(), "OnLoginResult(16,bad password,http://help.example/err,1)");
    EXPECT_EQ(impl->GetState(), 0);
    engine.pictureResult = 0;
    // The state is 0 again, but the verify type from the failed answer must outlive the login,
    // because the picture is requested with it.
    EXPECT_EQ(user->GetVerifyCodePicture(), S_OK);
    EXPECT_EQ(engine.calls.back(), "DownloadVerifyPic(pic)");
    const auto lines = UserTrace();
    EXPECT_EQ(lines.back(), "CKyUser::GetVerifyCodePicture|hRet 0, wstrVerifyType pic");
}

TEST_F(Account, VerifyPictureKeyIsSentWithTheNextLogin) {
    // No failed login has supplied a verify type yet, so the request stops before the engine.
    EXPECT_EQ(user->GetVerifyCodePicture(), S_FALSE);
    EXPECT_EQ(UserTrace().back(), "CKyUser::GetVerifyCodePicture|strVerifyType empty");
    // The key that comes with the picture is not shown to the application; it is held and fills
    // the fourth field of the next Login.
    impl->OnVerifyPicResult(true, u"/tmp/pic.png", "vkey");
    EXPECT_EQ(sink.Joined(), "OnVerifyCodePicture(1,/tmp/pic.png)");
    ASSERT_EQ(user->Login(Bstr("bob"), Bstr("pw"), Bstr("abcd"), 0, 0), S_OK);
    EXPECT_EQ(engine.calls.back(), "Login(bob,pw,abcd,vkey,plain)");
}

TEST_F(Account, UserInfoErrorsMoveToStateThreeThenFour) {
    ReachState(2);
    ky::UserInfoResult failed;
    failed.errorRecord.errorCode = 30;
    failed.errorRecord.errorDesc = "later";
    impl->OnGetUserInfo(failed);
    // A failed answer also leads from state 2 to 3; the error reaches the application only through
    // the event.
    EXPECT_EQ(impl->GetState(), 3);
    impl->OnUpdateUserInfo(0);
    EXPECT_EQ(engine.calls.back(), "GetUserInfo(session-1001,1001,2)");
    impl->OnGetUserInfo(OkUserInfo());  // the held code is still 30: nothing is copied
    // In state 3 the code already held decides, not the new one. With 0 held the state stays 3, as
    // in the state table; with 30 held it becomes 4, and the event repeats the old error although
    // this answer was good.
    EXPECT_EQ(impl->GetState(), 4);
    EXPECT_EQ(sink.Joined(), "OnUserInfoResult(30,later,,0);OnUserInfoResult(30,later,,0)");
    // Starts at -1 so that the 0 read below was certainly written by the getter. The getter still
    // answers S_OK in state 4, with a value that the good answer did not fill.
    LONG rank = -1;
    EXPECT_EQ(As<IKyUserInfo>(IID_IKyUserInfo)->GetRank(&rank), S_OK);
    EXPECT_EQ(rank, 0);
}

TEST_F(Account, LogoutClearsAtOnceAndTheAnswerFiresLater) {
    ReachState(3);
    ASSERT_EQ(user->Logout(), S_OK);
    // The engine still receives the session and user ID, so they must be read before the object
    // clears them.
    EXPECT_EQ(engine.calls.front(), "Logout(session-1001,1001)");
    ULONGLONG id = 0;
    // Refused already here, before any logout answer has arrived.
    EXPECT_EQ(As<IKyLoginResult>(IID_IKyLoginResult)->GetUserID(&id), S_FALSE);
    ky::ErrorRecord answer;
    answer.errorCode = 0;
    answer.errorDesc = "bye";
    // The state is 0 by now, the one state in which a logout answer is passed on.
    impl->OnLogoutResult(answer);
    EXPECT_EQ(sink.Joined(), "OnLogoutResult(0,bye,,0)");
}

TEST_F(Account, KickOutEndsTheSessionAndTheGettersRefuse) {
    ReachState(3);
    // The ID does not match the running session, and the session ends all the same.
    impl->OnKickOut("whatever");
    EXPECT_EQ(impl->GetState(), 0);
    EXPECT_EQ(sink.Joined(), "OnKickOut()");
    BSTR session = nullptr;
    EXPECT_EQ(As<IKyLoginResult>(IID_IKyLoginResult)->GetSessionID(&session), S_FALSE);
    EXPECT_EQ(session, nullptr);
    // 7 is neither TRUE nor FALSE, so finding it unchanged shows that a refused getter leaves its
    // out argument alone.
    BOOL vip = 7;
    EXPECT_EQ(As<IKyUserVipInfo>(IID_IKyUserVipInfo)->GetIsVip(&vip), S_FALSE);
    EXPECT_EQ(vip, 7);
}

TEST_F(Account, ChannelMessagesReachTheApplication) {
    LONG seq = 0;
    // Without a session the message is refused and nothing is queued in the engine.
    EXPECT_EQ(user->PostChannelMessage(Bstr("t"), 1, 10, 20, Bstr("d"), 0, &seq), S_FALSE);
    EXPECT_EQ(engine.Names(), "");
    ReachState(3);
    engine.nextSequence = 42;
    // The 1 after the topic text arrives at the engine as "ack" and the 2 near the end as
    // "normal". The sequence number handed back is the engine's own.
    EXPECT_EQ(user->PostChannelMessage(Bstr("chat"), 1, 10, 20, Bstr("{}"), 2, &seq), S_OK);
    EXPECT_EQ(seq, 42);
    EXPECT_EQ(engine.calls.back(), "AddChannelMessage(chat,ack,10,20,{},normal)");

    // The line breaks and the three UTF-8 bytes of one Chinese character must arrive exactly as
    // sent, without reformatting or escaping.
    impl->OnChannelMessage("notice", "{\n   \"a\" : \"\xe4\xb8\xad\"\n}\n");
    impl->OnReservedNotify(5);
    impl->OnUnusedNotify(ky::ErrorRecord{});
    // Three notifications went in and two entries come out: OnUnusedNotify fires no event.
    EXPECT_EQ(sink.Joined(),
              "OnChannelMessage(notice,{\n   \"a\" : \"\xe4\xb8\xad\"\n}\n);OnReserved(5)");
}

TEST_F(Account, FixedAnswers) {
    EXPECT_EQ(user->Uninit(), S_OK);
    EXPECT_EQ(user->Reserved(1, 2, 3, 4, 5, 6), E_NOTIMPL);
    BSTR key = nullptr;
    EXPECT_EQ(user->GetJumpKeyNew(2, &key), S_FALSE);
    EXPECT_EQ(key, nullptr);
}

TEST_F(Account, NullArgumentsNeverCrash) {
    // Null BSTRs are empty texts.
    ASSERT_EQ(user->Login(nullptr, nullptr, nullptr, 0, 0), S_OK);
    EXPECT_EQ(engine.calls.back(), "Login(,,,,plain)");
    // The two answers bring the object to state 3. There the getters have data to give, so
    // E_POINTER can only come from the null argument and not from a missing login.
    impl->OnLoginResult(OkLogin());
    impl->OnGetUserInfo(OkUserInfo());
    IKyUserVipInfo* info = As<IKyUserVipInfo>(IID_IKyUserVipInfo);
    IKyLoginResult* login = As<IKyLoginResult>(IID_IKyLoginResult);
    EXPECT_EQ(login->GetSessionID(nullptr), E_POINTER);
    EXPECT_EQ(login->GetUserID(nullptr), E_POINTER);
    EXPECT_EQ(info->GetAvatarUrl(nullptr), E_POINTER);
    EXPECT_EQ(info->GetIsVipEx(2, nullptr), E_POINTER);
    EXPECT_EQ(info->GetRegisterTimeEx(2, nullptr), E_POINTER);
    EXPECT_EQ(info->GetDayGrow(nullptr), E_POINTER);
    EXPECT_EQ(user->PostChannelMessage(nullptr, 0, 0, 0, nullptr, 0, nullptr), E_POINTER);
    EXPECT_EQ(user->GetJumpKeyNew(0, nullptr), E_POINTER);
    // Unpaired surrogates are replaced, not refused.
    OLECHAR broken[] = {u'a', 0xD800, u'b', 0};
    ASSERT_EQ(user->Login(broken, broken, nullptr, 0, 0), S_OK);
    // The lone surrogate 0xD800 becomes U+FFFD, which is EF BF BD in UTF-8. The literal is split
    // before each "b" because b is a hexadecimal digit and would otherwise be read as part of the
    // \xbd escape.
    EXPECT_EQ(engine.calls.back(), "Login(a\xef\xbf\xbd" "b,a\xef\xbf\xbd" "b,,,plain)");
}

TEST_F(Account, SecretsNeverReachTheTrace) {
    // Every text here must really pass through the object below, or its check proves nothing. The
    // session, login key and secure key come in with OkLogin, the saved key through KeyLogin by
    // name.
    const char* const secrets[] = {"sign-secret",   "pa55word",
                                   "sess-secret",   "tok-secret",
                                   "sig-secret",    "key-secret",
                                   "session-1001",  "loginkey-1001",
                                   "vkey-secret",   "00112233445566778899aabbccddeeff",
                                   ky::testing::kSavedKey};
    ky::trace::SetTraceLevel(5);
    Recreate();
    ASSERT_EQ(user->Init(40, Bstr("1"), Bstr("p"), Bstr("sign-secret"), 2, Bstr(configDir.c_str())),
              S_OK);
    impl->OnVerifyPicResult(true, u"/p", "vkey-secret");
    user->Login(Bstr("bob"), Bstr("pa55word"), Bstr(""), 1, 0);
    // Each login needs this reset after it. Otherwise the next one would be refused as already
    // logging, and its secrets would not reach the code that sends them.
    user->ResetLogin();
    // The same password again in MD5 mode, which takes a different path for names with a saved
    // key.
    user->Login(Bstr("bob"), Bstr("pa55word"), Bstr(""), 1, 1);
    user->ResetLogin();
    user->SessionLogin(1, Bstr("sess-secret"), 0, 0);
    user->ResetLogin();
    user->TokenLogin(Bstr("wx"), Bstr("id"), Bstr("tok-secret"), Bstr("sig-secret"));
    user->ResetLogin();
    user->KeyLoginEx(1, Bstr("key-secret"));
    user->ResetLogin();
    user->KeyLogin(Bstr(ky::testing::kSavedName));
    impl->OnLoginResult(OkLogin());
    impl->OnGetUserInfo(OkUserInfo());
    BSTR s = nullptr;
    // Handing the session ID to the caller must not write it to the trace either. The string
    // belongs to the caller, who frees it.
    As<IKyLoginResult>(IID_IKyLoginResult)->GetSessionID(&s);
    SysFreeString(s);
    user->Logout();
    const std::string trace = AllTrace();
    EXPECT_NE(trace.find("CKyUser::Login"), std::string::npos);  // tracing was on
    for (const char* secret : secrets) EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
}

TEST_F(Account, InterfaceMap) {
    IUnknown* unknown = nullptr;
    ASSERT_EQ(user->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    // COM identifies an object by its IUnknown pointer, so this one is the reference for the
    // comparisons below.
    EXPECT_EQ(unknown, static_cast<IUnknown*>(user));
    IKyUserInfo* info = As<IKyUserInfo>(IID_IKyUserInfo);
    IKyUserVipInfo* vip = As<IKyUserVipInfo>(IID_IKyUserVipInfo);
    // Both interface IDs give the same address. The casts to void* make this a plain comparison of
    // addresses, with no conversion between the two types.
    EXPECT_EQ(static_cast<void*>(info), static_cast<void*>(vip));
    // Every interface leads back to the same identity.
    for (IUnknown* from : {static_cast<IUnknown*>(info),
                           static_cast<IUnknown*>(As<IKyLoginResult>(IID_IKyLoginResult)),
                           static_cast<IUnknown*>(As<IConnectionPointContainer>(
                               IID_IConnectionPointContainer))}) {
        IUnknown* back = nullptr;
        ASSERT_EQ(from->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back)), S_OK);
        EXPECT_EQ(back, unknown);
        // A successful QueryInterface adds a reference, which has to be given back in each round.
        back->Release();
    }
    unknown->Release();
    // Starts non-null, so the null found after the failed query was written by QueryInterface.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(user->QueryInterface(IID_IClassFactory, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    // The events interface is implemented by the application's sink. The object only calls it and
    // does not offer it itself.
    EXPECT_EQ(user->QueryInterface(IID_IKyUserEvents, &p), E_NOINTERFACE);
    EXPECT_EQ(user->QueryInterface(IID_IKyUser, nullptr), E_POINTER);
}

}  // namespace
