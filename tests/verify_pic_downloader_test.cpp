// The verification picture downloader through the engine: the key from the first cookie, one
// result per started download, the busy rule, the address, and destruction mid-download.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "module/KySettings.h"
#include "module/KyTrace.h"
#include "net_asyn_util.h"
#include "protocol/KyUserProtocol.h"
#include "services/KyUserVerifyPicDownloader.h"
#include "support/LoopbackServer.h"
#include "support/RawTcpServer.h"
#include "support/account_fakes.h"
#include "support/file_fixtures.h"
#include "support/pump_util.h"

namespace ky::testing {
namespace {

// Keeps the results in the order they arrive, so a test can check how many came as well as what
// they held. The engine gets a pointer to the fixture's instance, which outlives an engine
// declared in a test body.
struct PicEvents : NullProtocolEvents {
    struct Result {
        bool ok;
        std::string path;
        std::string key;
    };
    std::vector<Result> results;
    void OnVerifyPicResult(bool ok, const std::u16string& path, const std::string& key) override {
        // Each UTF-16 unit is cut to one char, which keeps the path intact only as long as it is
        // ASCII.
        results.push_back({ok, std::string(path.begin(), path.end()), key});
    }
};

// Counts the direct entries of a folder. A folder that cannot be opened sets ec and counts as 0,
// so a result of 0 means "empty or not there".
std::size_t FilesIn(const std::string& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
}

// Points the engine's picture host at a local server. Members are destroyed in reverse order, so
// tmpdir goes first and the folder object tmp last, after the server.
class VerifyPic : public ::testing::Test {
protected:
    // Runs once the members exist, so the server has its port and tmpdir is in place before the
    // picture folder is asked for.
    void SetUp() override {
        Settings s = DefaultSettings();
        s.pictureHost = Endpoint{"127.0.0.1", static_cast<std::uint16_t>(server.Port())};
        SetSettingsForTesting(s);
        folder = CKyUserVerifyPicDownloader::PictureFolder();
    }
    void TearDown() override {
        ReloadSettingsForTesting();
    }
    // Body and content type are the same for each answer; just status and headers vary. A 404
    // therefore still carries a picture and perhaps a good cookie, which leaves the status as the
    // sole reason to fail.
    void Serve(std::vector<std::pair<std::string, std::string>> headers, int status = 200) {
        testkit::Answer a;
        a.status = status;
        a.body = kPicture;
        a.contentType = "image/jpeg";
        a.headers = std::move(headers);
        server.SetAnswer("/image", a);
    }
    const std::string kPicture = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(3000, 'j');
    TempDir tmp;
    testkit::LoopbackServer server{testkit::LoopbackServer::Options{false}};
    std::string folder;
    PicEvents events;
    ScopedTmpdir tmpdir{tmp.path()};  // after the server: the kit's certificates stay where they were made
};

TEST_F(VerifyPic, TheKeyIsTheFirstCookiesValueAndOnlyAUsableCookieCountsAsSuccess) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        const char* key;  // empty: failure
    } cases[] = {
        {"value with attributes", {{"Set-Cookie", "vk=abc123; Path=/; HttpOnly"}}, 200, "abc123"},
        {"first cookie only", {{"Set-Cookie", "a=first; Path=/"}, {"Set-Cookie", "b=second;"}}, 200, "first"},
        {"no semicolon", {{"Set-Cookie", "vk=abc"}}, 200, ""},
        {"semicolon before equals", {{"Set-Cookie", "vk;x=abc;"}}, 200, ""},
        {"no cookie", {}, 200, ""},
        {"not found", {{"Set-Cookie", "vk=abc; Path=/"}}, 404, ""},
    };
    CKyUserProtocol engine(&events);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Serve(c.headers, c.status);
        events.results.clear();
        ASSERT_EQ(engine.DownloadVerifyPic("login"), 0);
        ASSERT_TRUE(PumpUntil([&] { return !events.results.empty(); }));
        PumpPending();
        ASSERT_EQ(events.results.size(), 1u);
        const auto& r = events.results[0];
        EXPECT_EQ(r.key, c.key);
        EXPECT_EQ(r.ok, *c.key != 0);
        if (r.ok) {
            EXPECT_EQ(r.path.rfind(folder + "jpg", 0), 0u) << r.path;
            EXPECT_EQ(r.path.substr(r.path.size() - 4), ".jpg");
            EXPECT_EQ(ReadFileBytes(r.path), kPicture);
            struct stat st {};
            ASSERT_EQ(::stat(r.path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);  // the user's alone, as its placeholder was
            std::filesystem::remove(r.path);
        } else {
            EXPECT_EQ(r.path, "");
        }
        EXPECT_EQ(FilesIn(folder), 0u);  // failures leave nothing; the success was removed above
    }
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Nothing is pumped between the two calls, so the first download is still under way when the
// second is asked for.
TEST_F(VerifyPic, ASecondRequestWhileBusyIsRefusedAndOneResultFollows) {
    Serve({{"Set-Cookie", "vk=k1; Path=/"}});
    std::vector<std::string> lines;
    trace::SetTraceFile("/dev/null");
    trace::SetTraceLevel(4);
    trace::SetTraceCaptureForTesting([&](const std::string& l) { lines.push_back(l); });
    CKyUserProtocol engine(&events);
    EXPECT_EQ(engine.DownloadVerifyPic("a b"), 0);
    EXPECT_EQ(engine.DownloadVerifyPic("login"), 1);
    ASSERT_TRUE(PumpUntil([&] { return !events.results.empty(); }));
    // The condition is never true, so this pumps for the full time given and lets a wrongly queued
    // second result show up.
    PumpUntil([] { return false; }, 100);
    // The hook refers to the local vector, so it has to be off before that vector is gone.
    trace::SetTraceCaptureForTesting(nullptr);
    trace::SetTraceLevel(0);
    trace::SetTraceFile("");
    ASSERT_EQ(events.results.size(), 1u);
    EXPECT_TRUE(events.results[0].ok);
    ASSERT_EQ(server.RequestCount(), 1u);
    // The space is escaped on the wire, while the traced address checked below keeps it as it was
    // passed.
    EXPECT_EQ(server.Requests()[0].target, "/image?t=a%20b");
    const std::string url = "strUrl http://127.0.0.1:" + std::to_string(server.Port()) + "/image?t=a b";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(url) != std::string::npos; }));
    for (const std::string& l : lines) EXPECT_EQ(l.find("k1"), std::string::npos) << l;  // the key is never traced
    EXPECT_EQ(engine.DownloadVerifyPic("login"), 0);  // idle again
}

