// The sandbox's control API, call by call, with its effect seen by a client through the public
// ABI: faults fail or delay the next login and rotate it to the next server, clearing them
// restores success, sessions and keys revoked are refused, accounts added, imported and reset
// are served, verification demands take the known code, the clock moves the clock checker's
// verdict. Then every refusal of bad input.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "Sandbox.h"
#include "SandboxJson.h"
#include "kyaccount/KyAccount.h"
#include "module/KyBstr.h"
#include "protocol_rig.h"
#include "services/TimeChecker.h"
#include "support/abi_user.h"
#include "support/temp_dir.h"

namespace ky::sandbox {
namespace {

using protocol_test::LoginRig;
using testing::BstrArg;
using testkit::PumpUntil;


struct Call {
    int status = 0;
    Json::Value body;
};

class SandboxControl : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.path().empty());
        SandboxOptions options;
        options.dir = m_dir / "sbx";
        options.basePort = 0;
        sandbox = std::make_unique<Sandbox>(options);
        std::string error;
        ASSERT_TRUE(sandbox->Start(error)) << error;
        control = std::make_unique<httplib::Client>("127.0.0.1", sandbox->Port(Host::kControl));
        // Stopping a host waits for its kept connections to idle out (a second each); on a
        // loaded machine that can pass httplib's default five seconds.
        control->set_read_timeout(30, 0);

        rig.settings.caBundlePath = sandbox->Dir() + "cacert.pem";  // its own authority
        rig.settings.timeServers.assign(4, Endpoint{"127.0.0.1",
                                                    static_cast<std::uint16_t>(sandbox->Port(Host::kDaytime))});
        rig.Prepare({LoginRig::Pinned("login1", sandbox->Port(Host::kLogin1)),
                     LoginRig::Pinned("login2", sandbox->Port(Host::kLogin2)),
                     LoginRig::Pinned("login3", sandbox->Port(Host::kLogin3))});
        abi = std::make_unique<testing::AbiUser>(&sink, rig.Dir());
        ASSERT_TRUE(abi->ok());
        user = abi->get();
        CInternetCheck::GetInstance().SetNetStateForTesting(1);
        CTimeChecker::GetInstance().SetLocalTimeCorrectForTesting(true);
    }

    void TearDown() override {
        abi.reset();
        control.reset();
        sandbox.reset();
    }

    Call Do(const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& type = "application/json",
            const httplib::Headers& headers = {}) {
        httplib::Result r = method == "GET"      ? control->Get(path.c_str(), headers)
                            : method == "DELETE" ? control->Delete(path.c_str(), headers)
                            : method == "PUT"    ? control->Put(path.c_str(), headers, body, type.c_str())
                                                 : control->Post(path.c_str(), headers, body, type.c_str());
        Call c;
        if (!r) return c;
        c.status = r->status;
        std::string error;
        EXPECT_TRUE(ParseStrictJson(r->body, c.body, error)) << error << "\n" << r->body;
        return c;
    }
    Json::Value Ok(const std::string& method, const std::string& path, const std::string& body = "") {
        const Call c = Do(method, path, body);
        EXPECT_EQ(c.status, 200) << method << " " << path << ": " << CompactJson(c.body);
        return c.body;
    }

    // The next outcome event of a login: "OnLoginResult(0" ... or "OnRequestError(503" ...
    std::string Await(HRESULT hr) {
        EXPECT_EQ(hr, S_OK);
        const std::size_t before = sink.events.size();
        std::string outcome;
        PumpUntil([&] {
            for (std::size_t i = before; i < sink.events.size(); ++i)
                if (sink.events[i].rfind("OnLoginResult", 0) == 0 ||
                    sink.events[i].rfind("OnRequestError", 0) == 0) {
                    outcome = sink.events[i];
                    return true;
                }
            return false;
        }, 30000);
        return outcome.substr(0, outcome.find_first_of(",)"));
    }
    std::string Login(const std::string& name = "demo", const std::string& password = "demo-password",
                      const std::string& code = "") {
        const std::string outcome = Await(user->Login(BstrArg(name), BstrArg(password), BstrArg(code), 1, 0));
        // A successful login asks for the user information next; wait for it so the log is whole.
        if (outcome == "OnLoginResult(0")
            PumpUntil([&] { return sink.Joined().find("OnUserInfoResult") != std::string::npos; });
        user->ResetLogin();
        sink.Clear();
        return outcome;
    }

    // "host path code/status/fault" of every logged request to `path`, oldest first.
    std::vector<std::string> Logged(const std::string& path) {
        std::vector<std::string> out;
        const Json::Value log = Ok("GET", "/control/log");
        for (const Json::Value& e : log["entries"])
            if (e["path"].asString() == path)
                out.push_back(e["host"].asString() + " " + std::to_string(e["status"].asInt()) +
                              (e["fault"].asString().empty() ? "" : " " + e["fault"].asString()));
        return out;
    }

    testing::TempDir m_dir{"ky-sandbox"};
    std::unique_ptr<Sandbox> sandbox;
    std::unique_ptr<httplib::Client> control;
    LoginRig rig;
    testing::RecordingUserEvents sink;
    std::unique_ptr<testing::AbiUser> abi;
    IKyUser* user = nullptr;
};

