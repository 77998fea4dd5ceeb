// The message channel through the public ABI against the sandbox's account and channel
// services on loopback: kick-out and session end in state 3, a profile change, an application
// message as styled JSON, a message the application posts, acknowledgements, and the two web
// pages that read the tokens.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "SandboxChannel.h"
#include "SandboxService.h"
#include "kyaccount/KyAccount.h"
#include "module/KyBstr.h"
#include "protocol_rig.h"
#include "support/abi_user.h"
#include "support/account_fakes.h"

namespace ky::protocol_test {
namespace {

using testkit::Answer;
using testkit::CapturedRequest;
using testkit::LoopbackServer;
using testkit::PumpUntil;

// The ID under which the sandbox knows the account LogIn signs in. Push and Posted address a user
// by this number, so it has to match the userID in the login answer.
constexpr std::uint64_t kDemo = 10001;

// A login answer passes through Remember, which keeps its session. When the client posts to one of
// the three hosts, the sandbox channel calls back into Sessions to find the keys it can read the
// body with. The client under test is reached only through IKyUser and its companion interfaces.
class ChannelSession : public ::testing::Test {
protected:
    // The callbacks capture this and run later, on the servers' handler threads, so they may use
    // members that are declared after channel.
    ChannelSession()
        : channel([this](std::uint64_t user) { return Sessions(user); },
                  [] { return static_cast<std::int64_t>(platform::GetSystemTime()); }, {},
                  [this](std::uint64_t user) { return service.WebVerifyKey(user); }) {}

    // Order matters: the handlers and host ports are in place before rig.Prepare uses the
    // settings, and the user is created last, once there is something to connect to.
    void SetUp() override {
        for (const char* path : {"/login", "/getuserinfo", "/logout"})
            server.SetHandler(path, [this](const CapturedRequest& r) {
                const sandbox::Reply reply = service.Handle(r.path, r.body);
                // Sessions are recorded before the answer goes out, so the channel can already
                // find the session when the client's first post arrives.
                if (r.path == "/login") Remember(reply.body);
                return Answer::Json(reply.body, reply.status);
            });
        for (int h = 0; h < 3; ++h) {
            // The index h is captured by value because the loop variable is gone when the handler
            // runs. It tells the sandbox which of the three hosts was asked.
            hosts[h].SetHandler("/channel/put", [this, h](const CapturedRequest& r) {
                const sandbox::Reply reply = channel.Put(h, r.target, r.body);
                return Answer::Json(reply.body, reply.status);
            });
            rig.settings.channelHosts[h] = {"127.0.0.1", static_cast<std::uint16_t>(hosts[h].Port())};
        }
        rig.Prepare({LoginRig::Pinned("a", server.Port())});
        abi.emplace(&sink, rig.Dir(), "sign");
        ASSERT_TRUE(abi->ok());
        user = abi->get();
    }
    // Destroys the client while the servers and the sink it reports to still exist. The plain
    // pointer user must not be used after this.
    void TearDown() override { abi.reset(); }

    using Bstr = testing::BstrArg;

    // The login answers' sessions, as the sandbox's channel reads them.
    void Remember(const std::string& body) {
        Json::Value a;
        // An unparsable answer or one without a session ID, such as a refused login, leaves
        // nothing to remember.
        if (!ParseJsonAnswer(body, a) || a["sessionID"].asString().empty()) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the part after the first dot is kept: "a.b" gives "b". Without a dot, find returns
        // npos, npos + 1 wraps to 0, and the whole text is kept.
        const std::string key = a["secureKey"].asString();
        m_sessions.push_back({a["sessionID"].asString(), key.substr(key.find('.') + 1),
                              std::stoull(a["userID"].asString()), a["userName"].asString()});
    }
    // Returns copies made under the lock, so the caller can go on using them while another login
    // appends. One user may have several entries, oldest first.
    std::vector<sandbox::ChannelSessionKey> Sessions(std::uint64_t user) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<sandbox::ChannelSessionKey> out;
        for (const auto& s : m_sessions)
            if (s.userID == user) out.push_back(s);
        return out;
    }

