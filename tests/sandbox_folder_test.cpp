// The sandbox's folder and what it keeps there: its authority, accounts and sessions across
// restarts, session lifetimes, seeded runs, nothing left of a run without a folder or of a failed
// start, folders and files it must not trust; and the bounds a hostile client meets.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "Sandbox.h"
#include "SandboxCaptcha.h"
#include "SandboxChannel.h"
#include "SandboxJson.h"
#include "sandbox_requests.h"
#include "support/file_fixtures.h"
#include "support/temp_dir.h"

#ifdef KY_TEST_SANDBOX_PATH

namespace ky::sandbox {
namespace {

// Reads in binary so two files can be compared byte for byte. A file that cannot be opened gives
// an empty string, just as an empty file does.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The folder and base port set here override whatever `options` carried; taking it by value leaves
// the caller's copy alone. An empty `dir` asks for a run without a folder of its own. On failure
// the result is null and `error` holds the reason.
std::unique_ptr<Sandbox> Started(const std::string& dir, std::string& error,
                                 SandboxOptions options = {}) {
    options.dir = dir;
    // No port number is assumed anywhere below: each test asks Port() for the host it wants.
    options.basePort = 0;
    auto sb = std::make_unique<Sandbox>(options);
    RegisterCaptcha(*sb);
    // Returning null also destroys the sandbox that failed to start, so a caller that then looks
    // at the disk sees what is left after its destructor has run.
    if (!sb->Start(error)) return nullptr;
    return sb;
}

// Each call makes its own client, so several threads may call this at once, as the long-poll test
// does. When no answer comes the result is a null value and `status`, if given, is 0; a parse
// error is not reported to the caller.
Json::Value Control(Sandbox& sb, const std::string& method, const std::string& path,
                    const std::string& body = "", int* status = nullptr) {
    httplib::Client c("127.0.0.1", sb.Port(Host::kControl));
    httplib::Result r = method == "GET"      ? c.Get(path.c_str())
                        : method == "DELETE" ? c.Delete(path.c_str())
                        : method == "PUT"    ? c.Put(path.c_str(), body, "application/json")
                                             : c.Post(path.c_str(), body, "application/json");
    Json::Value v;
    std::string error;
    if (status) *status = r ? r->status : 0;
    if (r) ParseStrictJson(r->body, v, error);
    return v;
}

// Counts the direct entries of `dir`, subfolders included, without descending into them. The
// folder must exist, since directory_iterator throws otherwise.
std::size_t FilesIn(const std::string& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// The first sandbox lives in an inner block, so it is fully stopped before the second opens the
// same folder. The two start accounts, demo and guarded, become demo and bob: one added, one
// removed. That is why bob is expected at index 1 later, and guarded there again after the reset.
TEST(SandboxFolder, KeepsItsAuthorityAccountsAndSessionsAcrossRestarts) {
    testing::TempDir tmp("ky-sbx-folder");
    const std::string dir = tmp / "sbx";
    std::string error, session, loginKey;
    {
        auto sb = Started(dir, error);
        ASSERT_TRUE(sb) << error;
        Control(*sb, "POST", "/control/accounts", R"({"userName":"bob","password":"pw","userID":30001})");
        Control(*sb, "PUT", "/control/accounts/bob",
                R"({"userName":"bob","password":"pw2","userID":30001,"nickName":"Bobby"})");
        Control(*sb, "DELETE", "/control/accounts/guarded");
        // Handed straight to the service, with no connection involved. The password is the edited
        // one, so a 0 here already shows that the PUT took effect before the restart is tested.
        const Json::Value ok = Answer(sb->Service().Handle("/login", Request(LoginMembers("bob", "pw2"))));
        ASSERT_EQ(ok["errorCode"].asString(), "0");
        session = ok["sessionID"].asString();
        loginKey = ok["loginKey"].asString();
        std::filesystem::copy_file(dir + "/cacert.pem", tmp / "copied-ca.pem");
    }
    // The endpoints of a run that has ended must not be left for a client to find, unlike the
    // authority and the state, which stay.
    EXPECT_FALSE(std::filesystem::exists(dir + "/sandbox.json"));
    auto sb = Started(dir, error);
    ASSERT_TRUE(sb) << error;
    // Equal bytes mean the authority was loaded again; a newly made one would have another key and
    // so another certificate.
    EXPECT_EQ(Slurp(dir + "/cacert.pem"), Slurp(tmp / "copied-ca.pem"));
    EXPECT_NE(sb->StartNote().find("as the last run left them"), std::string::npos);

    // A client that kept the first run's CA bundle still reaches the login servers.
    httplib::SSLClient login("127.0.0.1", sb->Port(Host::kLogin1));
    login.set_ca_cert_path((tmp / "copied-ca.pem").c_str());
    // With verification on, the handshake succeeds only if the second run's server certificate
    // chains to the authority in the copy taken during the first run.
    login.enable_server_certificate_verification(true);
    // The key login names bob by his user ID, 30001. A 0 shows that the login key issued before
    // the restart is still accepted.
    const auto r = login.Post("/loginkey", Request({{"userName", "30001"}, {"loginKey", loginKey}}),
                              "application/json");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(Code(Reply{r->status, r->body}), 0);

    const Json::Value accounts = Control(*sb, "GET", "/control/accounts");
    ASSERT_EQ(accounts["accounts"].size(), 2u);
    EXPECT_EQ(accounts["accounts"][1]["nickName"].asString(), "Bobby");
    bool kept = false;
    for (const SessionInfo& s : sb->Service().Sessions()) kept = kept || s.sessionID == session;
    EXPECT_TRUE(kept);
    // The start accounts stay what a reset returns to.
    Control(*sb, "POST", "/control/reset", "{}");
    EXPECT_EQ(Control(*sb, "GET", "/control/accounts")["accounts"][1]["userName"].asString(), "guarded");
}

// Moves the sandbox's clock instead of waiting. With a lifetime of 600 seconds, an offset of 590
// leaves ten seconds for the steps in between, and 601 is past the end however fast the test runs.
TEST(SandboxFolder, SessionsExpireAfterTheirLifetime) {
    testing::TempDir tmp("ky-sbx-life");
    SandboxOptions options;
    options.sessionLifetime = 600;
    std::string error;
    auto sb = Started(tmp / "sbx", error, options);
    ASSERT_TRUE(sb) << error;
    const Json::Value ok = Answer(sb->Service().Handle("/login", Request(LoginMembers("demo", "demo-password"))));
    const std::map<std::string, std::string> info = {
        {"userID", "10001"}, {"sessionID", ok["sessionID"].asString()}, {"vasid", "2"}};
    const Json::Value sessions = Control(*sb, "GET", "/control/sessions")["sessions"];
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["expires"].asInt64() - sessions[0]["created"].asInt64(), 600);
    Control(*sb, "POST", "/control/clock", R"({"offset":590})");
    EXPECT_EQ(Code(sb->Service().Handle("/getuserinfo", Request(info))), 0);
    Control(*sb, "POST", "/control/clock", R"({"offset":601})");
    // The request served at 590 must not have prolonged the session: a lifetime counted again from
    // that use would still have it accepted at 601.
    EXPECT_EQ(Code(sb->Service().Handle("/getuserinfo", Request(info))), kBadSession);
    EXPECT_EQ(Control(*sb, "GET", "/control/sessions")["sessions"].size(), 0u);
}

// Three runs, each in a fresh folder so that no kept state can explain a match. The seed is 42 in
// all of them and only the `seeded` flag differs, so the third run also shows that the number has
// no effect while the flag is off.
TEST(SandboxFolder, ASeedMakesIssuedValuesReproducible) {
    testing::TempDir tmp("ky-sbx-seed");
    auto run = [&](const std::string& name, bool seeded) {
        SandboxOptions options;
        options.seeded = seeded;
        options.seed = 42;
        std::string error;
        auto sb = Started(tmp / name, error, options);
        EXPECT_TRUE(sb) << error;
        // The ASSERT macros need a function returning void, and this lambda returns a string, so a
        // failed start has to be caught by hand before `sb` is used.
        if (!sb) return std::string();
        const Json::Value ok =
            Answer(sb->Service().Handle("/login", Request(LoginMembers("demo", "demo-password"))));
        httplib::Client picture("127.0.0.1", sb->Port(Host::kPicture));
        // The picture is fetched so that there is a captcha code to read back below. Login and
        // picture come in the same order in each run, as values drawn from one seeded sequence
        // depend on the order of the draws.
        EXPECT_TRUE(picture.Get("/image?t=login"));
        return ok["sessionID"].asString() + " " + ok["loginKey"].asString() + " " +
               ok["secureKey"].asString() + " " + Control(*sb, "GET", "/control/captcha")["code"].asString();
    };
    const std::string first = run("a", true);
    EXPECT_EQ(run("b", true), first);
    EXPECT_NE(run("c", false), first);
}

// Covers both ways a folder can come into being, and the one case where it must survive: whatever
// the sandbox made itself goes, whatever was there before stays.
TEST(SandboxFolder, NothingStaysOfARunWithoutFolderOrOfAFailedStart) {
    testing::TempDir tmp("ky-sbx-leave");
    const char* saved = getenv("TMPDIR");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
    // the variable.
    const std::string before = saved ? saved : "";
    // Points temporary files at this test's own folder, so whatever the run without a folder
    // leaves behind can be counted there.
    setenv("TMPDIR", tmp.path().c_str(), 1);
    std::string error;
    {
        auto sb = Started("", error);
        ASSERT_TRUE(sb) << error;
        // rfind with position 0 matches only at the start, so this checks that the folder lies
        // under the redirected TMPDIR.
        EXPECT_EQ(sb->Dir().rfind(tmp.path(), 0), 0u);
        EXPECT_TRUE(std::filesystem::exists(sb->EndpointsFile()));
    }
    if (saved) setenv("TMPDIR", before.c_str(), 1); else unsetenv("TMPDIR");
    EXPECT_EQ(FilesIn(tmp.path()), 0u);

    SandboxOptions bad;
    // An accounts file that does not exist is a certain way to make a start fail; the same options
    // serve the new folder and the old one.
    bad.accountsFile = tmp / "missing.json";
    EXPECT_FALSE(Started(tmp / "new", error, bad));
    EXPECT_NE(error.find("missing.json"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(tmp / "new"));
    // A folder that was there before stays, with what it held.
    ASSERT_EQ(mkdir((tmp / "old").c_str(), 0700), 0);
    testing::WriteFileBytes(tmp / "old/mine.txt", "x");
    EXPECT_FALSE(Started(tmp / "old", error, bad));
    EXPECT_TRUE(std::filesystem::exists(tmp / "old/mine.txt"));
}

// Each case prepares a folder with one thing wrong and expects the start to refuse it for that
// reason; the last case, with an empty message, expects a start that replaces what was planted.
TEST(SandboxFolder, RefusesFoldersAndFilesItCannotTrust) {
    testing::TempDir tmp("ky-sbx-trust");
    struct Case {
        const char* name;
        // Receives a path that does not exist yet and must create it, as a folder or as a link.
        std::function<void(const std::string& dir)> plant;
        const char* message;  // empty: the start succeeds
    };
    // Lies outside the sandbox's folders and is the target of the planted file links, so a write
    // that followed one of them would change its text.
    const std::string victim = tmp / "victim.txt";
    const Case cases[] = {
        {"writable by others", [](const std::string& d) { mkdir(d.c_str(), 0700); chmod(d.c_str(), 0777); },
         "others may write to it"},
        {"a link to a folder", [&](const std::string& d) { mkdir((tmp / "elsewhere").c_str(), 0700);
                                                           // The target is a private folder in itself, which
                                                           // leaves the link as the only ground for refusal.
                                                           symlink((tmp / "elsewhere").c_str(), d.c_str()); },
         "symbolic link"},
        {"config/ writable by others", [](const std::string& d) { mkdir(d.c_str(), 0700);
                                                                  mkdir((d + "/config").c_str(), 0777);
                                                                  // The umask, commonly 022, would cut the 0777 given
                                                                  // to mkdir down to 0755. chmod is not subject to it,
                                                                  // so the write bit for others is really set.
                                                                  chmod((d + "/config").c_str(), 0777); },
         "others may write to it"},
        {"state.json writable by others", [](const std::string& d) { mkdir(d.c_str(), 0700);
                                                                     testing::WriteFileBytes(d + "/state.json", "{}");
                                                                     chmod((d + "/state.json").c_str(), 0666); },
         "state.json: others may write to it"},
        {"state.json a link", [&](const std::string& d) { mkdir(d.c_str(), 0700);
                                                          symlink(victim.c_str(), (d + "/state.json").c_str()); },
         "symbolic link"},
        {"pki.pem not the sandbox's", [](const std::string& d) { mkdir(d.c_str(), 0700);
                                                                 testing::WriteFileBytes(d + "/pki.pem", "junk");
                                                                 // Mode 0600 rules out a refusal over permissions, so
                                                                 // the error has to come from the contents.
                                                                 chmod((d + "/pki.pem").c_str(), 0600); },
         "four PEM blocks"},
        // Links planted where files are written are replaced, never followed; a CA bundle and
        // endpoints file it did not write are replaced by its own.
        {"planted links and files", [&](const std::string& d) {
             mkdir(d.c_str(), 0700);
             for (const char* f : {"/endpoints.json.new", "/cacert.pem.new", "/sandbox.json.new", "/jump-url.new"})
                 symlink(victim.c_str(), (d + f).c_str());
             symlink(victim.c_str(), (d + "/state.json.new").c_str());
             testing::WriteFileBytes(d + "/cacert.pem", "-----BEGIN CERTIFICATE-----\nforeign\n");
             testing::WriteFileBytes(d + "/endpoints.json", R"({"login":"evil.example"})");
         }, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written afresh each round, so a change found at the end of a round belongs to that case
        // alone.
        testing::WriteFileBytes(victim, "untouched");
        const std::string dir = tmp / ("d" + std::to_string(n++));
        c.plant(dir);
        std::string error;
        auto sb = Started(dir, error);
        if (*c.message) {
            EXPECT_FALSE(sb);
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
        } else {
            ASSERT_TRUE(sb) << error;
            // Called after the start so that the channel's own writes meet the planted links too.
            EXPECT_TRUE(WriteChannelFiles(*sb, error)) << error;
            // Stops the sandbox before the files are read, so writes made while stopping are
            // covered by the checks as well.
            sb.reset();
            EXPECT_EQ(Slurp(dir + "/cacert.pem").find("foreign"), std::string::npos);
            EXPECT_EQ(Slurp(dir + "/endpoints.json").find("evil"), std::string::npos);
        }
        EXPECT_EQ(Slurp(victim), "untouched");
    }
    // Only root may give a folder away with chown, so other users skip this part. The folder is
    // 0700, which leaves its owner as the reason to refuse it.
    if (geteuid() == 0) {
        // A folder of another user.
        const std::string dir = tmp / "theirs";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        std::string error;
        EXPECT_FALSE(Started(dir, error));
        EXPECT_NE(error.find("belongs to user 65534"), std::string::npos) << error;
    }
}

// A raw HTTP exchange: `head` sent, then up to `bodyBytes` of body while the answer is read.
std::string Exchange(int port, const std::string& head, std::size_t bodyBytes) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return "no connection";
    }
    // Ten seconds for each blocking send or receive, so a host that neither reads nor answers
    // cannot hang the test.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Without MSG_NOSIGNAL, writing to a connection the host has already closed would raise
    // SIGPIPE and end the whole test program.
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // The body goes out on a second thread because a host may answer, or stop reading, long before
    // it has all been sent. Sent on this thread, a body larger than the socket buffers could block
    // before the answer was ever read.
    std::thread sender([fd, bodyBytes] {
        const std::string chunk(1 << 20, 'x');
        for (std::size_t sent = 0; sent < bodyBytes; sent += chunk.size())
            if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    });
    std::string answer;
    char buf[4096];
    ssize_t n;
    while (answer.find("\r\n\r\n") == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0)
        answer.append(buf, static_cast<std::size_t>(n));
    // The order matters: shutdown wakes a sender still blocked in send, join waits for it to
    // finish, and only then is the descriptor closed, so its number cannot be reused while the
    // thread still holds it.
    shutdown(fd, SHUT_RDWR);
    sender.join();
    close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

// Reads the VmRSS line of this process, which Linux gives in kB; the 6 skips the label, and stol
// passes over the blanks and stops at the unit. The sandbox runs inside the test program, so its
// memory is included. Gives 0 if the line is not found.
long ResidentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

TEST(SandboxFolder, EveryHostBoundsRequestBodies) {
    testing::TempDir tmp("ky-sbx-body");
    std::string error;
    auto sb = Started(tmp / "sbx", error);
    ASSERT_TRUE(sb) << error;
    // Taken once the sandbox is running, so the memory its start needs is not counted against the
    // requests.
    const long before = ResidentKiB();
    struct Case {
        Host host;
        const char* head;
        // The most that is offered, not what the head announces: the first two cases announce 1
        // GiB and offer 256 MiB (256u << 20). With 0 only the head is sent.
        std::size_t body;
        const char* status;
    };
    const Case cases[] = {
        {Host::kStat, "POST /loginstat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1073741824\r\n\r\n",
         256u << 20, "HTTP/1.1 413"},
        {Host::kControl, "POST /control/accounts/import HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Content-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n",
         256u << 20, "HTTP/1.1 413"},
        {Host::kChannel1, "POST /channel/put HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         64u << 20, "HTTP/1.1 411"},
        {Host::kControl, "POST /control/reset HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n\r\n",
         64u << 20, "HTTP/1.1 411"},
        {Host::kStat, "POST /loginstat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: gzip\r\n"
                      "Content-Length: 100\r\n\r\n", 0, "HTTP/1.1 415"},
        {Host::kUpdate, "POST /files/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\n", 0,
         "HTTP/1.1 400"},
        // No length on a call without a body: what follows is no body of it.
        {Host::kControl, "DELETE /control/log HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 64u << 20,
         "HTTP/1.1 200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        // Twelve characters hold "HTTP/1.1 " and the three-digit code, which leaves the reason
        // phrase out of the comparison.
        EXPECT_EQ(Exchange(sb->Port(c.host), c.head, c.body).substr(0, 12), c.status);
    }
#ifndef __SANITIZE_THREAD__  // its shadow memory grows with every thread's work, not with ours
    // The limit is 64 MiB, written in KiB as 65536. A host that kept even one of the 256 MiB
    // bodies in memory would go well past it.
    EXPECT_LT(ResidentKiB() - before, 64 * 1024);
#else
    (void)before;
#endif
    // A body within the bound is served as before.
    httplib::Client stat("127.0.0.1", sb->Port(Host::kStat));
    const auto r = stat.Post("/loginstat", R"({"statList":[]})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// Five polls from one address ask to wait at the same time. Those beyond the bound are not
// refused: they get their entries at once, without waiting, so all five are answered and at least
// three report no wait.
TEST(SandboxFolder, LongPollsOfTheLogAreBoundedPerClient) {
    testing::TempDir tmp("ky-sbx-poll");
    std::string error;
    auto sb = Started(tmp / "sbx", error);
    ASSERT_TRUE(sb) << error;
    // Polling after the newest entry finds nothing to return, and no service is called meanwhile,
    // so a poll that is allowed to wait stays for its full time and overlaps the others.
    const std::string last = Control(*sb, "GET", "/control/log")["last"].asString();
    std::atomic<int> waited{0}, answered{0};
    std::vector<std::thread> polls;
    for (int i = 0; i < 5; ++i)
        polls.emplace_back([&] {
            // Two seconds stay below httplib's default read timeout of five, which Control leaves
            // in place, so a waiting poll is still answered in time.
            const Json::Value a = Control(*sb, "GET", "/control/log?after=" + last + "&wait=2000");
            if (a["waited"].asBool()) ++waited;
            if (a.isMember("entries")) ++answered;
        });
    for (std::thread& t : polls) t.join();
    EXPECT_EQ(answered.load(), 5);
    EXPECT_LE(waited.load(), 2);
}

}  // namespace
}  // namespace ky::sandbox

#endif  // KY_TEST_SANDBOX_PATH