// The server accepts and then stays silent. The clock is declared before the engine, so it is in
// place for the engine's whole life.
TEST_F(VerifyPic, AStalledPictureHostEndsInAFailureAfterTheTimeOutAndFreesTheDownloader) {
    ScopedVirtualClock clock;
    testkit::RawTcpServer silent(testkit::TcpBehaviour::Hold());
    Settings s = DefaultSettings();
    s.pictureHost = Endpoint{"127.0.0.1", static_cast<std::uint16_t>(silent.Port())};
    SetSettingsForTesting(s);
    CKyUserProtocol engine(&events);
    ASSERT_EQ(engine.DownloadVerifyPic("login"), 0);
    ASSERT_TRUE(silent.WaitForConnections(1, 5000));
    PumpUntil([] { return false; }, 50);  // the connection is up and the request sent
    // Stops one short of the limit, where nothing may have happened yet; the 2 added next end at
    // the limit plus 1.
    clock.AdvanceAndPump(kVerifyPicTimeoutMs - 1);
    EXPECT_TRUE(events.results.empty());
    clock.AdvanceAndPump(2);
    ASSERT_EQ(events.results.size(), 1u);
    EXPECT_FALSE(events.results[0].ok);
    EXPECT_EQ(FilesIn(folder), 0u);
    EXPECT_EQ(engine.DownloadVerifyPic("login"), 0);  // not busy any more
}

