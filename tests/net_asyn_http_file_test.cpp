// asyn_http_file against Debian's nginx and scripted faults: results 0/1/2, "Last-Modified" on
// the file, 304, errors, no temporary file left behind, destruction mid-download.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "net/asyn/asyn_http_file.h"
#include "net_asyn_util.h"
#include "support/LoopbackServer.h"
#include "support/NginxServer.h"
#include "support/fault_files.h"
#include "support/file_fixtures.h"
#include "support/pump_util.h"

namespace ky::testing {
namespace {

using namespace win32::net;

// Runs downloads against a local nginx, a scripted LoopbackServer and raw socket scripts, then
// looks at what is left on disk. download only says whether a transfer began; the test pumps until
// the recorder's outcome count rises, and the outcome is then in ev.results or, for a failure
// without a kept file, in ev.errors. The recorder is declared before the downloader, so it is
// destroyed after it and callbacks have a live target. Most tests also check that the ".tmp" file
// beside the target is gone. MTime gives whole seconds, or -1 when stat fails.
std::int64_t MTime(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : -1;
}

// True for folders as well as files. Any stat failure counts as absent, and a link whose target is
// gone does too.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

TEST(HttpDate, LastModifiedParserAcceptsOnlyTheRfc1123Shape) {
    std::int64_t t = 0;
    ASSERT_TRUE(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT", t));
    EXPECT_EQ(t, 784111777);
    EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // t still holds 784111777, so reading 0 shows that the parser wrote it. Zero is a valid time,
    // which is why success is reported by the return value and not by t.
    ASSERT_TRUE(parse_http_date("Thu, 01 Jan 1970 00:00:00 GMT", t));
    EXPECT_EQ(t, 0);
    // Each string breaks the accepted form in one place: zone, letter case, name length, comma, a
    // day of 0 or 32, hour 24, minute or second 60, an overflowing year, or a missing part.
    for (const char* bad : {
             "Sun, 06 Nov 1994 08:49:37 UTC", "sun, 06 Nov 1994 08:49:37 GMT",
             "Sunday, 06 Nov 1994 08:49:37 GMT", "Sun 06 Nov 1994 08:49:37 GMT",
             "Sun, 00 Nov 1994 08:49:37 GMT", "Sun, 32 Nov 1994 08:49:37 GMT",
             "Sun, 06 nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
             "Sun, 06 Nov 1994 08:60:00 GMT", "Sun, 06 Nov 1994 08:49:60 GMT",
             "Sun, 06 Nov 1994 08:49 GMT", "Sun, 06 Nov 99999999999 08:49:37 GMT",
             "Sun, 06 Nov 1994 08:49:37", "", "Xyz, 06 Nov 1994 08:49:37 GMT"}) {
        EXPECT_FALSE(parse_http_date(bad, t)) << bad;
    }
}

class HttpFileNginx : public ::testing::Test {
protected:
    // A skip or a failed assertion in SetUp keeps the test body from running, so the tests can use
    // nginx without checking it for null.
    void SetUp() override {
        if (!testkit::NginxServer::Installed()) GTEST_SKIP() << "nginx is not installed (scripts/setup)";
        nginx = std::make_unique<testkit::NginxServer>();
        ASSERT_TRUE(nginx->Ok());
    }
    // One download, pumped to its outcome.
    bool Download(const std::string& url, const std::string& path) {
        // The count is taken before the start so that a second download in the same test waits for
        // its own outcome: with one recorded already, it waits for two. False means a refused
        // start or no outcome in time.
        const std::size_t before = ev.Outcomes();
        if (!file.download(1, url, {}, path)) return false;
        return PumpUntil([&] { return ev.Outcomes() > before; });
    }
    // Created in SetUp, so that nothing is launched where nginx is missing. As the first member it
    // is destroyed last, after the downloader that talks to it.
    std::unique_ptr<testkit::NginxServer> nginx;
    TempDir dir;
    FileRecorder ev;
    asyn_http_file file{&ev};
};

TEST_F(HttpFileNginx, DownloadsGetTheServersTimeAndACurrentFileIsNotFetchedAgain) {
    const std::int64_t served = 1700000000;
    nginx->PutFile("lib.bin", std::string(300000, 'L'), served);
    const std::string target = dir / "lib.bin";
    WriteFileBytes(target, "old");
    // Dates the old copy 1000 seconds after the epoch (access time, then modification time), so
    // that it cannot pass for the served file of 1700000000 and the first download has to fetch
    // the body.
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), (const timespec[2]){{1000, 0}, {1000, 0}}, 0), 0);

