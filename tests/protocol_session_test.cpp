// Whole sessions through the public ABI against the sandbox's account service on loopback, with
// real TLS: the login, the user information, key, session and token logins, logout, what the
// server receives byte for byte, and what the trace never carries.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "SandboxService.h"
#include "kyaccount/KyAccount.h"
#include "module/KyBstr.h"
#include "module/KyTrace.h"
#include "protocol_rig.h"
#include "support/abi_user.h"

namespace ky::protocol_test {
namespace {

using testkit::Answer;
using testkit::CapturedRequest;
using testkit::LoopbackServer;
using testkit::PumpUntil;

// Records every event; `onLogin` runs inside OnLoginResult.
class Sink final : public IKyUserEvents {
public:
    // Hands out this same object without counting a reference. An interface it does not know gets
    // a null pointer along with E_NOINTERFACE, so the caller is not left with a stale one.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IKyUserEvents) {
            *ppv = static_cast<IKyUserEvents*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are fixed numbers and nothing is deleted at zero: the sink is a member of the
    // fixture, which decides how long it lives. The object it is registered with must therefore be
    // closed before the fixture goes.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    // The code becomes part of the recorded text, so a failed request with status 500 is found in
    // `events` as "request 500".
    HRESULT OnRequestError(LONG code) override { return Add("request " + std::to_string(code)); }
    HRESULT OnLoginResult(LONG code, BSTR, BSTR url, BOOL) override {
        // Kept as a string of its own, so a test can read it after the event has returned.
        lastUrl = Utf8FromBstr(url);
        // Recorded as it arrives: `onLogin` may pump, and events it delivers come after this.
        Add("login " + std::to_string(code));
        if (onLogin) onLogin();
        return S_OK;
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

    // In order of arrival. Tests compare the whole list, so an event too many fails them just as a
    // missing one does.
    std::vector<std::string> events;
    std::string lastUrl;
    // Empty unless a test sets it; a test whose function refers to its own locals has to clear it
    // before they go.
    std::function<void()> onLogin;

private:
    HRESULT Add(std::string e) {
        events.push_back(std::move(e));
        return S_OK;
    }
};

// Owns a BSTR for the length of one call: as a temporary argument it lives until the full
// expression ends, then frees the string. It must not be copied, since both copies would free the
// same string.
struct Bstr {
    explicit Bstr(const std::string& s) : b(BstrFromUtf8(s)) {}
    ~Bstr() { SysFreeString(b); }
    operator BSTR() const { return b; }
    BSTR b;
};

// Converts and frees a string that a getter returned, which is the caller's to free. Passing each
// result through here lets one BSTR variable serve many getters without a leak.
std::string Take(BSTR b) {
    std::string s = Utf8FromBstr(b);
    SysFreeString(b);
    return s;
}

class Session : public ::testing::Test {
protected:
    // The sandbox answers every path the sessions use; a test can put queued answers in front of
    // it for a single path. LoginRig::Start wants an engine in hand, which the ABI does not give,
    // so the settings and the login list are prepared here, ahead of Open.
    void SetUp() override {
        for (const char* path : {"/login", "/loginkey", "/sessionlogin", "/unionlogin",
                                 "/getuserinfo", "/logout"})
            server.SetHandler(path, [this](const CapturedRequest& r) {
                const sandbox::Reply reply = service.Handle(r.path, r.body);
                return Answer::Json(reply.body, reply.status);
            });
        rig.Prepare({LoginRig::Pinned("a", server.Port())});
    }
    void TearDown() override { Close(); }

