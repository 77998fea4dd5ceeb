// The self-update end to end: the sandbox's update host offers the library built one version
// higher and signed with this build tree's test key; a host process that loaded the current
// library gets it replaced and still logs in; the next process runs the new code and removes the
// backup.
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "Sandbox.h"
#include "SandboxUpdate.h"
#include "support/file_fixtures.h"
#include "update_test_util.h"

extern char** environ;

#if defined(KY_UPDATE_HOST_PATH) && defined(KY_TEST_SANDBOX_PATH)

namespace ky::update_test {
namespace {

using testing::ReadFileBytes;
using testing::WriteFileBytes;

// Runs the host with `args` and the sandbox's endpoints; its standard output and exit status.
struct HostRun {
    int status = -1;
    std::string output;
};

HostRun RunHost(const std::vector<std::string>& args, const std::string& endpoints, const std::string& outFile) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "KYACCOUNT_", 10) != 0) env.emplace_back(*e);
    env.push_back("KYACCOUNT_ENDPOINTS=" + endpoints);
    env.push_back("KYACCOUNT_PASSWORD=demo-password");
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all = {KY_UPDATE_HOST_PATH};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    HostRun run;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.output = ReadFileBytes(outFile);
    return run;
}

TEST(UpdateEndToEnd, SignedHigherVersionReplacesTheLibraryOfARunningHost) {
    TempDir dir;
    const std::string app = dir.path() + "app/", cfg = dir.path() + "config/",
                      offer = dir.path() + "offer/";
    for (const std::string& d : {app, cfg, offer}) ASSERT_TRUE(platform::CreateDirectories(d));
    const std::string key = ReadFileBytes(KY_UPDATE_TEST_KEY);
    ASSERT_FALSE(key.empty());
    std::string current, next, error;
    ASSERT_TRUE(sign::SignLibraryBytes(ReadFileBytes(KY_UPDATE_LIB_CURRENT), key, current, error)) << error;
    ASSERT_TRUE(sign::SignLibraryBytes(ReadFileBytes(KY_UPDATE_LIB_NEXT), key, next, error)) << error;
    const std::string library = app + "libKyAccount.so";
    WriteFileBytes(library, current);
    WriteFileBytes(offer + "libKyAccount.so", next);

    sandbox::SandboxOptions options;
    options.dir = dir.path() + "sandbox/";
    options.basePort = 0;
    sandbox::Sandbox sb(options);
    sandbox::RegisterUpdate(sb, offer);
    ASSERT_TRUE(sb.Start(error)) << error;
    httplib::Client control("127.0.0.1", sb.Port(sandbox::Host::kControl));
    const auto announced = control.Post("/control/update/announce",
                                        std::string("{\"version\": \"") + KY_UPDATE_VERSION_NEXT +
                                            "\", \"file\": \"libKyAccount.so\"}",
                                        "application/json");
    ASSERT_TRUE(announced);
    ASSERT_EQ(announced->status, 200) << announced->body;

    // The running host: the library is replaced under it, and it still logs in.
    const std::string trace1 = dir.path() + "trace1.txt";
    HostRun first = RunHost({library, cfg, trace1, "wait-replaced", "login", "demo"}, sb.EndpointsFile(),
                        dir.path() + "out1.txt");
    EXPECT_EQ(first.status, 0) << first.output << ReadFileBytes(trace1);
    EXPECT_NE(first.output.find("replaced\nlogin 0\n"), std::string::npos) << first.output;
    EXPECT_NE(ReadFileBytes(trace1).find(std::string("wstrNewVersion: ") + KY_UPDATE_VERSION_NEXT),
              std::string::npos);
    EXPECT_NE(ReadFileBytes(trace1).find("ReplaceFile succeeded: " + library + " is now version " +
                                         KY_UPDATE_VERSION_NEXT),
              std::string::npos);
    EXPECT_EQ(ReadFileBytes(library), next);
    EXPECT_EQ(ReadFileBytes(library + ".bak"), current);
    EXPECT_FALSE(platform::FileExists(cfg + "KyAccount.ini"));
    EXPECT_FALSE(platform::FileExists(cfg + "libKyAccount.so"));

    // The next process runs the new code, finds nothing newer, and has removed the backup.
    const std::string trace2 = dir.path() + "trace2.txt";
    HostRun second = RunHost({library, cfg, trace2, "loaded-version", "wait-trace",
                          std::string("m_wstrCurFileVersion: ") + KY_UPDATE_VERSION_NEXT},
                         sb.EndpointsFile(), dir.path() + "out2.txt");
    EXPECT_EQ(second.status, 0) << second.output << ReadFileBytes(trace2);
    EXPECT_NE(second.output.find(std::string("loaded ") + KY_UPDATE_VERSION_NEXT + "\n"), std::string::npos)
        << second.output;
    EXPECT_FALSE(platform::FileExists(library + ".bak"));
    EXPECT_EQ(ReadFileBytes(library), next);

    // The component loaded under another file name never updates.
    const std::string renamed = app + "libKyAccount-copy.so";
    WriteFileBytes(renamed, current);
    const std::string trace4 = dir.path() + "trace4.txt";
    HostRun other = RunHost({renamed, cfg, trace4, "wait-trace", "not libKyAccount.so: no update", "login",
                             "demo"},
                            sb.EndpointsFile(), dir.path() + "out4.txt");
    EXPECT_EQ(other.status, 0) << other.output << ReadFileBytes(trace4);
    EXPECT_EQ(ReadFileBytes(renamed), current);
    EXPECT_EQ(ReadFileBytes(trace4).find("StartUpdate"), std::string::npos);

    // A host that exits while the configuration download hangs ends cleanly.
    const auto stalled = control.Post("/control/faults", R"({"server":"update","kind":"stall"})",
                                      "application/json");
    ASSERT_TRUE(stalled);
    ASSERT_EQ(stalled->status, 200) << stalled->body;
    const std::string trace3 = dir.path() + "trace3.txt";
    HostRun third = RunHost({library, cfg, trace3, "wait-trace", "StartUpdate"}, sb.EndpointsFile(),
                            dir.path() + "out3.txt");
    EXPECT_EQ(third.status, 0) << third.output << ReadFileBytes(trace3);
    EXPECT_EQ(ReadFileBytes(library), next);
}

}  // namespace
}  // namespace ky::update_test

#endif