    ASSERT_TRUE(Download(nginx->Url("/lib.bin"), target));
    EXPECT_EQ(ev.results, (std::vector<int>{kFileDownloaded}));
    EXPECT_EQ(ReadFileBytes(target), std::string(300000, 'L'));
    // The target carries the server's time, not the time of the download. The second request
    // depends on this, because its If-Modified-Since date has to equal the served one.
    EXPECT_EQ(MTime(target), served);
    EXPECT_EQ(file.response_header("Last-Modified"), format_http_date(served));
    EXPECT_FALSE(Exists(target + ".tmp"));

    ASSERT_TRUE(Download(nginx->Url("/lib.bin"), target));  // If-Modified-Since equals: 304
    EXPECT_EQ(ev.results.back(), kFileCurrent);
    EXPECT_EQ(MTime(target), served);
    ASSERT_TRUE(nginx->WaitForLog(2, 5000));  // nginx logs a request once it has ended
    const auto log = nginx->AccessLog();
    // Two entries for two downloads show that neither was repeated behind the scenes. The spaces
    // around 304 match the status field and not digits inside a longer number.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1].find(" 304 "), std::string::npos) << log[1];
}

TEST_F(HttpFileNginx, EmptyChunkedAndMissingFiles) {
    nginx->PutFile("empty.txt", "");
    const std::string target = dir / "empty.txt";
    // The target has content beforehand, so an empty result proves that a body of zero bytes
    // replaces the old file and is not taken for a missing answer.
    WriteFileBytes(target, "was here");
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), (const timespec[2]){{1000, 0}, {1000, 0}}, 0), 0);
    ASSERT_TRUE(Download(nginx->Url("/empty.txt"), target));
    EXPECT_EQ(ev.results.back(), kFileDownloaded);
    EXPECT_TRUE(Exists(target));
    EXPECT_EQ(ReadFileBytes(target), "");

    nginx->PutFile("part.txt", std::string(50000, 'c'));
    // The page includes another file while it is being served, so nginx cannot announce its length
    // in advance and sends it in chunks. The result is 50000 letters and the final "!", without
    // any chunk framing.
    nginx->PutFile("ssi/page.html", "<!--# include file=\"/part.txt\" -->!");
    ASSERT_TRUE(Download(nginx->Url("/ssi/page.html"), dir / "page.html"));
    EXPECT_EQ(ev.results.back(), kFileDownloaded);
    EXPECT_EQ(ReadFileBytes(dir / "page.html"), std::string(50000, 'c') + "!");

    ASSERT_TRUE(Download(nginx->Url("/missing.txt"), dir / "missing.txt"));
    // The whole list is compared, so this also shows that the two downloads before it raised no
    // error. The body of the 404 page must not end up in the target.
    EXPECT_EQ(ev.errors, (std::vector<int>{404}));
    EXPECT_FALSE(Exists(dir / "missing.txt"));
    EXPECT_FALSE(Exists(dir / "missing.txt.tmp"));
}

TEST(HttpFile, ConnectionFailuresAndRefusedStarts) {
    TempDir dir;
    FileRecorder ev;
    asyn_http_file file(&ev);
    const std::string refused = "http://127.0.0.1:" + std::to_string(testkit::UnusedLoopbackPort()) + "/f";
    // An empty address, an empty path and an https address are refused by the return value alone.
    // They raise no outcome, or the list of errors checked below would hold more than one entry.
    EXPECT_FALSE(file.download(1, "", {}, dir / "f"));
    EXPECT_FALSE(file.download(1, refused, {}, ""));
    EXPECT_FALSE(file.download(1, "https://127.0.0.1/f", {}, dir / "f"));

    ASSERT_TRUE(file.download(1, refused, {}, dir / "f"));
    // The first download is still pending because nothing has been pumped yet, so the object has
    // to refuse a second one. The refusal must not disturb the first, whose outcome follows.
    EXPECT_FALSE(file.download(2, refused, {}, dir / "g"));  // one at a time
    ASSERT_TRUE(PumpUntil([&] { return ev.Outcomes() == 1; }));
    EXPECT_EQ(ev.errors, (std::vector<int>{10061}));

    // The same refused connection now ends as a result and not as an error, because a file at the
    // target can still be used. The error list keeps its single entry from before.
    WriteFileBytes(dir / "f", "kept");
    ASSERT_TRUE(file.download(3, refused, {}, dir / "f"));
    ASSERT_TRUE(PumpUntil([&] { return ev.Outcomes() == 2; }));
    EXPECT_EQ(ev.results, (std::vector<int>{kFileKeptAfterFailure}));
    EXPECT_EQ(ReadFileBytes(dir / "f"), "kept");
}