    // `user` is borrowed from `abi` and is not released here. A function that returns a value
    // cannot use ASSERT_TRUE, hence the EXPECT.
    IKyUser* Open() {
        abi.emplace(&sink, rig.Dir(), kSignKey);
        EXPECT_TRUE(abi->ok());
        user = abi->get();
        return user;
    }
    // May run twice, as when a test closes and TearDown follows: resetting an empty optional does
    // nothing. `user` is cleared because it pointed into the object just destroyed.
    void Close() {
        abi.reset();
        user = nullptr;
    }
    // Searches everything recorded since the list was last cleared, so an event that already came
    // satisfies it at once. To wait for a repeat, clear the list first or wait for its size
    // instead.
    bool WaitFor(const std::string& event) {
        return PumpUntil([&] {
            return std::find(sink.events.begin(), sink.events.end(), event) != sink.events.end();
        });
    }
    std::vector<CapturedRequest> RequestsTo(const std::string& path) const {
        std::vector<CapturedRequest> out;
        for (const CapturedRequest& r : server.Requests())
            if (r.path == path) out.push_back(r);
        return out;
    }

    static constexpr const char* kSignKey = "Sign-Key-Secret-42";
    static constexpr const char* kPassword = "demo-password";
    // The order of these members matters at destruction, which runs from the last to the first:
    // the ABI object goes before the sink it reports to, and the server before the service its
    // handlers call.
    LoginRig rig;
    sandbox::SandboxService service;
    LoopbackServer server;
    Sink sink;
    std::optional<testing::AbiUser> abi;
    IKyUser* user = nullptr;
};

// A member that is absent reads as an empty string, because JsonCpp turns a null value into empty
// text. Callers rely on this to tell requests that carry a member from those that do not.
std::string Member(const std::string& body, const char* name) {
    Json::Value root;
    ParseJsonAnswer(body, root);
    return root[name].asString();
}

// The expected body: the envelope and the command's members, with the members that vary taken
// from the request itself.
std::string Expected(const std::string& body, const std::vector<std::pair<std::string, std::string>>& own) {
    // The map sorts the members by name, which is the order they have in the request, so callers
    // may list their own in any order. Values are inserted without JSON escaping and must not
    // contain characters that need it.
    std::map<std::string, std::string> members = {
        {"appName", "PC-com.example.app"}, {"businessType", "7"}, {"clientVersion", "3.1.4"},
        {"isCompressed", "0"}, {"platformVersion", "0"}, {"protocolVersion", "200"},
        {"sdkVersion", "109"}};
    for (const char* varying : {"devicesign", "flowID", "peerID", "sequenceNo"})
        members[varying] = Member(body, varying);
    // Added last, so a command's own value replaces a common one of the same name.
    for (const auto& [k, v] : own) members[k] = v;
    // Rebuilds the indented layout exactly: three spaces, then for example "userID" : "10001",
    // with a comma after each member but the last. Any change in spacing, order or quoting fails
    // the comparison.
    std::string out = "{\n";
    std::size_t i = 0;
    for (const auto& [k, v] : members)
        out += "   \"" + k + "\" : \"" + v + "\"" + (++i < members.size() ? ",\n" : "\n");
    return out + "}\n";
}

// One object logs in by password and has its getters checked; a second, on the same data folder,
// logs in by saved key, by session and by token, then logs out. What the server got and what was
// traced is examined after both are closed.
TEST_F(Session, FullSessionThroughTheAbi) {
    std::vector<std::string> trace;
    std::mutex traceLock;
    // Tracing is set up before Open so that the lines written during initialisation are captured
    // too. The lock is there because lines may come from the library's own threads.
    trace::SetTraceLevel(5);
    trace::SetTraceFile("/dev/null");
    trace::SetTraceCaptureForTesting([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(traceLock);
        trace.push_back(line);
    });

    Open();
    // The user information is asked for before the application hears of the login: while the
    // event runs, the request goes out with no further call (a nested pump only carries it).
    bool infoRequestedFirst = false;
    // On entry the server must have seen the login request and nothing else. If the library asked
    // for the user information only after this handler returned, the nested pump would run out its
    // 5 seconds and the flag would stay false.
    sink.onLogin = [&] {
        infoRequestedFirst = server.RequestCount() == 1 &&
                             testkit::PumpUntil([&] { return server.RequestCount() >= 2; }, 5000);
    };
    ASSERT_EQ(user->Login(Bstr("demo"), Bstr(kPassword), Bstr(""), 1, 0), S_OK);
    ASSERT_TRUE(WaitFor("info 0"));
    // The function refers to a local and expects exactly one earlier request, so it must not run
    // for the later logins.
    sink.onLogin = nullptr;
    EXPECT_TRUE(infoRequestedFirst);
    EXPECT_EQ(sink.events, (std::vector<std::string>{"login 0", "info 0"}));

    IKyLoginResult* login = nullptr;
    IKyUserVipInfo* info = nullptr;
    // Both interfaces come from the one user object. Each successful query takes a reference,
    // which is given back below before the object is closed.
    ASSERT_EQ(user->QueryInterface(IID_IKyLoginResult, reinterpret_cast<void**>(&login)), S_OK);
    ASSERT_EQ(user->QueryInterface(IID_IKyUserVipInfo, reinterpret_cast<void**>(&info)), S_OK);
    ULONGLONG id = 0;
    LONG n = 0;
    LONGLONG grow = 0;
    BOOL flag = 0;
    BSTR b = nullptr;
    EXPECT_EQ(login->GetUserID(&id), S_OK);
    EXPECT_EQ(id, 10001u);
    ASSERT_EQ(login->GetNickName(&b), S_OK);
    EXPECT_EQ(Take(b), "Demo User");
    ASSERT_EQ(login->GetSessionID(&b), S_OK);
    // Kept for the session login further down and for comparing the request bodies.
    const std::string session = Take(b);
    ULONGLONG newNo = 0;
    EXPECT_EQ(login->GetUserNewNo(&newNo), S_OK);
    EXPECT_EQ(newNo, 880001u);
    ASSERT_EQ(login->GetUserName(&b), S_OK);
    EXPECT_EQ(Take(b), "demo");
    EXPECT_EQ(login->GetAccount(&n), S_OK);
    EXPECT_EQ(n, 1);
    // Every getter against the sandbox's demo account.
    using Text = HRESULT (IKyUserInfo::*)(BSTR*);
    using Number = HRESULT (IKyUserInfo::*)(LONG*);
    using Flag = HRESULT (IKyUserInfo::*)(BOOL*);
    // The getters are members of IKyUserInfo and are called through the VIP interface, so this
    // also checks that the inherited part works.
    const std::pair<Text, const char*> texts[] = {
        {&IKyUserInfo::GetCountry, "Utopia"}, {&IKyUserInfo::GetProvince, "Harbour"},
        {&IKyUserInfo::GetCity, "Lighthouse Bay"}, {&IKyUserInfo::GetBirthday, "1990-04-01"},
        {&IKyUserInfo::GetSex, "f"}, {&IKyUserInfo::GetPersonalSign, "Hello from the sandbox"},
        {&IKyUserInfo::GetMobile, "+00 000 0001"}};
    for (const auto& [get, want] : texts) {
        ASSERT_EQ((info->*get)(&b), S_OK) << want;
        EXPECT_EQ(Take(b), want);
    }
    const std::pair<Number, LONG> numbers[] = {{&IKyUserInfo::GetRank, 12},
                                               {&IKyUserInfo::GetOrder, 3},
                                               {&IKyUserInfo::GetRole, 2},
                                               {&IKyUserInfo::GetTodayScore, 40}};
    for (const auto& [get, want] : numbers) {
        EXPECT_EQ((info->*get)(&n), S_OK);
        EXPECT_EQ(n, want);
    }
    for (Flag get : {&IKyUserInfo::GetIsSubAccount, &IKyUserInfo::GetIsSpecialNum}) {
        // A value no BOOL getter should give: one that returned S_OK without writing its result
        // would leave 7 here and fail.
        flag = 7;
        EXPECT_EQ((info->*get)(&flag), S_OK);
        EXPECT_EQ(flag, 0);
    }
    ASSERT_EQ(info->GetAvatarUrl(&b), S_OK);
    // Only the part of the path that names the user is checked; the rest of the address is left
    // open.
    EXPECT_NE(Take(b).find("/usrimg/10001/"), std::string::npos);
    // The two rows have opposite flags and different numbers, so a getter that reads the wrong
    // entry or the wrong field shows up. VAS 9 has a growth of -5, which checks that the sign
    // survives.
    struct Vip {
        LONG vas, isVip, level, type, payId, dayGrow, autoDeduct, remind, year;
        LONGLONG grow;
        const char *expire, *payName, *registered;
    } vips[] = {{2, 1, 5, 1, 7, 15, 1, 0, 1, 1250, "2030-12-31", "Annual pass", "2021-06-01"},
                {9, 0, 1, 2, 3, 0, 0, 1, 0, -5, "2024-01-31", "Monthly", "2023-12-31"}};
    for (const Vip& v : vips) {
        SCOPED_TRACE(v.vas);
        EXPECT_EQ(info->GetIsVipEx(v.vas, &flag), S_OK);
        EXPECT_EQ(flag, v.isVip);
        EXPECT_EQ(info->GetVipLevelEx(v.vas, &n), S_OK);
        EXPECT_EQ(n, v.level);
        EXPECT_EQ(info->GetVasTypeEx(v.vas, &n), S_OK);
        EXPECT_EQ(n, v.type);
        EXPECT_EQ(info->GetPayIdEx(v.vas, &n), S_OK);
        EXPECT_EQ(n, v.payId);
        EXPECT_EQ(info->GetDayGrowEx(v.vas, &n), S_OK);
        EXPECT_EQ(n, v.dayGrow);
        EXPECT_EQ(info->GetIsAutoDeductEx(v.vas, &flag), S_OK);
        EXPECT_EQ(flag, v.autoDeduct);
        EXPECT_EQ(info->GetIsRemindEx(v.vas, &flag), S_OK);
        EXPECT_EQ(flag, v.remind);
        EXPECT_EQ(info->GetIsYearEx(v.vas, &flag), S_OK);
        EXPECT_EQ(flag, v.year);
        EXPECT_EQ(info->GetVipGrowEx(v.vas, &grow), S_OK);
        EXPECT_EQ(grow, v.grow);
        ASSERT_EQ(info->GetExpireDateEx(v.vas, &b), S_OK);
        EXPECT_EQ(Take(b), v.expire);
        ASSERT_EQ(info->GetPayNameEx(v.vas, &b), S_OK);
        EXPECT_EQ(Take(b), v.payName);
        ASSERT_EQ(info->GetRegisterTimeEx(v.vas, &b), S_OK);
        EXPECT_EQ(Take(b), v.registered);
    }
    EXPECT_EQ(info->GetIsVip(&flag), S_OK);  // the VAS id given to Init: 2
    EXPECT_EQ(flag, 1);
    // Released ahead of Close, while the object behind both pointers is still held.
    login->Release();
    info->Release();

    // A second session logs in with the key the first one saved, then by session and token.
    Close();
    // Without this the first session's "info 0" would satisfy the wait below before the key login
    // had been answered.
    sink.events.clear();
    Open();
    // Takes just the name; the key comes from what the first object saved in the shared data
    // folder.
    ASSERT_EQ(user->KeyLogin(Bstr("demo")), S_OK);
    ASSERT_TRUE(WaitFor("info 0"));
    ASSERT_EQ(user->SessionLogin(10001, Bstr(session), 3, 4), S_OK);
    // Waits by count, since "info 0" is already in the list. Each login adds two events: two after
    // the key login, four after this one, six after the token login.
    ASSERT_TRUE(PumpUntil([&] { return sink.events.size() == 4; }));
    ASSERT_EQ(user->TokenLogin(Bstr("openid"), Bstr("demo-external"), Bstr("demo-token"),
                               Bstr("Third-Sig-Secret")),
              S_OK);
    ASSERT_TRUE(PumpUntil([&] { return sink.events.size() == 6; }));
    ASSERT_EQ(user->Logout(), S_OK);
    ASSERT_TRUE(WaitFor("logout 0"));
    EXPECT_EQ(sink.events, (std::vector<std::string>{"login 0", "info 0", "login 0", "info 0",
                                                     "login 0", "info 0", "logout 0"}));
    Close();
    // The capture refers to locals of this test and the trace settings are global, so both are
    // undone here. The lines are read without the lock further down, which relies on the capture
    // being gone.
    trace::SetTraceCaptureForTesting({});
    trace::SetTraceLevel(0);
    trace::SetTraceFile("");

    // What the service received, byte for byte.
    const auto first = [&](const char* path) { return RequestsTo(path).at(0).body; };
    const std::string loginBody = first("/login");
    // The time stamp is taken from the request, as it differs from run to run. Empty members such
    // as verifyCode are still expected to be sent.
    EXPECT_EQ(loginBody, Expected(loginBody, {{"isMd5Pwd", "0"}, {"passWord", kPassword},
                                              {"timeStamp", Member(loginBody, "timeStamp")},
                                              {"userName", "demo"}, {"verifyCode", ""},
                                              {"verifyKey", ""}}));
    const std::string keyBody = first("/loginkey");
    const std::string loginKey = Member(keyBody, "loginKey");
    // The key is copied from the request, so this proves the shape of the body; that the value was
    // right is shown by the service having accepted it. The userName member carries the user id,
    // not the name passed to KeyLogin.
    EXPECT_EQ(keyBody, Expected(keyBody, {{"loginKey", loginKey}, {"userName", "10001"}}));
    const std::string sessionBody = first("/sessionlogin");
    EXPECT_EQ(sessionBody, Expected(sessionBody, {{"sessionFromBusinesstype", "4"},
                                                  {"sessionID", session}, {"sessionType", "3"},
                                                  {"userID", "10001"}}));
    const std::string tokenBody = first("/unionlogin");
    EXPECT_EQ(tokenBody, Expected(tokenBody, {{"thirdID", "demo-external"},
                                              {"thirdSig", "Third-Sig-Secret"},
                                              {"thirdToken", "demo-token"}, {"thirdType", "openid"},
                                              {"timeStamp", Member(tokenBody, "timeStamp")}}));
    const std::string infoBody = first("/getuserinfo");
    EXPECT_EQ(infoBody, Expected(infoBody, {{"sessionID", session}, {"userID", "10001"},
                                            {"vasid", "2"}}));
    const std::string logoutBody = first("/logout");
    // By now the session in force is the token login's, whose id the test has not read, so it is
    // taken from the request.
    EXPECT_EQ(logoutBody, Expected(logoutBody, {{"sessionID", Member(logoutBody, "sessionID")},
                                                {"userID", "10001"}}));

    // None of the secrets reached the trace, though everything was traced.
    std::vector<std::string> secrets = {kPassword, kSignKey, loginKey, "demo-token",
                                        "Third-Sig-Secret"};
    // The session ids of the later logins are known only from the requests. Empty ones must be
    // left out: an empty string is found in every line and would fail the search below.
    for (const CapturedRequest& r : server.Requests())
        if (!Member(r.body, "sessionID").empty()) secrets.push_back(Member(r.body, "sessionID"));
    for (const CapturedRequest& r : RequestsTo("/loginkey")) secrets.push_back(Member(r.body, "loginKey"));
    // Guards against passing for the wrong reason, since the search below would succeed on an
    // empty trace.
    ASSERT_GT(trace.size(), 50u);
    for (const std::string& line : trace)
        for (const std::string& secret : secrets)
            ASSERT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
}

TEST_F(Session, ResetLoginSilencesALateAnswer) {
    // Holds back the first login answer for up to a minute, far longer than the test needs; the
    // next login is answered by the sandbox again.
    server.QueueAnswers("/login", {Answer::Stall(60000)});
    Open();
    ASSERT_EQ(user->Login(Bstr("demo"), Bstr(kPassword), Bstr(""), 1, 0), S_OK);
    // The request must have reached the server before the reset, or there would be no late answer
    // to silence.
    ASSERT_TRUE(testkit::PumpUntil([&] { return server.RequestCount() >= 1; }, 5000));
    ASSERT_EQ(user->ResetLogin(), S_OK);
    server.ReleaseStalled();
    // Gives the released answer time to arrive and be delivered, so that the empty list means it
    // was dropped and not merely still on its way.
    testkit::PumpFor(300);
    EXPECT_TRUE(sink.events.empty());
    ASSERT_EQ(user->Login(Bstr("demo"), Bstr(kPassword), Bstr(""), 1, 0), S_OK);
    ASSERT_TRUE(WaitFor("info 0"));
}

TEST_F(Session, UserInformationFailureLeavesTheLoginInPlace) {
    // Fails just one request: the login itself is answered normally, and the failure comes as a
    // request error instead of a user information result.
    server.QueueAnswers("/getuserinfo", {Answer::Status(500)});
    Open();
    ASSERT_EQ(user->Login(Bstr("demo"), Bstr(kPassword), Bstr(""), 1, 0), S_OK);
    ASSERT_TRUE(WaitFor("request 500"));
    EXPECT_EQ(sink.events, (std::vector<std::string>{"login 0", "request 500"}));
    // Logged in without user information: the VIP getters read the login answer's list.
    IKyUserVipInfo* info = nullptr;
    ASSERT_EQ(user->QueryInterface(IID_IKyUserVipInfo, reinterpret_cast<void**>(&info)), S_OK);
    BOOL vip = 0;
    EXPECT_EQ(info->GetIsVipEx(2, &vip), S_OK);
    EXPECT_EQ(vip, 1);
    LONG dayGrow = 0;
    // The daily growth is not to be had from the login answer. S_FALSE counts as success for the
    // SUCCEEDED macro, so a caller has to compare the exact code to notice that there is no value.
    EXPECT_EQ(info->GetDayGrowEx(2, &dayGrow), S_FALSE);
    info->Release();
    ASSERT_EQ(user->Logout(), S_OK);
    ASSERT_TRUE(WaitFor("logout 0"));
}

TEST_F(Session, ServiceErrorsReachTheApplication) {
    Open();
    // Wrong passwords, until the service demands a verification code.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(user->Login(Bstr("demo"), Bstr("wrong"), Bstr(""), 1, 0), S_OK);
        // The three answers have the same text, so the wait is for the list to reach 1, 2 and then
        // 3 entries.
        ASSERT_TRUE(PumpUntil([&] { return sink.events.size() == static_cast<std::size_t>(i + 1); }));
    }
    // The right password is refused too: after three failures the service answers 10 until a code
    // comes with it, as the next login does.
    ASSERT_EQ(user->Login(Bstr("demo"), Bstr(kPassword), Bstr(""), 1, 0), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return sink.events.size() == 4; }));
    ASSERT_EQ(user->Login(Bstr("demo"), Bstr(kPassword), Bstr("2468"), 1, 0), S_OK);
    ASSERT_TRUE(WaitFor("info 0"));
    EXPECT_EQ(sink.events, (std::vector<std::string>{"login 3", "login 3", "login 3", "login 10",
                                                     "login 0", "info 0"}));
    // A web verification demand carries the page to show.
    ASSERT_EQ(user->Login(Bstr("guarded"), Bstr("guarded-password"), Bstr(""), 1, 0), S_OK);
    ASSERT_TRUE(WaitFor("login 20"));
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(sink.lastUrl.rfind("https://localhost", 0), 0u) << sink.lastUrl;
}