TEST_F(SandboxControl, FaultsFailOrDelayTheNextLoginAndRotateIt) {
    struct Case {
        const char* fault;
        const char* outcome;
        std::vector<std::string> logged;  // the /login requests, in order, repeats merged
    };
    // A reset on a reused connection is tried once more on a fresh one by the client, so resets
    // last until cleared and the log is compared with repeats merged.
    const Case cases[] = {
        // One server failing: the login rotates to the next and succeeds.
        {R"({"server":"login1","kind":"status","status":503,"count":1})", "OnLoginResult(0",
         {"login1 503 status 503", "login2 200"}},
        {R"({"server":"login1","path":"/login","kind":"reset"})", "OnLoginResult(0",
         {"login1 0 reset", "login2 200"}},
        {R"({"server":"login1","path":"/login","kind":"malformed","count":1})", "OnLoginResult(0",
         {"login1 200 malformed", "login2 200"}},
        // Every server failing: the login fails with the fault's code after trying all three.
        {R"({"path":"/login","kind":"status","status":503,"count":3})", "OnRequestError(503",
         {"login1 503 status 503", "login2 503 status 503", "login3 503 status 503"}},
        {R"({"path":"/login","kind":"reset"})", "OnRequestError(56",
         {"login1 0 reset", "login2 0 reset", "login3 0 reset"}},
        {R"({"path":"/login","kind":"oversized","count":3})", "OnRequestError(1200",
         {"login1 200 oversized 70000 bytes", "login2 200 oversized 70000 bytes",
          "login3 200 oversized 70000 bytes"}},
        // An error answer is the service's verdict: no rotation.
        {R"({"path":"/login","kind":"error","code":3,"count":1})", "OnLoginResult(3",
         {"login1 200 error 3"}},
        {R"({"path":"/login","kind":"latency","ms":200,"count":1})", "OnLoginResult(0",
         {"login1 200 latency 200 ms"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Ok("DELETE", "/control/log");
        Ok("POST", "/control/faults", c.fault);
        EXPECT_EQ(Login(), c.outcome);
        std::vector<std::string> logged = Logged("/login");
        logged.erase(std::unique(logged.begin(), logged.end()), logged.end());
        EXPECT_EQ(logged, c.logged);
        // Used up, or cleared: the next login is served again.
        if (std::string(c.fault).find("count") != std::string::npos) {
            EXPECT_EQ(Ok("GET", "/control/faults")["faults"].size(), 0u);
        }
        Ok("DELETE", "/control/faults");
        EXPECT_EQ(Login(), "OnLoginResult(0");
    }
}

TEST_F(SandboxControl, FaultsUntilClearedAndStoppedHosts) {
    const Json::Value fault = Ok("POST", "/control/faults", R"({"path":"/login","kind":"status","status":502})");
    EXPECT_EQ(Login(), "OnRequestError(502");
    EXPECT_EQ(Login(), "OnRequestError(502");
    EXPECT_EQ(Ok("GET", "/control/faults")["faults"][0]["hits"].asInt(), 6);
    Ok("DELETE", "/control/faults/" + std::to_string(fault["id"].asInt()));
    EXPECT_EQ(Login(), "OnLoginResult(0");

    // A stall holds the answer back until the fault is cleared.
    Ok("DELETE", "/control/log");
    Ok("POST", "/control/faults", R"({"server":"login1","path":"/login","kind":"stall","count":1})");
    ASSERT_EQ(user->Login(BstrArg("demo"), BstrArg("demo-password"), BstrArg(""), 1, 0), S_OK);
    EXPECT_TRUE(PumpUntil([&] { return !Logged("/login").empty(); }, 10000));
    Ok("DELETE", "/control/faults");
    EXPECT_EQ(Await(S_OK), "OnLoginResult(0");
    EXPECT_EQ(Logged("/login"), (std::vector<std::string>{"login1 200 stall 600000 ms"}));
    user->ResetLogin();

    // A stopped host refuses connections: the login goes to the next one.
    Ok("POST", "/control/hosts/login1/stop", "{}");
    Ok("DELETE", "/control/log");
    EXPECT_EQ(Login(), "OnLoginResult(0");
    EXPECT_EQ(Logged("/login"), (std::vector<std::string>{"login2 200"}));
    EXPECT_FALSE(Ok("GET", "/control")["hosts"]["login1"]["running"].asBool());
    Ok("POST", "/control/hosts/login1/start", "{}");
    Ok("DELETE", "/control/log");
    EXPECT_EQ(Login(), "OnLoginResult(0");
    EXPECT_EQ(Logged("/login"), (std::vector<std::string>{"login1 200"}));
}

TEST_F(SandboxControl, SessionsLoginKeysAndTheLogAsTheClientSeesThem) {
    ASSERT_EQ(Await(user->Login(BstrArg("demo"), BstrArg("demo-password"), BstrArg(""), 1, 0)), "OnLoginResult(0");
    ASSERT_TRUE(PumpUntil([&] { return sink.Joined().find("OnUserInfoResult(0") != std::string::npos; }));
    IKyLoginResult* login = nullptr;
    ASSERT_EQ(user->QueryInterface(IID_IKyLoginResult, reinterpret_cast<void**>(&login)), S_OK);
    BSTR b = nullptr;
    ASSERT_EQ(login->GetSessionID(&b), S_OK);
    const std::string session = Utf8FromBstr(b);
    SysFreeString(b);
    login->Release();

    const Json::Value sessions = Ok("GET", "/control/sessions")["sessions"];
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["sessionID"].asString(), session);
    EXPECT_EQ(sessions[0]["userName"].asString(), "demo");
    EXPECT_EQ(sessions[0]["via"].asString(), "/login");

    // The log shows what was sent, never a secret.
    const Json::Value log = Ok("GET", "/control/log");
    const std::string text = CompactJson(log);
    EXPECT_EQ(text.find("demo-password"), std::string::npos);
    EXPECT_EQ(text.find(session), std::string::npos);
    EXPECT_NE(text.find(R"(\"passWord\":\"***\")"), std::string::npos);
    EXPECT_EQ(Logged("/getuserinfo"), (std::vector<std::string>{"login1 200"}));
    // A row opens whole: the request's headers and the answer, secrets masked there too.
    std::uint64_t loginId = 0;
    for (const Json::Value& e : log["entries"])
        if (e["path"].asString() == "/login") loginId = e["id"].asUInt64();
    const Json::Value whole = Ok("GET", "/control/log/" + std::to_string(loginId));
    EXPECT_EQ(whole["user"].asString(), "demo");
    EXPECT_NE(whole["answer"].asString().find(R"("sessionID":"***")"), std::string::npos) << whole["answer"];
    EXPECT_NE(CompactJson(whole["headers"]).find("Content-Type"), std::string::npos);
    EXPECT_EQ(CompactJson(whole).find(session), std::string::npos);
    EXPECT_EQ(CompactJson(whole).find("demo-password"), std::string::npos);
    // Long polling: a wait past the last entry returns once a request arrives.
    EXPECT_EQ(Ok("GET", "/control/log?after=" + log["last"].asString() + "&wait=50")["entries"].size(), 0u);
    // A path no service serves is logged with its 404.
    httplib::Client stat("127.0.0.1", sandbox->Port(Host::kStat));
    ASSERT_TRUE(stat.Post("/nowhere", "{}", "application/json"));
    EXPECT_EQ(Logged("/nowhere"), (std::vector<std::string>{"stat 404"}));
    // The tokens a target carries are masked like the secrets of a body.
    ASSERT_TRUE(stat.Get("/jump?jk=jk100.10001.00ff&x=1&code=mc100.1.ab&"));
    const Json::Value last = Ok("GET", "/control/log/" + Ok("GET", "/control/log")["last"].asString());
    EXPECT_EQ(last["target"].asString(), "/jump?jk=***&x=1&code=***&");

    // A revoked session is refused: the logout it carries answers 12.
    Ok("DELETE", "/control/sessions/" + session);
    EXPECT_EQ(Ok("GET", "/control/sessions")["sessions"].size(), 0u);
    sink.Clear();
    ASSERT_EQ(user->Logout(), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return !sink.events.empty(); }));
    EXPECT_EQ(sink.events[0].substr(0, 17), "OnLogoutResult(12");
    user->ResetLogin();

    // Revoked login keys: the key login is refused with 11.
    ASSERT_EQ(Ok("GET", "/control/loginkeys")["loginKeys"].size(), 1u);
    Ok("DELETE", "/control/loginkeys/10001");
    EXPECT_EQ(Await(user->KeyLogin(BstrArg("demo"))), "OnLoginResult(11");
}