TEST(HttpFile, TheKitsScriptedFaultsGiveTheirCodesAndLeaveNoFile) {
    testkit::LoopbackServer server(testkit::LoopbackServer::Options{false});
    // A timeoutMs of -1 marks the rows that do not test the time-out. The stalled row waits 200 ms
    // against an answer held for 10000 ms, so the client is the one that gives up.
    struct Row {
        const char* name;
        testkit::Answer answer;
        int code;
        int timeoutMs;
    } rows[] = {
        {"reset", testkit::Answer::Reset(), 10054, -1},
        {"closed without an answer", testkit::Answer::CloseWithoutAnswer(), kHttpErrClosedEarly, -1},
        {"server error", testkit::Answer::Status(500), 500, -1},
        {"redirect to another scheme", testkit::Answer::Redirect(302, "https://127.0.0.1/f"), kHttpErrBadRedirect, -1},
        {"stalled past the time-out", testkit::Answer::Stall(10000), kErrTimeout, 200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.SetAnswer("/f", row.answer);
        TempDir dir;
        // Folder, recorder and downloader are new for each row, so the error list must hold
        // exactly that row's code and no file can come from an earlier row.
        FileRecorder ev;
        asyn_http_file file(&ev);
        file.set_timeout(row.timeoutMs);
        ASSERT_TRUE(file.download(1, server.Url("/f"), {}, dir / "f"));
        ASSERT_TRUE(PumpUntil([&] { return ev.Outcomes() == 1; }));
        EXPECT_EQ(ev.errors, (std::vector<int>{row.code}));
        EXPECT_FALSE(Exists(dir / "f"));
        EXPECT_FALSE(Exists(dir / "f.tmp"));
        server.ReleaseStalled();
    }
}

// The body stalls half-way: the old target stays whole while the new one is written beside it;
// a cut transfer keeps it (result 2), and destruction mid-transfer calls nothing and removes the
// temporary file.
TEST(HttpFile, TheOldTargetStaysWholeUntilTheNewOneReplacesItInOneStep) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "cut");
        // Announces 100000 bytes, sends 50000 and pauses for 300 ms before the script returns,
        // which leaves the transfer short. The pause is the window in which the half-written state
        // can be inspected or the downloader destroyed.
        ScriptServer server([](int fd, ScriptServer& self) {
            ScriptServer::ReadHead(fd);
            ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'n'));
            self.Pause(300);
        });
        TempDir dir;
        FileRecorder ev;
        // Held by pointer so that it can be destroyed in mid-transfer while the recorder lives on
        // to notice a late callback.
        auto file = std::make_unique<asyn_http_file>(&ev);
        const std::string target = dir / "t.bin";
        WriteFileBytes(target, "old content");
        ASSERT_TRUE(file->download(1, server.Url("/t.bin"), {}, target));
        // Waits for all 50000 bytes in the temporary file, which proves that the transfer is under
        // way and that its bytes go there and not into the target.
        ASSERT_TRUE(PumpUntil([&] { return Exists(target + ".tmp") && ReadFileBytes(target + ".tmp").size() == 50000; }));
        EXPECT_EQ(ReadFileBytes(target), "old content");
        if (destroy) {
            file.reset();
            EXPECT_FALSE(Exists(target + ".tmp"));
            // The condition is never true, so this pumps for the full 400 ms. That outlasts the
            // server's pause of 300 ms, so a callback set off by the end of the connection would
            // show up in the count.
            PumpUntil([] { return false; }, 400);
            EXPECT_EQ(ev.Outcomes(), 0u);
        } else {
            ASSERT_TRUE(PumpUntil([&] { return ev.Outcomes() == 1; }));
            EXPECT_EQ(ev.results, (std::vector<int>{kFileKeptAfterFailure}));
            EXPECT_FALSE(Exists(target + ".tmp"));
        }
        EXPECT_EQ(ReadFileBytes(target), "old content");
    }
}

