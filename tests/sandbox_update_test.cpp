// The sandbox's update host and its control calls.
#include <gtest/gtest.h>
#include <httplib.h>

#include "Sandbox.h"
#include "SandboxChannel.h"
#include "SandboxUpdate.h"
#include "data/KyJson.h"
#include "support/file_fixtures.h"
#include "update_test_util.h"

#ifdef KY_TEST_SANDBOX_PATH

namespace ky::update_test {
namespace {

TEST(SandboxUpdate, ServesTheFolderAndWhatIsAnnounced) {
    TempDir dir;
    const std::string folder = dir.path() + "offer/";
    ASSERT_TRUE(platform::CreateDirectories(folder));
    testing::WriteFileBytes(folder + "KyAccount.ini", "[KyAccount]\nversion=0.0.0.1\n");
    // The explicit length 5 keeps the leading zero byte, where a plain literal would end at once.
    // The file thus tests that binary content is served whole.
    testing::WriteFileBytes(folder + "lib.so", std::string("\0lib\xff", 5));

    sandbox::SandboxOptions options;
    options.dir = dir.path() + "sandbox/";
    options.basePort = 0;
    sandbox::Sandbox sb(options);
    // The update service is registered before Start; the ports are asked for afterwards, since
    // basePort 0 names no fixed ones.
    sandbox::RegisterUpdate(sb, folder);
    std::string error;
    ASSERT_TRUE(sb.Start(error)) << error;
    httplib::Client update("127.0.0.1", sb.Port(sandbox::Host::kUpdate));
    httplib::Client control("127.0.0.1", sb.Port(sandbox::Host::kControl));
    auto get = [&](const std::string& path) {
        // Status and body are joined into one string, so one comparison checks both, and a failed
        // connection cannot look like a status.
        auto r = update.Get(path);
        return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
    };
    auto post = [&](const std::string& path, const std::string& body) {
        auto r = control.Post(path, body, "application/json");
        return r ? r->status : 0;
    };

    // With nothing announced, the folder's own ini is served byte for byte, with its bare \n line
    // ends.
    EXPECT_EQ(get("/7.9/normal/KyAccount.ini"), "200 [KyAccount]\nversion=0.0.0.1\n");
    // Nine bytes: "200 " is four and the file is five.
    EXPECT_EQ(get("/files/lib.so"), std::string("200 \0lib\xff", 9));
    EXPECT_EQ(get("/files/KyAccount.ini").substr(0, 3), "200");
    EXPECT_EQ(get("/files/missing.so").substr(0, 3), "404");
    // The path leads out of the folder and back to a lib.so that exists, so the 404 is not due to
    // a missing file.
    EXPECT_EQ(get("/files/../offer/lib.so").substr(0, 3), "404");

    EXPECT_EQ(post("/control/update/announce", R"({"version":"1.0.0.1","file":"lib.so"})"), 200);
    // An announcement takes precedence over the folder's ini. The text is now generated, with \r\n
    // line ends and a url pointing at this host's /files/.
    EXPECT_EQ(get("/7.9/normal/KyAccount.ini"),
              "200 [KyAccount]\r\nversion=1.0.0.1\r\nurl=" + sb.Url(sandbox::Host::kUpdate, "/files/lib.so") +
                  "\r\n");
    // A raw ini is served exactly as given, unchecked, and replaces the earlier announcement.
    EXPECT_EQ(post("/control/update/announce", R"({"ini":"not an ini"})"), 200);
    EXPECT_EQ(get("/7.9/normal/KyAccount.ini"), "200 not an ini");

    // Refused announcements change nothing.
    EXPECT_EQ(post("/control/update/announce", R"({"version":"1.0.0.2","file":"missing.so"})"), 404);
    EXPECT_EQ(post("/control/update/announce", R"({"version":"1.0.0.2","file":"../offer/lib.so"})"), 404);
    EXPECT_EQ(post("/control/update/announce", R"({"version":"1.0.0.2"})"), 400);
    // JSON turns the escapes into real line breaks, which would put a second url line into the
    // generated ini.
    EXPECT_EQ(post("/control/update/announce", R"({"version":"1\r\nurl=x","file":"lib.so"})"), 400);
    EXPECT_EQ(get("/7.9/normal/KyAccount.ini"), "200 not an ini");

    EXPECT_EQ(post("/control/update/withdraw", "{}"), 200);
    EXPECT_EQ(get("/7.9/normal/KyAccount.ini"), "200 [KyAccount]\nversion=0.0.0.1\n");
    // Once withdrawn, the folder's file decides again, and it is looked up per request: removing
    // it gives 404 without a restart.
    std::filesystem::remove(folder + "KyAccount.ini");
    EXPECT_EQ(get("/7.9/normal/KyAccount.ini").substr(0, 3), "404");

    auto state = control.Get("/control/update");
    ASSERT_TRUE(state);
    EXPECT_NE(state->body.find("\"iniRequests\""), std::string::npos) << state->body;
    EXPECT_NE(state->body.find("lib.so"), std::string::npos) << state->body;
}

// A reset sandbox is the one that started: no update on offer, no failing channel host.
TEST(SandboxUpdate, ResetForgetsTheAnnouncementAndTheChannelState) {
    TempDir dir;
    const std::string folder = dir.path() + "offer/";
    ASSERT_TRUE(platform::CreateDirectories(folder));
    testing::WriteFileBytes(folder + "lib.so", "lib");
    sandbox::SandboxOptions options;
    options.dir = dir.path() + "sandbox/";
    options.basePort = 0;
    sandbox::Sandbox sb(options);
    sandbox::RegisterUpdate(sb, folder);
    sandbox::RegisterChannel(sb);
    std::string error;
    ASSERT_TRUE(sb.Start(error)) << error;
    httplib::Client update("127.0.0.1", sb.Port(sandbox::Host::kUpdate));
    httplib::Client control("127.0.0.1", sb.Port(sandbox::Host::kControl));
    auto post = [&](const std::string& path, const std::string& body) {
        auto r = control.Post(path, body, "application/json");
        return r ? r->status : 0;
    };
    auto iniStatus = [&] {
        auto r = update.Get("/7.9/normal/KyAccount.ini");
        return r ? r->status : 0;
    };
    auto failing = [&] {
        auto r = control.Get("/control/channel");
        Json::Value state;
        // Hosts are numbered from 1 in the fail call but from 0 in hostStatus, so host 1 is entry
        // 0. A result of 0 means not failing; -1 means the state could not be read.
        return r && ky::ParseJsonAnswer(r->body, state) ? state["hostStatus"][0].asInt() : -1;
    };
    ASSERT_EQ(post("/control/update/announce", R"({"version":"1.0.0.1","file":"lib.so"})"), 200);
    ASSERT_EQ(post("/control/channel/fail", R"({"host":1,"status":503})"), 200);
    // Both states are confirmed before the reset, so the values after it show a change.
    EXPECT_EQ(iniStatus(), 200);
    EXPECT_EQ(failing(), 503);
    ASSERT_EQ(post("/control/reset", "{}"), 200);
    EXPECT_EQ(iniStatus(), 404);  // the folder has no KyAccount.ini of its own
    EXPECT_EQ(failing(), 0);
}

}  // namespace
}  // namespace ky::update_test

#endif
