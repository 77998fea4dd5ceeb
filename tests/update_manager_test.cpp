// The update manager's pass, driven through its download callbacks: what it fetches, what it
// installs, and every input that must leave the library byte-identical with the reason traced.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "module/KySettings.h"
#include "module/KyTrace.h"
#include "net_asyn_util.h"
#include "services/KyAccountUpdateManager.h"
#include "support/LoopbackServer.h"
#include "support/file_fixtures.h"
#include "support/pump_util.h"
#include "update_test_util.h"

namespace ky::update_test {
namespace {

using testing::ReadFileBytes;
using testing::WriteFileBytes;

// Records what the manager asks for; the test delivers the outcome.
class FakeDownload final : public CKyUpdateDownload {
public:
    struct Call {
        std::string url, path;
        std::uint64_t maxBytes;
        std::uint32_t deadlineMs;
    };
    bool download(int, const std::string& url, const std::string& path, std::uint64_t maxBytes,
                  std::uint32_t deadlineMs) override {
        if (busy || url.empty() || path.empty()) return false;
        busy = true;
        calls.push_back({url, path, maxBytes, deadlineMs});
        return true;
    }
    void reset() override {
        busy = false;
        ++resets;
    }
    std::vector<Call> calls;
    bool busy = false;
    int resets = 0;
};

constexpr const char* kFileUrl = "http://127.0.0.1:8123/files/libKyAccount.so";

std::string Ini(const std::string& version, const std::string& url = kFileUrl) {
    return "[KyAccount]\r\nversion=" + version + "\r\nurl=" + url + "\r\n";
}

class UpdateManager : public ::testing::Test {
protected:
    void SetUp() override {
        Settings s = DefaultSettings();
        s.updateHost = {"127.0.0.1", 8123};
        SetSettingsForTesting(s);
        trace::SetTraceFile("/dev/null");
        trace::SetTraceCaptureForTesting([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_traceLock);
            m_trace += line + "\n";
        });
        ::testing::internal::CaptureStdout();  // the enable message
        trace::SetTraceLevel(trace::kLevel);
        ::testing::internal::GetCapturedStdout();

        libDir = dir.path() + "lib/";
        cfgDir = dir.path() + "cfg/";
        ASSERT_TRUE(platform::CreateDirectories(libDir));
        ASSERT_TRUE(platform::CreateDirectories(cfgDir));
        library = libDir + "libKyAccount.so";
        oldBytes = Signed(FakeLibrary("1.0.9.2"), key);
        newBytes = Signed(FakeLibrary("1.0.9.3", 5000), key);
        WriteFileBytes(library, oldBytes);
        Fresh(library);
    }
    void TearDown() override {
        manager.reset();
        trace::SetTraceLevel(0);
        trace::SetTraceCaptureForTesting({});
        trace::SetTraceFile("");
        SetSettingsForTesting(DefaultSettings());
    }

    // A new manager that takes `module` as the loaded library.
    void Fresh(const std::string& module) {
        manager = std::make_unique<CKyAccountUpdateManager>();
        auto fake = std::make_unique<FakeDownload>();
        download = fake.get();
        manager->SetDownloadForTesting(std::move(fake));
        manager->SetModulePathForTesting(module);
        manager->SetPublisherKeysForTesting({key.pub});
    }

    // A new manager that fetches for real from the update host at 127.0.0.1:`port`.
    void Real(int port) {
        Settings s = DefaultSettings();
        s.updateHost = {"127.0.0.1", static_cast<std::uint16_t>(port)};
        SetSettingsForTesting(s);
        manager = std::make_unique<CKyAccountUpdateManager>();
        download = nullptr;
        manager->SetModulePathForTesting(library);
        manager->SetPublisherKeysForTesting({key.pub});
    }

    // The running download completes with `bytes` at its target.
    void Deliver(const std::string& bytes) {
        ASSERT_TRUE(download->busy);
        const FakeDownload::Call call = download->calls.back();
        WriteFileBytes(call.path, bytes);
        download->busy = false;
        manager->on_asyn_http_file_ready(0, call.url, call.path, 0);
    }