    // Compares the complete event text, arguments included, so a prefix does not match.
    bool Has(const std::string& event) {
        return std::find(sink.events.begin(), sink.events.end(), event) != sink.events.end();
    }
    // Clearing first makes index 1 mean the second event of this login, and clearing afterwards
    // lets each test count its own events from 0. A failed ASSERT here leaves only this helper,
    // not the calling test.
    void LogIn() {
        sink.Clear();
        ASSERT_EQ(user->Login(Bstr("demo"), Bstr("demo-password"), Bstr(""), 0, 0), S_OK);
        ASSERT_TRUE(PumpUntil([&] {
            return sink.events.size() >= 2 && sink.events[1].rfind("OnUserInfoResult(0", 0) == 0;
        })) << sink.Joined();
        sink.Clear();
    }
    // Posts an urgent message: the channel's post goes now, with whatever was queued.
    LONG PostNow(const std::string& type, const std::string& data) {
        // Stays 0 if the call fails. The check is an EXPECT because ASSERT cannot be used in a
        // function that returns a value.
        LONG seq = 0;
        EXPECT_EQ(user->PostChannelMessage(Bstr(type), 0, 1767225600, 0, Bstr(data), 1, &seq), S_OK);
        return seq;
    }
    // Summed over all three hosts, so the count holds whichever host the client picked.
    std::size_t Posts() const {
        return hosts[0].RequestCount() + hosts[1].RequestCount() + hosts[2].RequestCount();
    }
    // Reads the login state as a client would: GetSessionID gives S_OK only while there is a
    // session. SysFreeString accepts null, so both outcomes share one cleanup path, and the
    // reference from QueryInterface is released.
    bool LoggedIn() {
        IKyLoginResult* login = nullptr;
        user->QueryInterface(IID_IKyLoginResult, reinterpret_cast<void**>(&login));
        BSTR s = nullptr;
        const bool live = login->GetSessionID(&s) == S_OK;
        SysFreeString(s);
        login->Release();
        return live;
    }

    LoginRig rig;
    // Read by the servers' handler threads: declared before the servers, so that it is
    // destroyed only after they stopped.
    std::mutex m_mutex;
    std::vector<sandbox::ChannelSessionKey> m_sessions;
    // The handlers also use the service and the channel, so these too must outlive the servers
    // declared below them.
    sandbox::SandboxService service;
    sandbox::SandboxChannel channel;
    LoopbackServer server;
    LoopbackServer hosts[3]{LoopbackServer({.tls = false}), LoopbackServer({.tls = false}),
                            LoopbackServer({.tls = false})};
    // Declared before abi, which is given its address and must therefore be destroyed first.
    testing::RecordingUserEvents sink;
    std::optional<testing::AbiUser> abi;
    IKyUser* user = nullptr;
};

TEST_F(ChannelSession, KickOutAndSessionEndClearEverythingAndStopTheChannel) {
    // The second pass logs in again on the same user object, so the test also shows that an ended
    // session does not prevent a new one.
    for (const char* type : {"kickout", "session_timeout"}) {
        SCOPED_TRACE(type);
        LogIn();
        std::string error;
        // The pushed message waits in the sandbox until the client posts. PostNow then makes that
        // happen at once, and the answer carries the message.
        ASSERT_TRUE(channel.Push(kDemo, type, Json::Value(), false, error)) << error;
        PostNow("app", "{}");
        const std::string expected =
            std::string(type) == "kickout" ? "OnKickOut()" : "OnSessionTimeout()";
        ASSERT_TRUE(PumpUntil([&] { return Has(expected); })) << sink.Joined();
        EXPECT_FALSE(LoggedIn());
        IKyUserInfo* info = nullptr;
        user->QueryInterface(IID_IKyUserInfo, reinterpret_cast<void**>(&info));
        LONG rank = 0;
        // The profile is dropped along with the session, so its getter reports S_FALSE instead of
        // the old rank.
        EXPECT_EQ(info->GetRank(&rank), S_FALSE);
        info->Release();
        LONG seq = 0;
        // Even an urgent message is turned away once the session is over.
        EXPECT_EQ(user->PostChannelMessage(Bstr("x"), 0, 0, 0, Bstr("{}"), 1, &seq), S_FALSE);
        const std::size_t posts = Posts();
        testkit::PumpFor(100);
        EXPECT_EQ(Posts(), posts);  // stopped
    }
}

TEST_F(ChannelSession, ProfileChangeAndApplicationMessages) {
    LogIn();
    std::string error;
    Json::Value data;
    data["text"] = "hello";
    data["n"] = 3;
    // This message asks for an acknowledgement and the next one does not, which is why a single
    // ack is looked for further down.
    ASSERT_TRUE(channel.Push(kDemo, "news", data, true, error));
    ASSERT_TRUE(channel.Push(kDemo, "update_info", Json::Value(), false, error));
    // Taken after the login's own requests, so any growth comes from the new profile fetch.
    const std::size_t infos = server.Requests().size();
    const LONG seq = PostNow("app", R"({"hello":"service"})");
    ASSERT_TRUE(PumpUntil([&] { return sink.events.size() >= 2; })) << sink.Joined();
    // JsonCpp writes members sorted by name, so "n" comes before "text" although it was set
    // second.
    EXPECT_EQ(sink.events[0], "OnChannelMessage(news,{\n   \"n\" : 3,\n   \"text\" : \"hello\"\n}\n)");
    EXPECT_EQ(sink.events[1].rfind("OnUserInfoResult(0", 0), 0u);  // fetched again
    EXPECT_GT(server.Requests().size(), infos);
    // What the application posted arrived with its number; the acknowledgement followed.
    ASSERT_TRUE(PumpUntil([&] { return channel.Posted(kDemo).size() >= 2; }));
    const Json::Value posted = channel.Posted(kDemo);
    EXPECT_EQ(posted[0]["messages"][0]["type"], "app");
    EXPECT_EQ(posted[0]["messages"][0]["sequence"].asInt(), seq);
    EXPECT_EQ(posted[0]["messages"][0]["data"]["hello"], "service");
    // The ack goes in a post of its own, since the news message was known only from the answer to
    // the first post.
    EXPECT_EQ(posted[1]["messages"][0]["type"], "ack");
    // Numbered after what the client already held (an earlier session's stored sequence).
    const int held = posted[0]["lastSequence"].asInt();
    // The two pushed messages take the numbers held + 1 and held + 2. The ack names the first,
    // while lastSequence covers both: with held at 0 these would be 1 and 2.
    EXPECT_EQ(posted[1]["messages"][0]["data"]["sequence"].asInt(), held + 1);
    EXPECT_EQ(posted[1]["lastSequence"].asInt(), held + 2);
    EXPECT_TRUE(channel.State()["users"][0]["waiting"].empty());
}

TEST_F(ChannelSession, ThePagesRecogniseTheTokens) {
    LogIn();
    BSTR key = nullptr;
    // The argument 5 travels inside the key and must reappear on the page.
    ASSERT_EQ(user->GetJumpKeyNew(5, &key), S_OK);
    const std::string jk = Utf8FromBstr(key);
    SysFreeString(key);
    sandbox::Reply page = channel.JumpPage("/jump?jk=" + jk);
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("<tr><th>argument</th><td>5</td></tr>"), std::string::npos);
    EXPECT_NE(page.body.find("<tr><th>user ID</th><td>10001</td></tr>"), std::string::npos);
    // Each target breaks one thing: no key at all, the ID of a user who has not logged in here,
    // and a key whose last two characters are replaced.
    struct Bad {
        std::string target, why;
    } bad[] = {
        {"/jump", "no jump key"},
        {"/jump?jk=jk100.10002." + jk.substr(jk.rfind('.') + 1), "no live session"},
        {"/jump?jk=" + jk.substr(0, jk.size() - 2) + "00", "does not decrypt"},
    };
    for (const Bad& b : bad) {
        page = channel.JumpPage(b.target);
        EXPECT_EQ(page.status, 403);
        EXPECT_NE(page.body.find(b.why), std::string::npos) << page.body;
    }
}