TEST_F(SandboxControl, AccountsCaptchaResetAndClock) {
    Ok("POST", "/control/accounts", R"({"userName":"bob","password":"pw","userID":30001,"nickName":"<script>"})");
    EXPECT_EQ(Login("bob", "pw"), "OnLoginResult(0");

    // Export gives a document import takes back; import replaces every account.
    const Json::Value exported = Ok("GET", "/control/accounts/export");
    ASSERT_EQ(exported["accounts"].size(), 3u);
    EXPECT_EQ(exported["accounts"][2]["nickName"].asString(), "<script>");
    Json::Value onlyBob(Json::objectValue);
    onlyBob["accounts"].append(exported["accounts"][2]);
    Ok("POST", "/control/accounts/import", CompactJson(onlyBob));
    EXPECT_EQ(Login(), "OnLoginResult(2");
    EXPECT_EQ(Ok("GET", "/control/accounts")["accounts"][0].isMember("password"), false);
    Ok("POST", "/control/accounts/import", CompactJson(exported));
    EXPECT_EQ(Login(), "OnLoginResult(0");
    // Edited: the new password; removed: unknown.
    Ok("PUT", "/control/accounts/bob", R"({"userName":"bob","password":"new","userID":30001})");
    EXPECT_EQ(Login("bob", "pw"), "OnLoginResult(3");
    EXPECT_EQ(Login("bob", "new"), "OnLoginResult(0");
    Ok("DELETE", "/control/accounts/bob");
    EXPECT_EQ(Login("bob", "new"), "OnLoginResult(2");
    Ok("POST", "/control/accounts/import", CompactJson(exported));

    // A verification demand with a known code.
    Ok("POST", "/control/captcha", R"({"userName":"demo","code":"7788"})");
    EXPECT_EQ(Login(), "OnLoginResult(10");
    EXPECT_EQ(Login("demo", "demo-password", "1111"), "OnLoginResult(10");
    EXPECT_EQ(Login("demo", "demo-password", "7788"), "OnLoginResult(0");
    EXPECT_EQ(Login(), "OnLoginResult(0");

    // Reset: the start accounts, no faults, sessions or log, and the plugged-in services' own.
    std::atomic<int> serviceResets{0};
    sandbox->OnReset([&serviceResets] { ++serviceResets; });
    Ok("POST", "/control/faults", R"({"kind":"status","status":500})");
    Ok("POST", "/control/reset", "{}");
    EXPECT_EQ(serviceResets.load(), 1);
    EXPECT_EQ(Ok("GET", "/control/faults")["faults"].size(), 0u);
    EXPECT_EQ(Ok("GET", "/control/sessions")["sessions"].size(), 0u);
    EXPECT_EQ(Login("bob", "pw"), "OnLoginResult(2");
    EXPECT_EQ(Login(), "OnLoginResult(0");

    // The clock checker asks the daytime service: a server clock years away makes it judge the
    // local clock wrong, the real clock right again.
    auto verdict = [] {
        CTimeChecker checker;
        checker.Start();
        EXPECT_TRUE(checker.WaitForChecksForTesting(30000));
        return checker.IsLocalTimeCorrect();
    };
    EXPECT_TRUE(verdict());
    const Json::Value clock = Ok("POST", "/control/clock", R"({"time":2051222400})");
    EXPECT_EQ(clock["time"].asInt64() / 10, 2051222400 / 10);
    EXPECT_FALSE(verdict());
    Ok("POST", "/control/clock", R"({"offset":-86400})");
    EXPECT_TRUE(verdict());
    Ok("POST", "/control/clock", "{}");
    EXPECT_EQ(Ok("GET", "/control/clock")["offset"].asInt(), 0);
}