// Hostile servers that would fill the disk: the bound ends each download as soon as the
// length or the bytes received pass it, and nothing of it stays on disk.
TEST(HttpFile, ABodyBeyondTheBoundEndsTheDownloadWhileItArrives) {
    // 65536 bytes, the same figure as the Content-Length of the last row; the two have to be
    // changed together.
    constexpr std::uint64_t kBound = 64 * 1024;
    struct Row {
        const char* name;
        std::string head;
        std::string repeat;  // sent again and again after the head (once when `once`)
        bool once;
        int code;  // 0: downloaded
    } rows[] = {
        {"endless body without a length", "HTTP/1.1 200 OK\r\n\r\n", std::string(4096, 'b'), false, kErrFileTooLarge},
        {"a length above the bound", "HTTP/1.1 200 OK\r\nContent-Length: 10737418240\r\n\r\n",
         std::string(4096, 'b'), false, kErrFileTooLarge},
        {"endless one-byte chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n", false,
         kErrFileTooLarge},
        {"exactly the bound", "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n", std::string(kBound, 'b'), true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The script may refer to row because the server is destroyed at the end of each pass,
        // while the row still exists.
        ScriptServer server([&row](int fd, ScriptServer& self) {
            if (ScriptServer::ReadHead(fd).empty()) return;
            ScriptServer::Send(fd, row.head);
            // Small pieces are joined into blocks of at least 16384 bytes to save calls. A
            // one-byte chunk takes 6 bytes on the wire, so 2731 of them make a block of 16386, and
            // it takes 24 blocks to carry more than 65536 bytes of content. Blocks hold whole
            // chunks, so the framing continues from one to the next.
            std::string block = row.repeat;
            while (!row.once && block.size() < 16384) block += row.repeat;
            do {
                // The endless rows stop here once the client has closed the connection and send
                // fails. MSG_NOSIGNAL turns the broken pipe into an error return; the signal would
                // end the whole test process.
                if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) <= 0) return;
            } while (!row.once && !self.Stopping());
        });
        TempDir dir;
        FileRecorder ev;
        asyn_http_file file(&ev);
        file.set_max_bytes(kBound);
        ASSERT_TRUE(file.download(1, server.Url("/f"), {}, dir / "f"));
        ASSERT_TRUE(PumpUntil([&] { return ev.Outcomes() == 1; }));
        // A body of exactly the bound is accepted, so the limit is inclusive: 65536 bytes pass and
        // only more than that is an error.
        if (row.code == 0) {
            EXPECT_EQ(ev.results, (std::vector<int>{kFileDownloaded}));
            EXPECT_EQ(ReadFileBytes(dir / "f").size(), kBound);
        } else {
            EXPECT_EQ(ev.errors, (std::vector<int>{row.code}));
            EXPECT_FALSE(Exists(dir / "f"));
        }
        EXPECT_FALSE(Exists(dir / "f.tmp"));
    }
}

TEST(HttpFile, ADownloadedFileIsPrivateAndItsRenameIsSynced) {
    testkit::LoopbackServer server(testkit::LoopbackServer::Options{false});
    server.SetAnswer("/f", testkit::Answer::Json("new"));
    TempDir dir;
    WriteFileBytes(dir / "f", "old");
    // The old file is readable by everyone, so the 0600 found later shows that the new file does
    // not take over the mode of the one it replaces.
    ASSERT_EQ(::chmod((dir / "f").c_str(), 0644), 0);
    FaultFiles files(dir.path());
    FaultFilesEnv env(platform::Env::Default(), &files);
    // Installed after the old file is prepared, so the counts below cover the download alone. The
    // setting is global and points at a local object, which must stay alive until it is reset.
    platform::SetEnvForTesting(&env);
    FileRecorder ev;
    asyn_http_file file(&ev);
    // The outcome is kept in plain flags and asserted only after the environment is restored. A
    // failing ASSERT returns from the test at once and would leave the global pointer aimed at a
    // destroyed object.
    const bool started = file.download(1, server.Url("/f"), {}, dir / "f");
    const bool done = started && PumpUntil([&] { return ev.Outcomes() == 1; });
    platform::SetEnvForTesting(nullptr);
    ASSERT_TRUE(done);
    EXPECT_EQ(ev.results, (std::vector<int>{kFileDownloaded}));
    EXPECT_EQ(ReadFileBytes(dir / "f"), "new");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(files.Count(FaultFiles::kRename), 1);
    EXPECT_EQ(files.Count(FaultFiles::kSync), 2);  // the file's data, then the folder with the rename
}

TEST(HttpFile, AFailedRenameLeavesTheTargetInPlace) {
    // A folder at the target path cannot be replaced by a file: the rename fails, and the
    // folder with its content is still there afterwards.
    testkit::LoopbackServer server(testkit::LoopbackServer::Options{false});
    server.SetAnswer("/d", testkit::Answer::Json("new"));
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0700), 0);
    // The content makes the check meaningful: a folder that was removed and created again would
    // exist but be empty.
    WriteFileBytes(dir / "d/inside", "x");
    FileRecorder ev;
    asyn_http_file file(&ev);
    ASSERT_TRUE(file.download(1, server.Url("/d"), {}, dir / "d"));
    ASSERT_TRUE(PumpUntil([&] { return ev.Outcomes() == 1; }));
    ASSERT_EQ(ev.errors.size(), 1u);
    // Any code but 0 will do, since the test is about the failure being reported and not about its
    // number. The transfer itself succeeded, so the temporary file was complete and still has to
    // be removed.
    EXPECT_NE(ev.errors[0], 0);
    EXPECT_EQ(ReadFileBytes(dir / "d/inside"), "x");
    EXPECT_FALSE(Exists(dir / "d.tmp"));
}

}  // namespace
}  // namespace ky::testing
