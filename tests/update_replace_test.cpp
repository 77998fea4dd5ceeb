// The replacement step: the library path always holds a whole, signed library of the old or the
// new version, however the replacing process dies; the backup is the old file; a process that
// has the old file mapped keeps reading the old bytes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/env.h"
#include "platform/library_replace.h"
#include "support/file_fixtures.h"
#include "update_test_util.h"

extern char** environ;

namespace ky::update_test {
namespace {

using testing::ReadFileBytes;
using testing::WriteFileBytes;

TEST(UpdateReplace, KeepsTheOldFileAsBackupAndTheModeAndTheMapping) {
    TempDir dir;
    const TestKey key = TestKey::Generate();
    const std::string target = dir.path() + "libKyAccount.so";
    const std::string backup = target + ".bak";
    const std::string oldBytes = Signed(FakeLibrary("1.0.9.2", 64 * 1024), key);
    const std::string newBytes = Signed(FakeLibrary("1.0.9.3", 80 * 1024), key);
    WriteFileBytes(target, oldBytes);
    ASSERT_EQ(chmod(target.c_str(), 0750), 0);
    WriteFileBytes(backup, "an older backup");

    const int fd = open(target.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* map = mmap(nullptr, oldBytes.size(), PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    ASSERT_NE(map, MAP_FAILED);

    ASSERT_TRUE(platform::ReplaceLibraryFile(target, backup, newBytes));
    EXPECT_EQ(ReadFileBytes(target), newBytes);
    EXPECT_EQ(ReadFileBytes(backup), oldBytes);
    struct stat st{};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(std::string(static_cast<const char*>(map), oldBytes.size()), oldBytes);
    munmap(map, oldBytes.size());

    // Nothing but the two files is left in the folder.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2);

    // A failure leaves the target as it was.
    const char* step = nullptr;
    EXPECT_FALSE(platform::ReplaceLibraryFile(dir.path() + "missing.so", backup, newBytes, nullptr, &step));
    EXPECT_STREQ(step, "stat");
    EXPECT_FALSE(platform::ReplaceLibraryFile(target, dir.path() + "no/such/folder.bak", oldBytes));
    EXPECT_EQ(ReadFileBytes(target), newBytes);
}

pid_t Spawn(const std::vector<std::string>& args, int stdoutFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The library at `path` checks out: signed by `key`, version 1.0.9.2 or 1.0.9.3.
::testing::AssertionResult ChecksOut(const std::string& path, const TestKey& key) {
    const std::string bytes = ReadFileBytes(path);
    const auto check = platform::VerifyLibrarySignature(bytes, {key.pub});
    if (check != platform::SignatureCheck::kValid)
        return ::testing::AssertionFailure()
               << path << ": " << platform::DescribeSignatureCheck(check) << " (" << bytes.size() << " bytes)";
    std::uint16_t v[4] = {};
    if (!platform::FindFileVersion(platform::SignedContent(bytes), v) || v[0] != 1 || v[1] != 0 ||
        v[2] != 9 || (v[3] != 2 && v[3] != 3))
        return ::testing::AssertionFailure() << path << ": unexpected version";
    return ::testing::AssertionSuccess();
}

#ifdef KY_UPDATE_REPLACER_PATH
TEST(UpdateReplace, KilledReplacementAlwaysLeavesASignedLibrary) {
    TempDir dir;
    const TestKey key = TestKey::Generate();
    const std::string target = dir.path() + "libKyAccount.so";
    const std::string backup = target + ".bak";
    const std::string fileA = dir.path() + "a.so", fileB = dir.path() + "b.so";
    WriteFileBytes(fileA, Signed(FakeLibrary("1.0.9.2", 1 << 20), key));
    WriteFileBytes(fileB, Signed(FakeLibrary("1.0.9.3", (1 << 20) + 333), key));
    WriteFileBytes(target, ReadFileBytes(fileA));

    std::mt19937 rng(4242);
    int midWrite = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = Spawn({KY_UPDATE_REPLACER_PATH, target, backup, fileA, fileB}, fds[1]);
        close(fds[1]);
        ASSERT_GT(pid, 0);
        char started = 0;
        const bool ready = read(fds[0], &started, 1) == 1;
        close(fds[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(ready) << "replacer did not start";
        ASSERT_TRUE(WIFSIGNALED(status));

        ASSERT_TRUE(ChecksOut(target, key));
        if (platform::FileExists(backup)) {
            ASSERT_TRUE(ChecksOut(backup, key));
        }
        // A kill inside a write never damages the target; the temporary file it may leave (only
        // where the file system lacks unnamed files) is what the next opener removes.
        midWrite += platform::RemoveStaleTemporaries(target);
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = e.path().filename();
            EXPECT_FALSE(name.rfind("libKyAccount.so.", 0) == 0 && name != "libKyAccount.so.bak")
                << name;
        }
    }
    RecordProperty("TemporariesLeftByKills", midWrite);
}
#endif

}  // namespace
}  // namespace ky::update_test
