// The verification-picture round through the public ABI against the sandbox's account service
// and its picture service on loopback: the demand, the JPEG picture, the key in the next login,
// and every way a code is refused.
#include <gtest/gtest.h>

#include <gd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "SandboxCaptcha.h"
#include "SandboxService.h"
#include "kyaccount/KyAccount.h"
#include "module/KyBstr.h"
#include "net_asyn_util.h"
#include "protocol_rig.h"
#include "support/account_fakes.h"

namespace ky::protocol_test {
namespace {

using testkit::Answer;
using testkit::CapturedRequest;
using testkit::LoopbackServer;
using testkit::PumpUntil;

TEST(SandboxCaptcha, KeysAreGoodForOneCheckOfTheirOwnPictureWithinTheirLifetime) {
    sandbox::SandboxCaptcha captcha;
    const auto a = captcha.Issue("login");
    const auto b = captcha.Issue("login");
    EXPECT_EQ(captcha.LastCode(), b.code);
    EXPECT_EQ(a.setCookie, "verifykey=" + a.key + "; Path=/; HttpOnly");
    // Two pictures can get the same code by chance. Then b's code would be right for a as well, so
    // "x" is tried instead.
    EXPECT_FALSE(captcha.Check(a.key, a.code == b.code ? "x" : b.code));  // another picture's code
    EXPECT_FALSE(captcha.Check(a.key, a.code));                           // used up by that try
    EXPECT_FALSE(captcha.Check("unknown", b.code));
    EXPECT_TRUE(captcha.Check(b.key, b.code));
    EXPECT_FALSE(captcha.Check(b.key, b.code));

    sandbox::SandboxCaptcha shortLived(std::chrono::seconds(0));
    const auto c = shortLived.Issue("login");
    // With a lifetime of zero, the short sleep makes sure the clock has moved past the moment of
    // issue.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(shortLived.Check(c.key, c.code));  // stale
}

// Owns one BSTR. As a temporary in an argument list it lives until the whole call has returned, so
// the callee can read the string throughout.
struct Bstr {
    explicit Bstr(const std::string& s) : b(BstrFromUtf8(s)) {}
    ~Bstr() { SysFreeString(b); }
    operator BSTR() const { return b; }
    BSTR b;
};

// Joins two loopback servers through one captcha object: the picture server issues keys and codes
// from it, and the account service checks logins against it. The tests then drive the COM object
// and read the results from the recording sink.
class Captcha : public ::testing::Test {
protected:
    void SetUp() override {
        service.SetVerifyCheck([this](const sandbox::Account&, const std::string& code, const std::string& key) {
            return captcha.Check(key, code);
        });
        for (const char* path : {"/login", "/getuserinfo", "/logout"})
            server.SetHandler(path, [this](const CapturedRequest& r) {
                const sandbox::Reply reply = service.Handle(r.path, r.body);
                return Answer::Json(reply.body, reply.status);
            });
        pictures.SetHandler("/image", [this](const CapturedRequest& r) {
            // Everything after "t=" is the kind of picture: in "/image?t=login" the match is at 7,
            // so the text from 9 on, "login", is passed to Issue.
            const auto p = captcha.Issue(r.target.substr(r.target.find("t=") + 2));
            // The JSON helper only serves to fill in the body here; the content type is replaced
            // on the next line.
            Answer a = Answer::Json(p.jpeg);
            a.contentType = "image/jpeg";
            if (withCookie) a.headers = {{"Set-Cookie", p.setCookie}};
            return a;
        });
        rig.settings.pictureHost = Endpoint{"127.0.0.1", static_cast<std::uint16_t>(pictures.Port())};
        rig.Prepare({LoginRig::Pinned("a", server.Port())});

        IClassFactory* factory = nullptr;
        ASSERT_EQ(DllGetClassObject(CLSID_KyUser, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IKyUser, reinterpret_cast<void**>(&user)), S_OK);
        factory->Release();
        IConnectionPointContainer* container = nullptr;
        user->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
        container->FindConnectionPoint(IID_IKyUserEvents, &point);
        container->Release();
        ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
        ASSERT_EQ(user->Init(7, Bstr("3.1.4"), Bstr("com.example.app"), Bstr("sign"), 2, Bstr(rig.Dir())), S_OK);
    }
    void TearDown() override {
        // The null checks matter twice: an ASSERT in SetUp can leave early with nothing created,
        // and one test releases both pointers itself. Unadvise comes first so that the sink, a
        // member of this fixture, is no longer connected when the object goes.
        if (point) {
            point->Unadvise(cookie);
            point->Release();
        }
        if (user) user->Release();
    }
    // The next event after `call`, shortened to its name and first argument ("login 3").
    std::string Next(const std::function<void()>& call) {
        // Taken before the call, so an event fired inside the call itself counts too. Later events
        // stay in the list and are not looked at here.
        const std::size_t before = sink.events.size();
        call();
        EXPECT_TRUE(PumpUntil([&] { return sink.events.size() > before; }));
        // The EXPECT above does not leave the function, so this guard keeps a timeout from
        // indexing past the end.
        if (sink.events.size() <= before) return "";
        const std::string& e = sink.events[before];
        // For "OnLoginResult(3,..." the bracket is at 13 and the comma at 15, which leaves "3" and
        // gives "login 3". Searching for ",)" also covers an event with a single argument.
        const std::size_t open = e.find('('), comma = e.find_first_of(",)", open);
        if (e.rfind("OnVerifyCodePicture", 0) == 0)
            lastPicture = e.substr(comma + 1, e.size() - comma - 2);
        const std::string name = e.rfind("OnLoginResult", 0) == 0 ? "login" : e.rfind("OnVerifyCodePicture", 0) == 0 ? "picture" : e.substr(0, open);
        return name + " " + e.substr(open + 1, comma - open - 1);
    }
    std::string Login(const std::string& password, const std::string& code) {
        return Next([&] { EXPECT_EQ(user->Login(Bstr("demo"), Bstr(password), Bstr(code), 1, 0), S_OK); });
    }
    std::string Picture() {
        return Next([&] { EXPECT_EQ(user->GetVerifyCodePicture(), S_OK); });
    }
    bool LastEventIs(const std::string& prefix) const {
        return !sink.events.empty() && sink.events.back().rfind(prefix, 0) == 0;
    }
    // Each /login request overwrites the result, so the newest one wins. A login without a key
    // gives an empty string, even if an earlier one had a key.
    std::string LastVerifyKeySent() {
        std::string key;
        for (const CapturedRequest& r : server.Requests()) {
            if (r.path != "/login") continue;
            Json::Value root;
            if (ParseJsonAnswer(r.body, root)) key = root["verifyKey"].asString();
        }
        return key;
    }