    std::string TakeTrace() {
        std::lock_guard<std::mutex> lock(m_traceLock);
        return std::exchange(m_trace, {});
    }

    TempDir dir;
    TestKey key = TestKey::Generate();
    std::string libDir, cfgDir, library, oldBytes, newBytes;
    std::unique_ptr<CKyAccountUpdateManager> manager;
    FakeDownload* download = nullptr;

private:
    std::mutex m_traceLock;
    std::string m_trace;
};

TEST_F(UpdateManager, OfferedHigherSignedVersionReplacesTheLibrary) {
    manager->Init(cfgDir);
    ASSERT_EQ(download->calls.size(), 1u);
    EXPECT_EQ(download->calls[0].url, "http://127.0.0.1:8123/7.9/normal/KyAccount.ini");
    EXPECT_EQ(download->calls[0].path, cfgDir + "KyAccount.ini");
    EXPECT_EQ(download->calls[0].maxBytes, CKyAccountUpdateManager::kMaxCfgBytes);
    EXPECT_EQ(download->calls[0].deadlineMs, CKyAccountUpdateManager::kCfgDeadlineMs);
    EXPECT_TRUE(manager->IsBusyForTesting());

    Deliver(Ini("1.0.9.3"));
    ASSERT_EQ(download->calls.size(), 2u) << TakeTrace();
    EXPECT_EQ(download->calls[1].url, kFileUrl);
    EXPECT_EQ(download->calls[1].path, cfgDir + "libKyAccount.so");
    EXPECT_EQ(download->calls[1].maxBytes, CKyAccountUpdateManager::kMaxLibraryBytes);
    EXPECT_EQ(download->calls[1].deadlineMs, CKyAccountUpdateManager::kLibraryDeadlineMs);
    EXPECT_FALSE(platform::FileExists(cfgDir + "KyAccount.ini"));

    Deliver(newBytes);
    EXPECT_EQ(ReadFileBytes(library), newBytes);
    EXPECT_EQ(ReadFileBytes(library + ".bak"), oldBytes);
    EXPECT_FALSE(platform::FileExists(cfgDir + "libKyAccount.so"));
    EXPECT_FALSE(manager->IsBusyForTesting());

    const std::string trace = TakeTrace();
    std::size_t at = 0;
    for (const std::string& line : std::vector<std::string>{
             "[.\\KyAccountUpdateManager - CKyAccountUpdateManager::Init - ",
             "m_wstrCfgFilePath: " + cfgDir + "KyAccount.ini",
             "m_wstrNewFilePath: " + cfgDir + "libKyAccount.so",
             "m_wstrCurFilePath: " + library,
             "m_wstrCurFileBackupPath: " + library + ".bak",
             "StartUpdate",
             "getfile " + cfgDir + "KyAccount.ini",
             "m_wstrNewFileVersion: 1.0.9.3",
             "m_wstrCurFileVersion: 1.0.9.2",
             "NewFileUrl: " + std::string(kFileUrl),
             "DownLoadNewFile",
             "getfile " + cfgDir + "libKyAccount.so",
             "CKyAccountUpdateManager::ReplaceFileW - ",
             "] ReplaceFile\n",
             "wstrNewVersion: 1.0.9.3, m_wstrNewFileVersion: 1.0.9.3",
             "m_wstrCurFileVersion: 1.0.9.2",
             "ReplaceFile succeeded: " + library + " is now version 1.0.9.3 (was 1.0.9.2, kept as " +
                 library + ".bak)",
         }) {
        const std::size_t found = trace.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << trace;
        at = found + line.size();
    }
    EXPECT_EQ(trace.find("failed"), std::string::npos) << trace;
}

TEST_F(UpdateManager, BadInputLeavesTheLibraryByteIdentical) {
    const TestKey other = TestKey::Generate();
    std::string flipped = newBytes;
    flipped[200] ^= 0x40;
    // A valid trailer of the trusted key, made for another file of the same length.
    std::string otherContent = FakeLibrary("1.0.9.3", 5000);
    otherContent.replace(1000, 1000, std::string(1000, 'z'));
    const std::string otherBytes = otherContent + newBytes.substr(otherContent.size());
    std::string longClaim = newBytes;
    longClaim[newBytes.size() - 16] = static_cast<char>(longClaim[newBytes.size() - 16] + 9);

    struct Row {
        const char* name;
        std::string ini;
        std::optional<std::string> file;  // delivered when the manager asks for the library
        const char* reason;
    } rows[] = {
        {"not an INI file", std::string("\x7f\x01\xff\xfe binary\0junk", 17), {},
         "offered version is not higher"},
        {"no version", "[KyAccount]\nurl=" + std::string(kFileUrl) + "\n", {},
         "offered version is not higher"},
        {"nonsense version", Ini("banana"), {}, "offered version is not higher"},
        {"equal version", Ini("1.0.9.2"), {}, "offered version is not higher"},
        {"lower version", Ini("1.0.8.99"), {}, "offered version is not higher"},
        {"larger than a configuration is", Ini("1.0.9.3") + std::string(64 * 1024, ';'), {},
         "configuration unreadable, err 223"},
        {"huge numbers", Ini("99999999999.4294967296.0.0"), newBytes, "version not match"},
        {"another host", Ini("1.0.9.3", "http://evil.example/libKyAccount.so"), {}, "NewFileUrl refused"},
        {"a look-alike host", Ini("1.0.9.3", "http://127.0.0.1:8123@evil.example/l.so"), {},
         "NewFileUrl refused"},
        {"another port", Ini("1.0.9.3", "http://127.0.0.1:8124/libKyAccount.so"), {}, "NewFileUrl refused"},
        {"another scheme", Ini("1.0.9.3", "https://127.0.0.1:8123/libKyAccount.so"), {},
         "NewFileUrl refused"},
        {"request-line injection", Ini("1.0.9.3", "http://127.0.0.1:8123/a b HTTP/1.1"), {},
         "NewFileUrl refused"},
        {"empty file", Ini("1.0.9.3"), std::string(), "downloaded file carries no version"},
        {"truncated", Ini("1.0.9.3"), newBytes.substr(0, newBytes.size() / 2),
         "signature check failed: not signed"},
        {"unsigned", Ini("1.0.9.3"), FakeLibrary("1.0.9.3"), "signature check failed: not signed"},
        {"another version than announced", Ini("1.0.9.3"), Signed(FakeLibrary("1.0.9.4"), key),
         "version not match"},
        {"announced 1.0.10 reads higher, the file says 1.0.10.0", Ini("1.0.10"),
         Signed(FakeLibrary("1.0.10.0"), key), "version not match"},
        {"signed with another key", Ini("1.0.9.3"), Signed(FakeLibrary("1.0.9.3"), other),
         "signature check failed: signed by a key that is not trusted"},
        {"signed over other bytes", Ini("1.0.9.3"), otherBytes,
         "signature check failed: signature does not verify"},
        {"a flipped byte", Ini("1.0.9.3"), flipped, "signature check failed: signature does not verify"},
        {"trailer claims more bytes than the file holds", Ini("1.0.9.3"), longClaim,
         "signature check failed: signature trailer does not match the file length"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        WriteFileBytes(library, oldBytes);
        Fresh(library);
        TakeTrace();
        manager->Init(cfgDir);
        Deliver(r.ini);
        if (r.file) {
            ASSERT_EQ(download->calls.size(), 2u) << TakeTrace();
            Deliver(*r.file);
            EXPECT_FALSE(platform::FileExists(cfgDir + "libKyAccount.so"));  // nothing is kept
        } else {
            EXPECT_EQ(download->calls.size(), 1u);
        }
        EXPECT_EQ(ReadFileBytes(library), oldBytes);
        EXPECT_FALSE(platform::FileExists(library + ".bak"));
        EXPECT_FALSE(platform::FileExists(cfgDir + "KyAccount.ini"));
        EXPECT_FALSE(manager->IsBusyForTesting());
        const std::string trace = TakeTrace();
        EXPECT_NE(trace.find(r.reason), std::string::npos) << trace;
    }
}

TEST_F(UpdateManager, AReplacementThatFailsLeavesNoDownloadedLibrary) {
    struct Row {
        const char* name;
        std::function<void()> arrange;  // after the library download started
        const char* reason;
    } rows[] = {
        {"too large",
         [&] { ASSERT_EQ(::truncate((cfgDir + "libKyAccount.so").c_str(), CKyAccountUpdateManager::kMaxLibraryBytes + 1), 0); },
         "downloaded file is too large"},
        {"the old library cannot be kept",
         [&] {
             ASSERT_TRUE(platform::CreateDirectories(library + ".bak/"));
             WriteFileBytes(library + ".bak/inside", "x");
         },
         "ReplaceFile failed"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        WriteFileBytes(library, oldBytes);
        Fresh(library);
        TakeTrace();
        manager->Init(cfgDir);
        Deliver(Ini("1.0.9.3"));
        ASSERT_TRUE(download->busy);
        const FakeDownload::Call call = download->calls.back();
        WriteFileBytes(call.path, newBytes);
        r.arrange();
        download->busy = false;
        manager->on_asyn_http_file_ready(0, call.url, call.path, 0);
        EXPECT_FALSE(platform::FileExists(cfgDir + "libKyAccount.so"));
        EXPECT_EQ(ReadFileBytes(library), oldBytes);
        EXPECT_NE(TakeTrace().find(r.reason), std::string::npos);
        std::filesystem::remove_all(library + ".bak");
    }
}

// Real downloads from hostile update hosts of the test's own: each ends the pass with its code
// and leaves no configuration behind.
TEST_F(UpdateManager, RealDownloadsAreBoundedAndStayOnTheUpdateHost) {
    testing::ScriptServer elsewhere([](int fd, testing::ScriptServer&) {
        if (!testing::ScriptServer::ReadHead(fd).empty())
            testing::ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno");
    });
    struct Row {
        const char* name;
        std::string location;  // empty: an endless configuration instead of a redirect
        const char* reason;
    } rows[] = {
        {"an endless configuration", "", "err 223"},
        {"a redirect to another port",
         "http://127.0.0.1:" + std::to_string(elsewhere.Port()) + "/7.9/normal/KyAccount.ini", "err 26000003"},
        {"a redirect to another host name", "http://localhost:PORT/7.9/normal/KyAccount.ini", "err 26000003"},
        {"a redirect on the update host is followed", "/other.ini", "offered version is not higher"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        testing::ScriptServer host([&r](int fd, testing::ScriptServer& self) {
            const std::string head = testing::ScriptServer::ReadHead(fd);
            if (head.rfind("GET /other.ini ", 0) == 0) {
                testing::ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\n\r\n" + Ini("1.0.9.2"));
            } else if (!r.location.empty()) {
                std::string location = r.location;
                const std::size_t port = location.find("PORT");
                if (port != std::string::npos) location.replace(port, 4, std::to_string(self.Port()));
                testing::ScriptServer::Send(fd, "HTTP/1.1 302 Found\r\nLocation: " + location +
                                                    "\r\nContent-Length: 0\r\n\r\n");
            } else if (!head.empty()) {
                testing::ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\n\r\n[KyAccount]\r\n");
                const std::string block(16384, ';');
                while (!self.Stopping() && ::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
                }
            }
        });
        Real(host.Port());
        TakeTrace();
        manager->Init(cfgDir);
        ASSERT_TRUE(testing::PumpUntil([&] { return !manager->IsBusyForTesting(); }));
        EXPECT_NE(TakeTrace().find(r.reason), std::string::npos);
        EXPECT_FALSE(platform::FileExists(cfgDir + "KyAccount.ini"));
        EXPECT_FALSE(platform::FileExists(cfgDir + "KyAccount.ini.tmp"));
        manager.reset();
    }
    EXPECT_EQ(elsewhere.Connections(), 0);
}

// A host that sends the configuration a byte at a time cannot hold the pass past its deadline,
// and an Init on another thread then starts its own.
TEST_F(UpdateManager, ATrickledConfigurationEndsThePassAtItsDeadline) {
    testing::ScopedVirtualClock clock;
    testing::ScriptServer trickle([](int fd, testing::ScriptServer& self) {
        testing::ScriptServer::ReadHead(fd);
        testing::ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 60000\r\n\r\n");
        while (self.Pause(10)) testing::ScriptServer::Send(fd, ";");
    });
    Real(trickle.Port());
    manager->Init(cfgDir);
    // Bytes keep coming (real time) while the clock moves on in steps below the inactivity
    // time-out: only the deadline ends the download.
    for (std::uint32_t t = 0; t + 10000 < CKyAccountUpdateManager::kCfgDeadlineMs; t += 10000) {
        testing::PumpUntil([] { return false; }, 60);
        clock.AdvanceAndPump(10000);
    }
    EXPECT_TRUE(manager->IsBusyForTesting());
    testing::PumpUntil([] { return false; }, 40);
    clock.AdvanceAndPump(10001);
    EXPECT_FALSE(manager->IsBusyForTesting());
    EXPECT_NE(TakeTrace().find("err 995"), std::string::npos);
    EXPECT_FALSE(platform::FileExists(cfgDir + "KyAccount.ini"));
    EXPECT_FALSE(platform::FileExists(cfgDir + "KyAccount.ini.tmp"));

    Settings s = DefaultSettings();
    s.updateHost = {"127.0.0.1", static_cast<std::uint16_t>(testkit::UnusedLoopbackPort())};
    SetSettingsForTesting(s);
    std::thread([&] {
        manager->Init(cfgDir);
        testing::PumpUntil([&] { return !manager->IsBusyForTesting(); });
        manager.reset();  // its download belongs to this thread
    }).join();
    const std::string trace = TakeTrace();
    EXPECT_EQ(trace.find("an update pass runs on another thread"), std::string::npos) << trace;
    EXPECT_NE(trace.find("StartUpdate"), std::string::npos) << trace;
    EXPECT_NE(trace.find("err 10061"), std::string::npos) << trace;
}

TEST_F(UpdateManager, NeverRollsBackEvenWhenAnnouncementAndFileAgree) {
    manager->Init(cfgDir);
    Deliver(Ini("1.0.9.3"));
    // Meanwhile another process put a newer library in place.
    const std::string newer = Signed(FakeLibrary("1.0.9.4"), key);
    WriteFileBytes(library, newer);
    Deliver(newBytes);
    EXPECT_EQ(ReadFileBytes(library), newer);
    EXPECT_NE(TakeTrace().find("downloaded version is not higher than the loaded one"), std::string::npos);
}

TEST_F(UpdateManager, ComponentUnderAnotherFileNameNeverUpdates) {
    const std::string renamed = libDir + "libKyAccount-copy.so";
    WriteFileBytes(renamed, oldBytes);
    WriteFileBytes(cfgDir + "KyAccount.ini", Ini("1.0.9.3"));
    Fresh(renamed);
    manager->Init(cfgDir);
    EXPECT_TRUE(download->calls.empty());
    EXPECT_FALSE(manager->IsBusyForTesting());
    EXPECT_TRUE(platform::FileExists(cfgDir + "KyAccount.ini"));  // nothing is cleaned up either
    EXPECT_NE(TakeTrace().find("loaded as " + renamed + ", not libKyAccount.so: no update"),
              std::string::npos);
}

TEST_F(UpdateManager, ConfigurationFolderIsUsedAsGiven) {
    // Without a trailing separator the names are glued to the folder's last component.
    const std::string glued = dir.path() + "cfg";
    manager->Init(glued);
    EXPECT_EQ(manager->GetCfgFilePath(), dir.path() + "cfgKyAccount.ini");
    EXPECT_EQ(manager->GetNewFilePath(), dir.path() + "cfglibKyAccount.so");
    ASSERT_EQ(download->calls.size(), 1u);
    EXPECT_EQ(download->calls[0].path, dir.path() + "cfgKyAccount.ini");
    Deliver(Ini("1.0.9.3"));
    ASSERT_EQ(download->calls.size(), 2u);
    EXPECT_EQ(download->calls[1].path, dir.path() + "cfglibKyAccount.so");
    Deliver(newBytes);
    EXPECT_EQ(ReadFileBytes(library), newBytes);

    // The library's own folder as configuration folder: the download would land on the loaded
    // file, so no pass runs and nothing there is deleted.
    WriteFileBytes(library, oldBytes);
    Fresh(library);
    manager->Init(libDir);
    EXPECT_TRUE(download->calls.empty());
    EXPECT_EQ(ReadFileBytes(library), oldBytes);
    EXPECT_NE(TakeTrace().find("m_wstrNewFilePath is the loaded library: no update"), std::string::npos);
}

TEST_F(UpdateManager, InitRemovesWhatAnEarlierRunLeft) {
    // The last one: a replacement killed after naming its new file (its writer is gone).
    const std::vector<std::string> leftovers = {
        cfgDir + "KyAccount.ini", cfgDir + "KyAccount.ini.tmp", cfgDir + "libKyAccount.so",
        cfgDir + "libKyAccount.so.tmp", library + ".bak", platform::TemporaryPathFor(library, 4194303, "a1b2c3")};
    for (const std::string& f : leftovers) WriteFileBytes(f, "left over");
    manager->Init(cfgDir);
    for (const std::string& f : leftovers) EXPECT_FALSE(platform::FileExists(f)) << f;
    EXPECT_EQ(ReadFileBytes(library), oldBytes);
}

TEST_F(UpdateManager, SecondInitAbandonsTheRunningPass) {
    manager->Init(cfgDir);
    Deliver(Ini("1.0.9.3"));
    ASSERT_TRUE(download->busy);  // the library download runs
    WriteFileBytes(cfgDir + "libKyAccount.so", "partial");
    TakeTrace();
    manager->Init(cfgDir);
    EXPECT_FALSE(download->busy);
    EXPECT_FALSE(manager->IsBusyForTesting());
    EXPECT_FALSE(platform::FileExists(cfgDir + "libKyAccount.so"));
    EXPECT_EQ(download->calls.size(), 2u);
    const std::string trace = TakeTrace();
    EXPECT_NE(trace.find("StartUpdate\n"), std::string::npos);
    EXPECT_NE(trace.find("StartUpdate failed"), std::string::npos) << trace;

    // A failed download ends the pass too.
    manager->Init(cfgDir);
    ASSERT_TRUE(download->busy);
    download->busy = false;
    manager->on_asyn_http_file_error(0, download->calls.back().url, 10061);
    EXPECT_FALSE(manager->IsBusyForTesting());
    EXPECT_NE(TakeTrace().find("error get http://127.0.0.1:8123/7.9/normal/KyAccount.ini, err 10061"),
              std::string::npos);
}

TEST_F(UpdateManager, InitOnAnotherThreadLeavesTheRunningPassAlone) {
    manager->Init(cfgDir);
    ASSERT_TRUE(download->busy);
    std::thread([&] { manager->Init(dir.path() + "elsewhere/"); }).join();
    EXPECT_EQ(manager->GetCfgFilePath(), cfgDir + "KyAccount.ini");
    EXPECT_EQ(download->calls.size(), 1u);
    EXPECT_NE(TakeTrace().find("an update pass runs on another thread"), std::string::npos);
    Deliver(Ini("1.0.9.3"));
    Deliver(newBytes);
    EXPECT_EQ(ReadFileBytes(library), newBytes);
}

}  // namespace
}  // namespace ky::update_test