TEST_F(ChannelSession, TheWebVerificationPageRecognisesTheCode) {
    ASSERT_EQ(user->Login(Bstr("guarded"), Bstr("guarded-password"), Bstr(""), 0, 0), S_OK);
    // LogIn does not fit here: this account's first event is already the result, with code 20 and
    // the address of the page.
    ASSERT_TRUE(PumpUntil([&] { return !sink.events.empty(); }));
    const std::string& e = sink.events[0];
    ASSERT_EQ(e.rfind("OnLoginResult(20,web verification required,https://", 0), 0u) << e;
    const std::size_t path = e.find("/webverify?code=mc100.10002.");
    ASSERT_NE(path, std::string::npos) << e;
    // Cuts the path and query out of the event text. The last ",0)" closes the event, so searching
    // from the end finds where the address stops.
    const std::string target = e.substr(path, e.rfind(",0)") - path);
    EXPECT_NE(target.find("&bizid=7&err_desc=d2ViIHZlcmlmaWNhdGlvbiByZXF1aXJlZA==&devid="),
              std::string::npos);
    sandbox::Reply page = channel.WebVerifyPage(target);
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("<tr><th>error</th><td>web verification required</td></tr>"),
              std::string::npos);
    // A code under another key, or for a user never asked, is refused.
    const std::string other = "/webverify?code=mc100.10001." + target.substr(target.find("10002.") + 6);
    EXPECT_EQ(channel.WebVerifyPage(other).status, 403);
}

}  // namespace
}  // namespace ky::protocol_test