TEST_F(VerifyPic, AHostThatTricklesItsAnswerIsCutOffAtTheDeadline) {
    ScopedVirtualClock clock;
    ScriptServer trickle([](int fd, ScriptServer& self) {
        ScriptServer::ReadHead(fd);
        // Status and cookie would make this a success if the body were ever complete, but 100000
        // bytes are promised and they come one at a time.
        ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nSet-Cookie: vk=k;\r\nContent-Length: 100000\r\n\r\n");
        while (self.Pause(10)) ScriptServer::Send(fd, "t");
    });
    Settings s = DefaultSettings();
    s.pictureHost = Endpoint{"127.0.0.1", static_cast<std::uint16_t>(trickle.Port())};
    SetSettingsForTesting(s);
    CKyUserProtocol engine(&events);
    ASSERT_EQ(engine.DownloadVerifyPic("login"), 0);
    // Bytes keep coming (real time) while the clock moves on in steps below the inactivity
    // time-out: only the deadline ends the download.
    for (std::uint32_t t = 0; t + 10000 < kVerifyPicDeadlineMs; t += 10000) {
        PumpUntil([] { return false; }, 60);
        clock.AdvanceAndPump(10000);
    }
    EXPECT_TRUE(events.results.empty());
    PumpUntil([] { return false; }, 40);
    clock.AdvanceAndPump(10001);
    ASSERT_EQ(events.results.size(), 1u);
    EXPECT_FALSE(events.results[0].ok);
    EXPECT_EQ(FilesIn(folder), 0u);
}

TEST_F(VerifyPic, AnAnswerBeyondAPicturesSizeIsCutOffAsItArrives) {
    ScriptServer endless([](int fd, ScriptServer& self) {
        ScriptServer::ReadHead(fd);
        ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nSet-Cookie: vk=k;\r\n\r\n");
        const std::string block(65536, 'p');
        while (!self.Stopping() && ::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
        }
    });
    Settings s = DefaultSettings();
    s.pictureHost = Endpoint{"127.0.0.1", static_cast<std::uint16_t>(endless.Port())};
    SetSettingsForTesting(s);
    CKyUserProtocol engine(&events);
    ASSERT_EQ(engine.DownloadVerifyPic("login"), 0);
    ASSERT_TRUE(PumpUntil([&] { return !events.results.empty(); }));
    EXPECT_FALSE(events.results[0].ok);
    EXPECT_EQ(FilesIn(folder), 0u);
}

TEST_F(VerifyPic, DestroyingTheEngineMidDownloadCallsNothingAndLeavesNoFile) {
    ScriptServer slow([](int fd, ScriptServer& self) {
        ScriptServer::ReadHead(fd);
        // Sends 4000 of the 9000 promised bytes, enough to start a file but not to finish it.
        ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nSet-Cookie: vk=x;\r\nContent-Length: 9000\r\n\r\n" + std::string(4000, 'p'));
        self.Pause(2000);
    });
    Settings s = DefaultSettings();
    s.pictureHost = Endpoint{"127.0.0.1", static_cast<std::uint16_t>(slow.Port())};
    SetSettingsForTesting(s);
    auto engine = std::make_unique<CKyUserProtocol>(&events);
    ASSERT_EQ(engine->DownloadVerifyPic("login"), 0);
    // Waits until a partly written file really exists; without that, the check for an empty folder
    // would prove nothing.
    ASSERT_TRUE(PumpUntil([&] {
        for (const auto& e : std::filesystem::directory_iterator(folder))
            if (e.path().extension() == ".tmp") return true;
        return false;
    }));
    engine.reset();
    EXPECT_EQ(FilesIn(folder), 0u);
    // Work still queued for the destroyed engine would run here and show up as a result or a
    // crash.
    PumpUntil([] { return false; }, 100);
    EXPECT_TRUE(events.results.empty());
}

}  // namespace
}  // namespace ky::testing
