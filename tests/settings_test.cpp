/*
 * Checks where the component's endpoints come from and how its error codes are put into words. A
 * JSON document is laid over a base Settings by ParseEndpointsJson; at run time the file named by
 * KYACCOUNT_ENDPOINTS is read on a reload, GetSettings then returns the result, and
 * KyAccount_GetEndpointsStatus tells the host which source is in use. The file tests change the
 * environment, the settings and the trace hook of the whole process, so their fixture puts these
 * back. The last test runs a separate probe program with and without set-user-ID rights and is
 * built only when KY_ENV_PROBE_PATH is defined.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "kyaccount/ky_host.h"
#include "module/KySettings.h"
#include "module/KyTrace.h"
#include "platform/files.h"
#include "support/run_command.h"

namespace {

using ky::Endpoint;
using ky::Settings;

// The length check must come first: the sizes are unsigned, so for a shorter `s` the subtraction
// would wrap and compare would throw.
bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Settings, DefaultsArePlaceholdersWithTheFixedKeys) {
    Settings s = ky::DefaultSettings();
    ASSERT_EQ(s.loginHosts.size(), 3u);
    ASSERT_EQ(s.channelHosts.size(), 3u);
    ASSERT_EQ(s.timeServers.size(), 4u);
    EXPECT_EQ(s.portalAddresses,
              (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}));
    // Gathers the lists and the single hosts into one vector, 3 + 3 + 4 + 5 = 15 endpoints, so
    // that one loop can hold them to the same rule.
    std::vector<Endpoint> all = s.loginHosts;
    all.insert(all.end(), s.channelHosts.begin(), s.channelHosts.end());
    all.insert(all.end(), s.timeServers.begin(), s.timeServers.end());
    for (const Endpoint* e :
         {&s.portalHost, &s.statHost, &s.pictureHost, &s.updateHost, &s.avatarHost})
        all.push_back(*e);
    for (const Endpoint& e : all) {
        // Names under .example are reserved for documentation, so a build without its own
        // endpoints does not reach a real service. Port 0 stands for the default of the scheme.
        EXPECT_TRUE(EndsWith(e.host, ".example")) << e.host;
        EXPECT_EQ(e.port, 0) << e.host;
    }
    EXPECT_EQ(s.portalFileKey, std::string("MEMBERGATEWAYKIO"));
    // The length is given because the key ends in NUL bytes: built from the literal alone, the
    // string would stop after 13 characters instead of 16.
    EXPECT_EQ(s.accountFileKey, std::string("MEMBERVAULTQZ\0\0\0", 16));
    EXPECT_TRUE(s.caBundlePath.empty());
}

TEST(Settings, PortGoesIntoUrlOnlyWhenNotTheSchemesDefault) {
    // Port 0 and the scheme's own port give the same URL without a port. What is default for one
    // scheme is not for the other: 443 is left out with https but written with http.
    struct Case {
        std::uint16_t port;
        bool https;
        const char* url;
        std::uint16_t effective;
    } cases[] = {
        {0, true, "https://h.example/login", 443},
        {443, true, "https://h.example/login", 443},
        {8443, true, "https://h.example:8443/login", 8443},
        {0, false, "http://h.example/login", 80},
        {80, false, "http://h.example/login", 80},
        {443, false, "http://h.example:443/login", 443},
    };
    for (const Case& c : cases) {
        Endpoint e{"h.example", c.port};
        EXPECT_EQ(e.Url(c.https, "/login"), c.url);
        EXPECT_EQ(e.EffectivePort(c.https), c.effective);
    }
    // An IPv6 host carries its brackets in the setting itself, so the port can be appended after
    // them unchanged.
    EXPECT_EQ((Endpoint{"[2001:2::1]", 8443}).Url(true, "/login"), "https://[2001:2::1]:8443/login");
    EXPECT_EQ((Endpoint{"[2001:2::1]", 0}).Url(false, "/x"), "http://[2001:2::1]/x");
    // A path without a leading slash gets one, so it cannot run into the host name.
    EXPECT_EQ((Endpoint{"h.example", 0}).Url(false, "channel/put?userid=1"),
              "http://h.example/channel/put?userid=1");
    // PortOr falls back to the given port only when the endpoint has 0; a configured 1313 wins
    // over the daytime port 13.
    EXPECT_EQ((Endpoint{"t.example", 0}).PortOr(ky::kDaytimePort), 13);
    EXPECT_EQ((Endpoint{"t.example", 1313}).PortOr(ky::kDaytimePort), 1313);
}

TEST(Settings, DocumentOverridesOnlyWhatItNames) {
    Settings base = ky::DefaultSettings();
    Settings out;
    // Besides the two known members the text holds a comment and an unknown member, neither of
    // which may make the parser refuse it.
    ASSERT_TRUE(ky::ParseEndpointsJson(R"({
        // comments are allowed
        "statHost": {"host": "127.0.0.1", "port": 8080},
        "caBundlePath": "/tmp/ca.pem",
        "someFutureMember": 1
    })",
                                       base, out));
    EXPECT_EQ(out.statHost, (Endpoint{"127.0.0.1", 8080}));
    EXPECT_EQ(out.caBundlePath, "/tmp/ca.pem");
    // Compares whole settings instead of the two fields, so a member that changed without being
    // named in the document would fail the test.
    Settings expected = base;
    expected.statHost = out.statHost;
    expected.caBundlePath = out.caBundlePath;
    EXPECT_EQ(out, expected);
}

TEST(Settings, WrittenDocumentReadsBackTheSameAndHoldsNoKey) {
    Settings s = ky::DefaultSettings();
    // The changes touch single hosts, list entries, IPv6 forms, a lone port and plain paths, so
    // each kind of value makes the round trip at least once.
    s.loginHosts[1] = {"localhost", 40443};
    s.portalHost = {"portal.test.example", 8443};
    s.portalAddresses[3] = "127.0.0.1";
    s.portalAddresses[2] = "[2001:2:0:1::4]";
    s.loginHosts[2] = {"[2001:2:0:1::3]", 8443};
    s.proxy = {"[2001:2:0:1::80]", 3128};
    s.timeServers[0].port = 1313;
    s.commonDataFolder = "/tmp/common/";
    s.caBundlePath = "/opt/\xaf\xe5\xbc\xa0/ca.pem";  // a path is bytes, not always UTF-8
    std::string json = ky::EndpointsJson(s);
    // Both file keys begin with this word, as the defaults test shows, so one search covers the
    // two of them.
    EXPECT_EQ(json.find("MEMBER"), std::string::npos);
    Settings back;
    // Since the document leaves the keys out, they come from the base, which is the same default
    // settings that `s` started from.
    ASSERT_TRUE(ky::ParseEndpointsJson(json, ky::DefaultSettings(), back));
    EXPECT_EQ(back, s);
}

TEST(Settings, MalformedDocumentsKeepTheBaseAndSayWhy) {
    // Each entry breaks one rule: lists must have their full length, ports must be numbers from 0
    // to 65535, a host must be present and hold nothing but a name or address, IPv6 needs brackets
    // and no zone, and a member may not appear twice. One bad part rejects the whole document,
    // even when the rest of it is valid.
    const char* cases[] = {
        "",
        "not json",
        "[1, 2]",
        R"({"statHost": {"host": "a.example"}} trailing)",
        R"({"loginHosts": [{"host": "a.example"}, {"host": "b.example"}]})",
        R"({"loginHosts": "a.example"})",
        R"({"statHost": {"host": "a.example", "port": 70000}})",
        R"({"statHost": {"host": "a.example", "port": -1}})",
        R"({"statHost": {"host": "a.example", "port": "8080"}})",
        R"({"statHost": {"port": 8080}})",
        R"({"statHost": {"host": ""}})",
        R"({"statHost": {"host": "a.example/evil?"}})",
        R"({"statHost": {"host": "a.example:99"}})",
        R"({"statHost": {"host": "a b"}})",
        R"({"portalAddresses": ["192.0.2.1", "192.0.2.2", "192.0.2.3", "300.0.0.1"]})",
        R"({"portalAddresses": ["192.0.2.1"]})",
        R"({"portalAddresses": ["192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:2::1"]})",
        R"({"portalAddresses": ["192.0.2.1", "192.0.2.2", "192.0.2.3", "[192.0.2.4]"]})",
        R"({"statHost": {"host": "2001:2::1"}})",
        R"({"statHost": {"host": "[2001:2::1"}})",
        R"({"statHost": {"host": "[fe80::1%eth0]"}})",
        R"({"statHost": {"host": "[2001:2::1]:80"}})",
        R"({"proxy": {"host": "[not:an:address]"}})",
        R"({"caBundlePath": 5})",
        R"({"statHost": {"host": "a.example"}, "statHost": {"host": "b.example"}})",
    };
    Settings base = ky::DefaultSettings();
    // Differs from the built-in defaults, so the comparison below can tell a fallback to the base
    // from a fallback to the defaults.
    base.statHost = {"base.example", 1};
    for (const char* text : cases) {
        Settings out;
        // Made different from the base beforehand, so the test passes only if a failed parse
        // really writes the base into `out`.
        out.loginHosts.clear();
        std::string error;
        EXPECT_FALSE(ky::ParseEndpointsJson(text, base, out, &error)) << text;
        EXPECT_EQ(out, base) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    // A parser that recursed once per bracket without a depth limit could exhaust the stack on
    // this. The call also shows that the error argument may be left out.
    std::string deep(100000, '[');
    Settings out;
    EXPECT_FALSE(ky::ParseEndpointsJson(deep, base, out));
    EXPECT_EQ(out, base);
}

TEST(Settings, CaBundlePathRule) {
    Settings s;
    // ExecutableFolder returns a path that ends in a slash, which is why names can be appended
    // directly. An unset path means cacert.pem in that folder, a relative one is resolved against
    // it, and an absolute one is used as it stands.
    const std::string exeDir = ky::platform::ExecutableFolder();
    EXPECT_EQ(ky::CaBundlePath(s), exeDir + "cacert.pem");
    s.caBundlePath = "certs/bundle.pem";
    EXPECT_EQ(ky::CaBundlePath(s), exeDir + "certs/bundle.pem");
    s.caBundlePath = "/etc/kyaccount/ca.pem";
    EXPECT_EQ(ky::CaBundlePath(s), "/etc/kyaccount/ca.pem");
}

// Loading from KYACCOUNT_ENDPOINTS; restores the process's settings when done.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process ID keeps test processes that run at the same time from writing to each
        // other's file.
        path_ = ky::platform::TempFolder() + "ky_endpoints_" + std::to_string(getpid()) + ".json";
        ky::trace::SetTraceLevel(4);
        // The hook captures `this`, so it must be taken out again before the fixture is destroyed.
        // The lock covers lines traced from other threads.
        ky::trace::SetTraceCaptureForTesting([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mu_);
            lines_.push_back(line);
        });
    }
    void TearDown() override {
        // The hook goes first, so the remaining steps cannot add lines. The variable is cleared as
        // well, or a later reload in this process would look for the deleted file.
        ky::trace::SetTraceCaptureForTesting({});
        ky::trace::SetTraceLevel(0);
        unsetenv("KYACCOUNT_ENDPOINTS");
        ky::platform::DeleteFileAt(path_);
        ky::SetSettingsForTesting(ky::DefaultSettings());
    }
    // The temporary stream is closed at the end of the statement, so the text is completely on
    // disk before a reload reads it.
    void Write(const std::string& text) { std::ofstream(path_) << text; }
    // Searches the lines gathered since SetUp; they are not cleared between two reloads in one
    // test, so each check needs a text of its own.
    bool Traced(const std::string& part) {
        std::lock_guard<std::mutex> lock(mu_);
        for (const std::string& l : lines_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    std::string path_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

TEST_F(SettingsFile, ReplacesTheDefaults) {
    Write(R"({"loginHosts": [{"host": "localhost", "port": 4443}, {"host": "l2.example"},
                             {"host": "l3.example"}]})");
    setenv("KYACCOUNT_ENDPOINTS", path_.c_str(), 1);
    const Settings& before = ky::GetSettings();
    ky::ReloadSettingsForTesting();
    const Settings& s = ky::GetSettings();
    EXPECT_EQ(s.loginHosts[0], (Endpoint{"localhost", 4443}));
    EXPECT_EQ(s.portalHost, ky::DefaultSettings().portalHost);
    // An earlier reference stays valid after a replacement.
    EXPECT_EQ(before.portalAddresses.size(), 4u);
    // The application is told where they came from, the servers with their ports.
    char text[512];
    // The result is 1 when the file is in use, 0 for the built-in endpoints and -1 when a file was
    // named but could not be used. The status text shows the effective port, so l2.example, given
    // without one, appears with 443.
    EXPECT_EQ(KyAccount_GetEndpointsStatus(text, sizeof text), 1);
    EXPECT_THAT(text, ::testing::StartsWith("endpoints from " + path_ + ": configured login servers "
                                            "https://localhost:4443 https://l2.example:443 "));
    // A short buffer gets a cut but terminated text: eight bytes hold seven characters and the
    // NUL. The return value does not change because of it.
    char shortText[8];
    EXPECT_EQ(KyAccount_GetEndpointsStatus(shortText, sizeof shortText), 1);
    EXPECT_STREQ(shortText, "endpoin");

    // Without the variable a reload goes back to the built-in endpoints instead of keeping those
    // read before.
    unsetenv("KYACCOUNT_ENDPOINTS");
    ky::ReloadSettingsForTesting();
    EXPECT_EQ(KyAccount_GetEndpointsStatus(text, sizeof text), 0);
    EXPECT_THAT(text, ::testing::StartsWith("built-in endpoints: configured login servers "));
}

TEST_F(SettingsFile, UnreadableOrMalformedFileIsTracedAndDefaultsStay) {
    // This file is not created, so the reload fails at opening it, before there is anything to
    // parse.
    setenv("KYACCOUNT_ENDPOINTS", (path_ + ".missing").c_str(), 1);
    ky::ReloadSettingsForTesting();
    EXPECT_EQ(ky::GetSettings(), ky::DefaultSettings());
    EXPECT_TRUE(Traced("unreadable"));
    char text[512];
    EXPECT_EQ(KyAccount_GetEndpointsStatus(text, sizeof text), -1);
    EXPECT_THAT(text, ::testing::StartsWith("endpoints file " + path_ +
                                            ".missing cannot be read (no such file); the "
                                            "built-in endpoints are in use"));

    // The file can be read this time but its port is above 65535. Both the trace and the status
    // text must name the member at fault, so the user can find it in the file.
    Write(R"({"statHost": {"host": "a.example", "port": 99999}})");
    setenv("KYACCOUNT_ENDPOINTS", path_.c_str(), 1);
    ky::ReloadSettingsForTesting();
    EXPECT_EQ(ky::GetSettings(), ky::DefaultSettings());
    EXPECT_TRUE(Traced("statHost.port"));
    EXPECT_EQ(KyAccount_GetEndpointsStatus(text, sizeof text), -1);
    EXPECT_THAT(text, ::testing::HasSubstr(" rejected: statHost.port"));
    // A caller that only wants the result may pass no buffer.
    EXPECT_EQ(KyAccount_GetEndpointsStatus(nullptr, 0), -1);
}

// The words a host shows its user for the codes of OnRequestError and the component's others.
TEST(DescribeError, TransportCodesAndHttpStatusesInWords) {
    // Codes from 1100 up wrap a transport code: 1107 - 1100 = 7 and 11151 - 1100 = 10051, each
    // described by the inner code's words behind a prefix. 1100 and 11100 leave 0 and 10000, which
    // name no failure and so stay unknown. Statuses without words of their own fall back to their
    // class, as 599 and 418 do.
    const std::pair<int, const char*> cases[] = {
        {0, "no error"},
        {6, "server name not found"},
        {7, "connection refused"},
        {28, "timed out"},
        {35, "TLS handshake failed"},
        {60, "certificate not trusted"},
        {77, "CA bundle missing or unusable"},
        {404, "HTTP 404: not found"},
        {503, "HTTP 503: service unavailable"},
        {599, "HTTP server error"},
        {418, "HTTP request refused"},
        {10051, "network unreachable"},
        {10065, "no route to host"},
        {10061, "connection refused"},
        {995, "no answer in time (the connection went silent)"},
        {1107, "transport failure: connection refused"},
        {1160, "transport failure: certificate not trusted"},
        {11151, "transport failure: network unreachable"},
        {1200, "unusable answer (not JSON, or larger than the receive buffer)"},
        {1201, "the machine is offline"},
        {1202, "server certificate rejected while the local clock is wrong"},
        {1203, "CA bundle missing"},
        {25000021, "malformed HTTP answer"},
        {26000002, "too many redirects"},
        {-5, "unknown error"},
        {123456, "unknown error"},
        {1100, "unknown error"},
        {11100, "unknown error"},
    };
    for (const auto& [code, text] : cases) EXPECT_STREQ(KyAccount_DescribeError(code), text) << code;
    // A transport code without words of ours still gets the transport's own, offset too.
    EXPECT_GT(std::strlen(KyAccount_DescribeError(99)), 0u);
    EXPECT_EQ(std::string(KyAccount_DescribeError(1199)),
              std::string("transport failure: ") + KyAccount_DescribeError(99));

    // A service answer's code: its own words, apart from the transport codes it may equal.
    const std::pair<int, const char*> answers[] = {
        {0, "success"},
        {17, "web verification required: show the page at the address given with the answer"},
        {25, "web verification required: show the page at the address given with the answer"},
        {3, "refused by the service (its description says why)"},
        {26, "refused by the service (its description says why)"},
    };
    for (const auto& [code, text] : answers)
        EXPECT_STREQ(KyAccount_DescribeServiceError(code), text) << code;
}

#ifdef KY_ENV_PROBE_PATH

using ky::testing::RunCommand;

// Under a set-user-ID host the invoking user's environment chooses neither the endpoints (the
// CA bundle among them), nor the common data folder, nor the temporary folder.
TEST(SettingsEnvironment, PrivilegedHostIgnoresTheCallersVariables) {
    // Only root can give the copy to another user, which the set-user-ID run below depends on.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-ID copy";
    namespace fs = std::filesystem;
    // mkdtemp replaces the X characters in place, so `tmpl` holds the real folder name afterwards.
    // It also creates the folder for its owner only, which is why the permissions are widened
    // below.
    std::string tmpl = (fs::temp_directory_path() / "ky_setuid_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string dir = tmpl + "/";
    fs::create_directories(dir + "common");
    fs::create_directories(dir + "tmp");
    // Everything open to the probe's user, so only the rule keeps the values out.
    fs::permissions(tmpl, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir + "common", fs::perms::all);
    fs::permissions(dir + "tmp", fs::perms::all);
    std::ofstream(dir + "endpoints.json") << R"({"caBundlePath": "/planted/ca.pem"})";
    const std::string probe = dir + "probe";
    fs::copy_file(KY_ENV_PROBE_PATH, probe);
    // The owner is changed before the mode, because chown can clear the set-user-ID bit.
    ASSERT_EQ(chown(probe.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(probe.c_str(), 04755), 0);
    // Assignments in front of the command set the variables for that one run only and leave the
    // test process's own environment alone.
    const std::string env = "KYACCOUNT_ENDPOINTS='" + dir + "endpoints.json' KYACCOUNT_COMMON_DATA='" +
                            dir + "common' TMPDIR='" + dir + "tmp' ";

    // The control run: the ordinary binary must take up all three values. Without it, their
    // absence in the second run could just mean that they were never read.
    const std::string plain = RunCommand(env + "'" KY_ENV_PROBE_PATH "'");
    EXPECT_NE(plain.find("caBundlePath=/planted/ca.pem\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("commonDataFolder=" + dir + "common/\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("tempFolder=" + dir + "tmp/\n"), std::string::npos) << plain;

    // Started by root but owned by user 65534, the copy runs with an effective user that differs
    // from the real one, and that difference is what has to switch the variables off.
    const std::string privileged = RunCommand(env + "'" + probe + "'");
    // Removed before the skip below can leave the test; the checks that follow need only the
    // captured output and the name in `dir`.
    fs::remove_all(tmpl);
    // The bit has no effect on a file system mounted with nosuid, for example. The run would then
    // prove nothing about the rule, so the test is skipped.
    if (privileged.find("euid=65534\n") == std::string::npos)
        GTEST_SKIP() << "the probe did not run as its set-user-ID owner: " << privileged;
    EXPECT_EQ(privileged.find("/planted/"), std::string::npos) << privileged;
    // The folder name is part of each planted path, so one search rules out the common data folder
    // and the temporary folder together. The temporary folder must then be the fixed /tmp/.
    EXPECT_EQ(privileged.find(dir), std::string::npos) << privileged;
    EXPECT_NE(privileged.find("tempFolder=/tmp/\n"), std::string::npos) << privileged;
}

#endif

}  // namespace
