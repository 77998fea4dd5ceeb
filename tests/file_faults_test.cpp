// Every save and load of the component's files with each system call failing in turn: open,
// write (failed, short, disk full), sync, rename, link, read and close. Whatever fails, nothing
// crashes, a save either reports success with the new bytes in place or leaves the previous
// file byte-identical, and no temporary or partial file stays behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "data/KyDataManager.h"
#include "data/KyPeerId.h"
#include "directory/KyUserPortalManager.h"
#include "module/KySettings.h"
#include "net/asyn/asyn_http_file.h"
#include "platform/library_replace.h"
#include "support/LoopbackServer.h"
#include "support/Pump.h"
#include "support/fault_files.h"
#include "support/temp_dir.h"

namespace ky::testing {
namespace {

namespace fs = std::filesystem;
using Op = FaultFiles::Op;
using Fault = FaultFiles::Fault;

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void Put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename());
    return out;
}

constexpr int kNoReport = -1;  // the save has no result of its own

// One kind of file: where it lies, what else may lie beside it, and a save of the new content.
struct Subject {
    const char* name;
    std::string folder;                  // below the test's folder, with a trailing separator
    std::string file;                    // name inside `folder`
    std::set<std::string> mayRemain;     // besides `file`
    std::function<int(bool newContent)> save;  // 0 saved, 1 reported failure, kNoReport
};

class FileFaults : public ::testing::Test {
protected:
    void SetUp() override {
        Settings s = DefaultSettings();
        s.commonDataFolder = m_dir.path() + "common/";
        SetSettingsForTesting(s);
        platform::SetEnvForTesting(&m_env);
    }
    void TearDown() override {
        platform::SetEnvForTesting(nullptr);
        SetSettingsForTesting(DefaultSettings());
    }

    // Runs `subject`'s save once per watched call of every kind, with that call broken.
    void RunSaves(const Subject& subject) {
        SCOPED_TRACE(subject.name);
        const std::string path = subject.folder + subject.file;
        m_files.Disarm();
        ASSERT_EQ(subject.save(false) == 1, false);
        const std::string before = Slurp(path);
        ASSERT_FALSE(before.empty());
        ASSERT_NE(subject.save(true), 1);
        const std::string after = Slurp(path);
        ASSERT_NE(before, after);
        int counts[FaultFiles::kOpCount];
        for (int op = 0; op < FaultFiles::kOpCount; ++op) counts[op] = m_files.Count(Op(op));
        EXPECT_GT(counts[FaultFiles::kWrite], 0);
        EXPECT_GT(counts[FaultFiles::kRename], 0);

        int rounds = 0;
        for (int op = 0; op < FaultFiles::kOpCount; ++op) {
            std::vector<Fault> faults{FaultFiles::kFail};
            if (op == FaultFiles::kWrite) faults = {FaultFiles::kFail, FaultFiles::kShortWrite,
                                                    FaultFiles::kDiskFull};
            for (int nth = 1; nth <= counts[op]; ++nth) {
                for (Fault fault : faults) {
                    SCOPED_TRACE(std::string(FaultFiles::OpName(Op(op))) + " #" +
                                 std::to_string(nth) + " " + FaultFiles::FaultName(fault));
                    for (const std::string& n : subject.mayRemain) fs::remove(subject.folder + n);
                    Put(path, before);
                    m_files.Arm(Op(op), nth, fault);
                    const int result = subject.save(true);
                    const bool fired = m_files.Fired();
                    m_files.Disarm();
                    if (!fired) continue;  // this path took fewer calls of the kind
                    ++rounds;
                    const std::string now = Slurp(path);
                    if (result == 0) {
                        EXPECT_EQ(now, after);
                    } else if (result == 1) {
                        EXPECT_EQ(now, before);
                    } else {
                        EXPECT_TRUE(now == before || now == after);
                    }
                    // Bytes lost on their way to the disk can never be reported as saved.
                    // (The second sync is the folder's, after the rename: the file is in place.)
                    const bool lost = (op == FaultFiles::kWrite && fault != FaultFiles::kShortWrite) ||
                                      (op == FaultFiles::kSync && nth == 1);
                    if (lost && result != kNoReport) {
                        EXPECT_EQ(result, 1);
                    }
                    if (fault == FaultFiles::kShortWrite && result != kNoReport) {
                        EXPECT_EQ(result, 0);
                    }
                    std::set<std::string> allowed = subject.mayRemain;
                    allowed.insert(subject.file);
                    for (const std::string& n : Names(subject.folder))
                        EXPECT_TRUE(allowed.count(n)) << "left behind: " << n;
                }
            }
        }
        EXPECT_GT(rounds, 4);
    }

    TempDir m_dir;
    FaultFiles m_files{m_dir.path()};
    FaultFilesEnv m_env{platform::Env::Default(), &m_files};
};