    testing::TempDir tmp;
    LoginRig rig;
    sandbox::SandboxService service;
    sandbox::SandboxCaptcha captcha;
    // Both servers are declared after the service and the captcha that their handlers use, so they
    // are destroyed before them.
    LoopbackServer server;
    LoopbackServer pictures{LoopbackServer::Options{.tls = false}};
    // Atomic because a test flips it while the picture server is running and its handler reads it.
    std::atomic<bool> withCookie{true};
    testing::RecordingUserEvents sink;
    std::string lastPicture;  // the path of the last OnVerifyCodePicture
    IKyUser* user = nullptr;
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
    // Last: the kit's certificates are made on first use, under the TMPDIR of that moment.
    testing::ScopedTmpdir tmpdir{tmp.path()};
};

TEST_F(Captcha, AUserAskedForACodeFinishesTheLoginWithThePicturesCode) {
    EXPECT_EQ(user->GetVerifyCodePicture(), S_FALSE);  // nothing asked for yet
    // Three wrong passwords make the service ask for a code: the right password is then answered
    // with 10 instead of 0.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Login("wrong", ""), "login 3");
    ASSERT_EQ(Login("demo-password", ""), "login 10");

    ASSERT_EQ(Picture(), "picture 1");
    const std::string path = lastPicture;
    ASSERT_EQ(path.rfind(tmp.path(), 0), 0u) << path;
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    gdImagePtr im = gdImageCreateFromJpeg(f);
    std::fclose(f);
    ASSERT_NE(im, nullptr) << "not a JPEG";
    EXPECT_EQ(gdImageSX(im), sandbox::kPictureWidth);
    EXPECT_EQ(gdImageSY(im), sandbox::kPictureHeight);
    gdImageDestroy(im);

    // A wrong code is refused with the service's answer, and uses the key up.
    ASSERT_EQ(Login("demo-password", captcha.LastCode() == "0000" ? "1111" : "0000"), "login 10");
    // Shows that the picture's key did go out with the wrong code, so the refusal was not due to a
    // missing key.
    EXPECT_FALSE(LastVerifyKeySent().empty());
    ASSERT_EQ(Login("demo-password", captcha.LastCode()), "login 10");  // that key is stale now

    // A key from another picture does not pass with this picture's code.
    ASSERT_EQ(Picture(), "picture 1");
    const std::string firstCode = captcha.LastCode();
    ASSERT_EQ(Picture(), "picture 1");
    // If both codes happen to be equal, the first one is right for the second picture and the
    // login would succeed, so the step is skipped.
    if (firstCode != captcha.LastCode()) {
        ASSERT_EQ(Login("demo-password", firstCode), "login 10");
    }

    // The refused login may have used up the last key, so a fresh picture is needed before the
    // right code can pass.
    ASSERT_EQ(Picture(), "picture 1");
    ASSERT_EQ(Login("demo-password", captcha.LastCode()), "login 0");
    // A successful login is followed by the user information without a further call; its event may
    // arrive after Next has returned.
    ASSERT_TRUE(PumpUntil([&] { return LastEventIs("OnUserInfoResult(0,"); }));
}

TEST_F(Captcha, APictureWithoutACookieFailsAndClearsTheKey) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Login("wrong", ""), "login 3");
    ASSERT_EQ(Picture(), "picture 1");
    // The image itself is still served correctly; only the cookie with the key is missing, and
    // that alone makes the picture fail.
    withCookie = false;
    ASSERT_EQ(Picture(), "picture 0");
    EXPECT_EQ(lastPicture, "");
    // The code is the right one for the picture just issued, so only the missing key can cause the
    // refusal. An empty key also proves that the one from the first picture was dropped.
    ASSERT_EQ(Login("demo-password", captcha.LastCode()), "login 10");
    EXPECT_EQ(LastVerifyKeySent(), "");
    // Only the successful picture is left in the folder.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path()))
        files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
}