// The threads of this process by kernel id, with the name each carries now.
std::map<std::string, std::string> ThreadNames() {
    std::map<std::string, std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // A thread can end between the listing and the read; it then yields no line and is left
        // out.
        if (std::getline(comm, name)) names[task.path().filename()] = name;
    }
    return names;
}

// Returns once the kit's server on `port` has served a connection: its worker threads, made
// after it starts listening, exist from then on.
void ServeOneConnection(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval wait{10, 0};
    // Bounds each read at 10 seconds, so a server that neither answers nor closes cannot hang the
    // test.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Five bytes that are no TLS handshake, with a blank line that ends an HTTP header, so it
    // serves for the TLS server and the plain one alike. MSG_NOSIGNAL turns a connection already
    // closed into an error instead of a SIGPIPE.
    ASSERT_GT(send(fd, "x\r\n\r\n", 5, MSG_NOSIGNAL), 0);
    char buf[512];
    // The content does not matter. The loop ends when the server closes, or on an error or the
    // time limit.
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
    close(fd);
}

// Every thread the library starts carries a name of its own: none keeps the process's name,
// which a new thread inherits until it is named.
TEST_F(Session, EveryThreadTheLibraryStartsCarriesAName) {
    // Read from the same kind of file as the thread names, so both are cut to the same length and
    // can be compared directly.
    std::string process;
    std::getline(std::ifstream("/proc/self/comm"), process);
    // The kit's threads are the test's own: all of them are made before the count.
    ServeOneConnection(server.Port());
    ServeOneConnection(rig.StatServer().Port());
    // Must come after both servers have served a connection, or their late worker threads would be
    // taken for the library's.
    const std::map<std::string, std::string> before = ThreadNames();
    std::set<std::string> named, present;  // names of new threads; names of all threads
    const auto check = [&] {
        for (const auto& [tid, name] : ThreadNames()) {
            present.insert(name);
            if (before.count(tid)) continue;  // the test's own, or made by an earlier test
            std::string now = name;
            // One just started may not have named itself yet.
            for (int i = 0; i < 100 && now == process; ++i) {
                // At most 100 rounds of 2 ms, so a thread has about 200 ms to name itself before
                // it counts as unnamed.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                std::getline(std::ifstream("/proc/self/task/" + tid + "/comm"), now);
            }
            if (now.empty()) continue;  // it ended meanwhile
            EXPECT_NE(now, process) << "thread " << tid << " carries no name of its own";
            named.insert(now);
        }
    };
    // A transport failure (the server check runs), then a whole session.
    server.QueueAnswers("/login", {Answer::Reset()});
    Open();
    ASSERT_EQ(user->Login(Bstr("demo"), Bstr(kPassword), Bstr(""), 1, 0), S_OK);
    // Any event will do: the aim is to have the failure handled, not to check its code. The list
    // then holds no "info 0", so the wait after the second login is a real one.
    ASSERT_TRUE(PumpUntil([&] { return !sink.events.empty(); }));
    // Repeated after each stage, because a thread that lives only briefly could be gone by the
    // end.
    check();
    ASSERT_EQ(user->Login(Bstr("demo"), Bstr(kPassword), Bstr(""), 1, 0), S_OK);
    ASSERT_TRUE(WaitFor("info 0"));
    check();
    ASSERT_EQ(user->Logout(), S_OK);
    ASSERT_TRUE(WaitFor("logout 0"));
    check();
    // The session ran on the library's threads (made now, or by an earlier test in this process).
    EXPECT_TRUE(present.count("ky-services")) << ::testing::PrintToString(present);
    // This name is 15 characters long, the most Linux keeps for a thread, so it can be compared
    // whole.
    EXPECT_TRUE(present.count("ky-server-check")) << ::testing::PrintToString(present);
    // Applies to new threads only; those in the earlier snapshot include the test's own, which
    // need not have the prefix.
    for (const std::string& name : named) EXPECT_EQ(name.rfind("ky-", 0), 0u) << name;
}

}  // namespace
}  // namespace ky::protocol_test