TEST_F(SandboxControl, BadInputIsRefusedWithAMessage) {
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* message;  // a part of the error
    };
    const Case cases[] = {
        {"POST", "/control/faults", "{bad", 400, "not valid JSON"},
        {"POST", "/control/faults", R"({"kind":"status","status":503} x)", 400, "not valid JSON"},
        {"POST", "/control/faults", R"({"kind":"status","status":503,"colour":1})", 400, "unknown member \"colour\""},
        {"POST", "/control/faults", R"({"kind":"status","status":1000})", 400, "\"status\" is out of range"},
        {"POST", "/control/faults", R"({"kind":"status"})", 400, "needs member \"status\""},
        {"POST", "/control/faults", R"({"kind":"latency","status":5})", 400, "does not apply"},
        {"POST", "/control/faults", R"({"kind":"explode"})", 400, "\"kind\" must be one of"},
        {"POST", "/control/faults", R"({"kind":"reset","server":"moon"})", 400, "\"server\" names no"},
        {"POST", "/control/faults", R"({"kind":"reset","count":0})", 400, "\"count\" is out of range"},
        {"POST", "/control/faults", R"([1,2])", 400, "must be a JSON object"},
        {"POST", "/control/clock", R"({"time":"now"})", 400, "\"time\" must be a whole number"},
        {"POST", "/control/clock", R"({"offset":1e12})", 400, "\"offset\" is out of range"},
        {"POST", "/control/clock", R"({"time":1,"offset":1})", 400, "not both"},
        {"POST", "/control/captcha", R"({"userName":"nobody","code":"1"})", 400, "no account \"nobody\""},
        {"POST", "/control/captcha", R"({"code":"1"})", 400, "\"userName\" is required"},
        {"POST", "/control/accounts", R"({"userName":"demo","userID":5})", 400, "\"demo\" is already taken"},
        {"POST", "/control/accounts", R"({"userName":"eve","userID":10001})", 400, "userID 10001 is already taken"},
        {"POST", "/control/accounts/import", R"({"accounts":[{"userName":"a","userID":1,"passwd":"x"}]})",
         400, "accounts[0] (\"a\"): unknown member \"passwd\""},
        {"POST", "/control/reset", R"({"all":true})", 400, "unknown member \"all\""},
        {"DELETE", "/control/sessions/nope", "", 404, "no live session"},
        {"DELETE", "/control/faults/77", "", 404, "no fault 77"},
        {"DELETE", "/control/faults/x", "", 400, "fault's id"},
        {"DELETE", "/control/loginkeys/abc", "", 400, "user ID"},
        {"DELETE", "/control/loginkeys/424242", "", 400, "no account with user ID 424242"},
        {"DELETE", "/control/loginkeys/10002", "", 404, "no login keys for user 10002"},
        {"GET", "/control/log?limit=0", "", 400, "\"limit\" must be a whole number"},
        {"GET", "/control/log?wait=99999", "", 400, "\"wait\" must be a whole number"},
        {"POST", "/control/hosts/moon/stop", "{}", 400, "no service host"},
        {"POST", "/control/hosts/daytime/stop", "{}", 400, "no service host"},
        {"GET", "/control/nothing", "", 404, "GET /control lists them"},
        {"POST", "/control/sessions", "{}", 405, "not a control call"},
        {"POST", "/control/accounts", "{\"userName\":\"ev\xff\",\"userID\":5}", 400, "not UTF-8"},
        {"POST", "/control/accounts", "{\"userName\":\"ev\xc0\xaf\",\"userID\":5}", 400, "not UTF-8"},
        {"POST", "/control/accounts/import", "{\"accounts\":[{\"userName\":\"\xed\xa0\x80\",\"userID\":5}]}",
         400, "not UTF-8"},
        {"PUT", "/control/accounts/nobody", R"({"userName":"nobody","userID":77})", 404, "no account \"nobody\""},
        {"PUT", "/control/accounts/demo", R"({"userName":"guarded","userID":10001})", 400, "\"guarded\" is already taken"},
        {"DELETE", "/control/accounts/nobody", "", 404, "no account \"nobody\""},
        {"GET", "/control/log/999999", "", 404, "no log entry 999999"},
        {"GET", "/control/log/x", "", 400, "log entry's id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        const Call r = Do(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.body["error"].asString().find(c.message), std::string::npos) << r.body["error"].asString();
    }
    // Only JSON posts, only pages of the loopback address and of the console's own origin.
    EXPECT_EQ(Do("POST", "/control/reset", "{}", "text/plain").status, 415);
    EXPECT_EQ(Do("PUT", "/control/accounts/demo", "{}", "text/plain").status, 415);
    EXPECT_EQ(Do("GET", "/control/sessions", "", "", {{"Host", "evil.example:28700"}}).status, 403);
    const std::string own = "http://127.0.0.1:" + std::to_string(sandbox->Port(Host::kControl));
    for (const httplib::Headers& h : std::vector<httplib::Headers>{
             {{"Origin", "http://evil.example"}}, {{"Origin", "null"}},
             {{"Origin", "http://127.0.0.1:1"}}, {{"Sec-Fetch-Site", "cross-site"}},
             {{"Sec-Fetch-Site", "same-site"}}}) {
        SCOPED_TRACE(h.begin()->first + ": " + h.begin()->second);
        EXPECT_EQ(Do("POST", "/control/faults", R"({"kind":"reset"})", "application/json", h).status, 403);
        EXPECT_EQ(Do("GET", "/control/log?wait=5000", "", "", h).status, 403);
    }
    EXPECT_EQ(Do("GET", "/control/sessions", "", "", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}).status, 200);
    // The console page itself may be opened from a link on another site.
    EXPECT_EQ(control->Get("/console", {{"Sec-Fetch-Site", "cross-site"}})->status, 200);
    // Nothing refused changed anything.
    EXPECT_EQ(Ok("GET", "/control/faults")["faults"].size(), 0u);
    EXPECT_EQ(Ok("GET", "/control/accounts")["accounts"].size(), 2u);
    EXPECT_EQ(Login(), "OnLoginResult(0");
}

}  // namespace
}  // namespace ky::sandbox