TEST_F(FileFaults, AccountDataSaves) {
    CKyDataManager store;
    store.Init(m_dir.path());
    RunSaves({"accountdata.dat", m_dir.path(), "accountdata.dat", {}, [&](bool second) {
                  return store.SaveUserLoginKey("alice", second ? "key-new" : "key-old", 1);
              }});
}

TEST_F(FileFaults, PortalFileSaves) {
    CKyUserPortalManager& portal = CKyUserPortalManager::GetInstance();
    portal.Init(m_dir.path());
    RunSaves({"portal.dat", m_dir.path(), "portal.dat", {}, [&](bool second) {
                  portal.SetLastCheckTimeForTesting(second ? 2 : 1);
                  return portal.SavePortalInfo();
              }});
}

TEST_F(FileFaults, IdentityStoreSaves) {
    const std::string store = GetPubStorePath();
    ASSERT_EQ(store.rfind(m_dir.path(), 0), 0u) << store;
    const std::string folder = fs::path(store).parent_path().string() + "/";
    RunSaves({"pub_store.dat", folder, fs::path(store).filename(), {}, [&](bool second) {
                  SaveIdentityRecord(second ? "DISK-NEW" : "DISK-OLD", "0A1B2C3D4E5F", "Q7Z");
                  return kNoReport;  // a failed write of the store is ignored by design
              }});
}

TEST_F(FileFaults, LibraryReplacement) {
    const std::string target = m_dir.path() + "libKyAccount.so";
    Put(target, "old library bytes");
    RunSaves({"library", m_dir.path(), "libKyAccount.so", {"libKyAccount.so.bak"}, [&](bool second) {
                  if (!second) return 0;  // the old library is already in place
                  return platform::ReplaceLibraryFile(target, target + ".bak",
                                                      "new library bytes, longer") ? 0 : 1;
              }});
}

class PictureSink : public win32::net::asyn_http_file_event {
public:
    void on_asyn_http_file_ready(int, const std::string&, const std::string&, int r) override {
        result = r;
    }
    void on_asyn_http_file_error(int, const std::string&, int) override { result = 99; }
    int result = -1;
};

TEST_F(FileFaults, DownloadedPicture) {
    testkit::LoopbackServer server(testkit::LoopbackServer::Options{.tls = false});
    server.SetAnswer("/image", testkit::Answer::Sized(3000));
    const std::string target = m_dir.path() + "code.jpg";
    Put(target, "the previous picture");
    RunSaves({"picture", m_dir.path(), "code.jpg", {}, [&](bool second) {
                  if (!second) return 0;
                  PictureSink sink;
                  win32::net::asyn_http_file file(&sink);
                  if (!file.download(1, server.Url("/image"), {}, target)) return 1;
                  if (!testkit::PumpUntil([&] { return sink.result >= 0; })) return 1;
                  return sink.result == win32::net::kFileDownloaded ? 0 : 1;
              }});
}

// Loads: a broken open or read takes the load's failure path (an empty table, the default
// server lists), never garbage, and leaves the file as it was.
TEST_F(FileFaults, LoadsFailCleanly) {
    {
        CKyDataManager store;
        store.Init(m_dir.path());
        ASSERT_EQ(store.SaveUserLoginKey("alice", "key-1", 1), 0);
    }
    CKyUserPortalManager& portal = CKyUserPortalManager::GetInstance();
    portal.Init(m_dir.path());  // no file yet: the defaults
    const std::vector<ServerInfo> defaults = portal.LoginServersForTesting();
    PortalFileContent content;
    content.ullLastCheckTime = 5;
    content.vecLoginServerInfo = {{"cached.kyaccount.example", "127.0.0.1", "443"}};
    content.vecPortalServerInfo = content.vecLoginServerInfo;
    std::string bytes;
    ASSERT_TRUE(CKyUserPortalManager::EncodePortalFile(content, bytes));
    Put(m_dir.path() + "portal.dat", bytes);
    const std::string account = Slurp(m_dir.path() + "accountdata.dat");

    for (Op op : {FaultFiles::kOpen, FaultFiles::kRead, FaultFiles::kClose}) {
        SCOPED_TRACE(FaultFiles::OpName(op));
        const bool breaks = op != FaultFiles::kClose;  // a failed close after a whole read is harmless
        m_files.Arm(op, 1);
        CKyDataManager store;
        store.Init(m_dir.path());
        unsigned long long id = 0;
        std::string key;
        EXPECT_EQ(store.GetUserLoginKey("alice", id, key), breaks ? 1 : 0);
        if (!breaks) {
            EXPECT_EQ(key, "key-1");
        }

        m_files.Arm(op, 1);
        portal.Init(m_dir.path());
        EXPECT_EQ(portal.LoginServersForTesting(),
                  breaks ? defaults : content.vecLoginServerInfo);
        m_files.Disarm();
        EXPECT_EQ(Slurp(m_dir.path() + "accountdata.dat"), account);
        EXPECT_EQ(Slurp(m_dir.path() + "portal.dat"), bytes);
    }
}

}  // namespace
}  // namespace ky::testing