// The server promises 9000 bytes, sends 3000 and pauses, which holds the download open while the
// object is released.
TEST_F(Captcha, ReleasingTheAccountObjectMidDownloadCallsNothingAndLeavesNoFile) {
    testing::ScriptServer slow([](int fd, testing::ScriptServer& self) {
        testing::ScriptServer::ReadHead(fd);
        testing::ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nSet-Cookie: verifykey=k;\r\nContent-Length: 9000\r\n\r\n" +
                                            std::string(3000, 'p'));
        self.Pause(2000);
    });
    rig.settings.pictureHost = Endpoint{"127.0.0.1", static_cast<std::uint16_t>(slow.Port())};
    // The settings were already installed during SetUp, so the changed picture host has to be
    // installed again.
    SetSettingsForTesting(rig.settings);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Login("wrong", ""), "login 3");
    const std::size_t before = sink.events.size();
    ASSERT_EQ(user->GetVerifyCodePicture(), S_OK);
    auto partial = [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path(), ec))
            if (e.path().extension() == ".tmp") return true;
        return false;
    };
    // Waits for the temporary file, the sign that the download has started writing. Releasing
    // earlier would not test the cleanup of a partial file.
    ASSERT_TRUE(PumpUntil(partial));
    // The sink stays advised: only the object's end may keep the event from it.
    point->Release();
    // Cleared so that TearDown does not release the pointers a second time.
    point = nullptr;
    user->Release();
    user = nullptr;
    // The condition never holds, so this pumps for the whole timeout and gives a late event the
    // chance to show up.
    PumpUntil([] { return false; }, 100);
    EXPECT_EQ(sink.events.size(), before);
    std::size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path()))
        files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 0u);
}

}  // namespace
}  // namespace ky::protocol_test
