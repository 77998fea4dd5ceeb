/*
 * Tests the account store, which keeps login keys and last sequences in two in-memory tables and
 * writes both to one encrypted JSON file. Most tests save through one manager and open a second on
 * the same folder, so that the values compared have passed through the file. A deferred save
 * changes the tables at once but leaves the file to a writer, so tests flush or wait before
 * looking at the disk. The fixture gives each test a new folder and collects trace lines, which
 * serve as evidence of what the store did. The last tests run a separate writer program and are
 * built only if its path is defined.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "data/KyCipher.h"
#include "data/KyDataManager.h"
#include "module/KySettings.h"
#include "module/KyTrace.h"
#include "platform/message_loop.h"
#include "support/file_fixtures.h"

// POSIX leaves this declaration to the program; Spawn passes it on so that the child gets the same
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using ky::CKyDataManager;
using namespace std::string_literals;

using ky::testing::EncryptFileBytes;
using ky::testing::ReadFileBytes;
using ky::testing::WriteFileBytes;

// The length is given because the literal holds 13 characters and three zero bytes, and without it
// the string would end at the first zero.
const std::string kKey("MEMBERVAULTQZ\0\0\0", 16);

// The mutex guards trace_, because a trace line may come from another thread than the one running
// the test.
class DataManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer and the
        // name is read back from the same string.
        std::string tmpl = (fs::temp_directory_path() / "ky_data_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        // The closing slash matters: the store joins folder and file name as they stand.
        dir_ = tmpl + "/";
        file_ = dir_ + "accountdata.dat";
        ky::trace::SetTraceLevel(ky::trace::kLevel);
        // The callback holds a pointer to this fixture, so TearDown has to remove it before the
        // fixture is destroyed.
        ky::trace::SetTraceCaptureForTesting([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            trace_ += line + "\n";
        });
    }
    void TearDown() override {
        ky::trace::SetTraceCaptureForTesting({});
        ky::trace::SetTraceLevel(0);
        fs::remove_all(dir_);
    }
    // Empties the buffer as it returns it, so each call covers just the lines since the one
    // before. Tests call it once and drop the result to start a clean stretch.
    std::string TakeTrace() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(trace_, {});
    }

    // Two users, two positions, one of them negative.
    void Fill(CKyDataManager& m) {
        // A failed ASSERT in this helper leaves Fill but not the test that called it. The values
        // sit at the limits: the largest 64-bit ID, a negative sequence and the largest 32-bit
        // int.
        ASSERT_EQ(m.SaveUserLoginKey("alice", "key-a", 1), 0);
        ASSERT_EQ(m.SaveUserLoginKey("Bob", "key-b", 18446744073709551615ull), 0);
        ASSERT_EQ(m.SaveLastSequence(18446744073709551615ull, -5), 0);
        ASSERT_EQ(m.SaveLastSequence(1, 2147483647), 0);
    }

    std::string dir_, file_;
    std::mutex mutex_;
    std::string trace_;
};

TEST_F(DataManagerTest, LookupsByNameAndId) {
    CKyDataManager m;
    // Init returns 1 when nothing could be loaded, yet the path is set and the saves that follow
    // work.
    EXPECT_EQ(m.Init(dir_), 1);  // no file yet
    ASSERT_EQ(m.SaveUserLoginKey("carol", "k1", 1), 0);
    ASSERT_EQ(m.SaveUserLoginKey("carol", "k2", 2), 0);  // same name, other ID: a second entry
    ASSERT_EQ(m.SaveUserLoginKey("Carol", "k3", 1), 0);  // names are case-sensitive
    ASSERT_EQ(m.SaveUserLoginKey("carol", "k4", 1), 0);  // same name and ID: updated
    ASSERT_EQ(m.GetLoginInfos().size(), 3u);
    // The update went into the existing entry, which kept its place at the front.
    EXPECT_EQ(m.GetLoginInfos()[0].strLoginKey, "k4");

    // "carol" has entries for ID 1 and ID 2, and a lookup by name returns the earlier one. A
    // lookup that finds nothing returns 1 and must leave both outputs as they were, hence the
    // marker values 99 and "untouched".
    struct {
        const char* name;
        int result;
        unsigned long long id;
        const char* key;
    } const lookups[] = {
        {"carol", 0, 1, "k4"}, {"Carol", 0, 1, "k3"}, {"CAROL", 1, 99, "untouched"}, {"", 1, 99, "untouched"}};
    for (const auto& l : lookups) {
        unsigned long long id = 99;
        std::string key = "untouched";
        EXPECT_EQ(m.GetUserLoginKey(l.name, id, key), l.result) << l.name;
        EXPECT_EQ(id, l.id) << l.name;
        EXPECT_EQ(key, l.key) << l.name;
    }

    // The marker 42 shows that a failed lookup does not write to its output.
    int seq = 42;
    EXPECT_EQ(m.GetLastSequence(7, seq), 1);
    EXPECT_EQ(seq, 42);
    ASSERT_EQ(m.SaveLastSequence(7, -3), 0);
    ASSERT_EQ(m.SaveLastSequence(7, 5), 0);
    // The second save for ID 7 replaced -3 with 5 and added no entry.
    ASSERT_EQ(m.GetSequenceInfos().size(), 1u);
    EXPECT_EQ(m.GetLastSequence(7, seq), 0);
    EXPECT_EQ(seq, 5);
}

TEST_F(DataManagerTest, RoundTripKeepsOrderAndValues) {
    CKyDataManager writer;
    writer.Init(dir_);
    Fill(writer);

    CKyDataManager reader;
    ASSERT_EQ(reader.Init(dir_), 0);
    ASSERT_EQ(reader.GetLoginInfos().size(), 2u);
    // Order of insertion, not sorted order: by byte value "Bob" would come before "alice", and ID
    // 1 before 2^64-1.
    EXPECT_EQ(reader.GetLoginInfos()[0].strUserName, "alice");
    EXPECT_EQ(reader.GetLoginInfos()[1].strUserName, "Bob");
    EXPECT_EQ(reader.GetLoginInfos()[1].ullUserID, 18446744073709551615ull);
    EXPECT_EQ(reader.GetLoginInfos()[1].strLoginKey, "key-b");
    ASSERT_EQ(reader.GetSequenceInfos().size(), 2u);
    EXPECT_EQ(reader.GetSequenceInfos()[0].nLastSequence, -5);
    EXPECT_EQ(reader.GetSequenceInfos()[1].ullUserID, 1u);
    EXPECT_EQ(reader.GetSequenceInfos()[1].nLastSequence, 2147483647);
}

// The login path hands the durable write to the store's writer; the file must still follow the
// saves in order, whatever mix of deferred and synchronous saves came first.
TEST_F(DataManagerTest, DeferredSavesReachTheFileInOrder) {
    CKyDataManager writer;
    writer.Init(dir_);
    // Fifty quick saves of one entry give the writer a chance to fall behind, so an older image
    // written late would show as a smaller key number.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(writer.SaveUserLoginKeyDeferred("alice", "key-" + std::to_string(i), 1), 0);
    unsigned long long id = 0;
    std::string key;
    ASSERT_EQ(writer.GetUserLoginKey("alice", id, key), 0);  // the table changed at once
    EXPECT_EQ(key, "key-49");
    ASSERT_EQ(writer.SaveLastSequence(1, 7), 0);  // a synchronous save lands after every deferred
    ASSERT_EQ(writer.SaveUserLoginKeyDeferred("Bob", "key-b", 2), 0);
    // Needed before another manager reads the file, since the save for Bob may still be waiting
    // for the writer.
    writer.FlushDeferredWrites();

    CKyDataManager reader;
    ASSERT_EQ(reader.Init(dir_), 0);
    ASSERT_EQ(reader.GetLoginInfos().size(), 2u);
    EXPECT_EQ(reader.GetLoginInfos()[0].strLoginKey, "key-49");
    EXPECT_EQ(reader.GetLoginInfos()[1].strLoginKey, "key-b");
    int seq = 0;
    EXPECT_EQ(reader.GetLastSequence(1, seq), 0);
    EXPECT_EQ(seq, 7);
    // The mask leaves just the permission bits, which must be read and write for the owner and
    // nothing more.
    EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // "key-4" is also the start of "key-40" to "key-49", so one search covers eleven of the saved
    // keys.
    EXPECT_EQ(TakeTrace().find("key-4"), std::string::npos);

    // Re-pointing the store waits for what is still queued for the old file.
    ASSERT_EQ(writer.SaveUserLoginKeyDeferred("carol", "key-c", 3), 0);
    // This names a different file in the same folder, as the folder text is simply put before the
    // file name.
    writer.Init(dir_ + "other-");
    CKyDataManager again;
    ASSERT_EQ(again.Init(dir_), 0);
    EXPECT_EQ(again.GetLoginInfos().size(), 3u);
}

// A save from an event handler wakes its writer as the pass ends; a flush before then (an Init
// from the same handler) writes the image itself instead of waiting for a writer not yet woken.
TEST_F(DataManagerTest, DeferredSaveFromAHandlerReachesTheFile) {
    CKyDataManager m;
    m.Init(dir_);
    const std::string other = dir_ + "other-";
    int step = 0;
    // The handler runs inside PumpMessages below, which makes the saves happen during a pass of
    // the event loop.
    const ky::platform::HWND hwnd = ky::platform::CreateHiddenWindow(
        [&](ky::platform::UINT, ky::platform::WPARAM, ky::platform::LPARAM) {
            // The counter limits the work to the first message, so any later one cannot repeat the
            // saves.
            if (step++ == 0) {
                // EXPECT is used because ASSERT returns without a value, which does not compile in
                // a lambda that returns bool.
                EXPECT_EQ(m.SaveUserLoginKeyDeferred("alice", "key-a", 1), 0);
                m.Init(other);  // flushes the save just queued, then re-points the store
                EXPECT_EQ(m.SaveUserLoginKeyDeferred("bob", "key-b", 2), 0);
            }
            return true;
        });
    ASSERT_NE(hwnd, 0u);
    ASSERT_TRUE(ky::platform::PostMessage(hwnd, ky::platform::WM_USER, 0, 0));
    ky::platform::PumpMessages(0);
    EXPECT_EQ(step, 1);
    CKyDataManager first;
    ASSERT_EQ(first.Init(dir_), 0);
    // One entry: alice was flushed to the old file before the path changed, and bob must not turn
    // up there.
    EXPECT_EQ(first.GetLoginInfos().size(), 1u);
    // Nothing flushes the second save: the writer woken as the pass ended writes it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(other + "accountdata.dat") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(fs::exists(other + "accountdata.dat"));
    // The flush comes after the file has been seen. An earlier one could write the file itself and
    // hide a writer that was never woken.
    m.FlushDeferredWrites();
    CKyDataManager second;
    ASSERT_EQ(second.Init(other), 0);
    // Both entries are here, since Init on a path without a file keeps the tables and the next
    // write puts all of them out.
    EXPECT_EQ(second.GetLoginInfos().size(), 2u);
    ky::platform::DestroyWindow(hwnd);
}

// A login saves the key it already had: nothing is written while the file is known to hold the
// tables; a change, a store re-pointed at a folder without the file, or a write that failed
// before all write again.
TEST_F(DataManagerTest, DeferredSaveOfWhatTheFileHoldsWritesNothing) {
    // Gives 0 if the file cannot be read. A replacement is created while the old file still
    // exists, so the two cannot share an inode number and a change of number proves a write.
    auto inode = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    CKyDataManager m;
    m.Init(dir_);
    ASSERT_EQ(m.SaveUserLoginKey("alice", "key-a", 1), 0);
    ASSERT_EQ(m.SaveLastSequence(1, 5), 0);
    const auto first = inode(file_);
    ASSERT_NE(first, 0u);
    // Drops the lines of the two saves above, which did write, so that "write data" can come only
    // from the deferred ones.
    TakeTrace();
    ASSERT_EQ(m.SaveUserLoginKeyDeferred("alice", "key-a", 1), 0);
    ASSERT_EQ(m.SaveLastSequenceDeferred(1, 5), 0);
    m.FlushDeferredWrites();
    EXPECT_EQ(inode(file_), first);  // an atomic replace would have made a new file
    const std::string trace = TakeTrace();
    EXPECT_EQ(trace.find("write data"), std::string::npos) << trace;
    // Shows that the save did run and found its entry; otherwise a missing write would prove
    // nothing.
    EXPECT_NE(trace.find("find old data, update"), std::string::npos) << trace;

    // One changed number is enough to make the file out of date and cause a replacement.
    ASSERT_EQ(m.SaveLastSequenceDeferred(1, 6), 0);
    m.FlushDeferredWrites();
    EXPECT_NE(inode(file_), first);

    const std::string other = dir_ + "other-";
    EXPECT_EQ(m.Init(other), 1);  // no file there: the tables stay, the file does not hold them
    ASSERT_EQ(m.SaveUserLoginKeyDeferred("alice", "key-a", 1), 0);
    m.FlushDeferredWrites();
    CKyDataManager reader;
    ASSERT_EQ(reader.Init(other), 0);
    EXPECT_EQ(reader.GetLoginInfos().size(), 1u);

    // Names a folder that does not exist yet, so the first write to it has to fail.
    const std::string later = dir_ + "later/";
    EXPECT_EQ(m.Init(later), 1);
    ASSERT_EQ(m.SaveUserLoginKeyDeferred("alice", "key-a", 1), 0);
    m.FlushDeferredWrites();  // the folder is missing: this write fails
    ASSERT_TRUE(fs::create_directory(later));
    // The values are the same as in the failed attempt. If the store had taken that attempt as
    // written, it would skip this save and no file would appear.
    ASSERT_EQ(m.SaveUserLoginKeyDeferred("alice", "key-a", 1), 0);
    m.FlushDeferredWrites();
    EXPECT_TRUE(fs::exists(later + "accountdata.dat"));
}

TEST_F(DataManagerTest, FileIsOwnerOnlyCiphertextOfStyledJson) {
    CKyDataManager m;
    m.Init(dir_);
    ASSERT_EQ(m.SaveLastSequence(7, -5), 0);
    struct stat st;
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // The mask removes the file type bits that stat returns along with the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string empty =
        "{\n"
        "   \"userlogininfoarray\" : [],\n"
        "   \"usersequenceinfoarray\" : [\n"
        "      {\n"
        "         \"lastsequence\" : -5,\n"
        "         \"userid\" : 7\n"
        "      }\n"
        "   ]\n"
        "}\n";
    // The same text and key give the same bytes, so whole files can be compared. Here the login
    // table is empty and is still written, as an empty array.
    EXPECT_EQ(ReadFileBytes(file_), EncryptFileBytes(empty, kKey));

    ASSERT_EQ(m.SaveUserLoginKey("alice", "key-a", 1), 0);
    const std::string text =
        "{\n"
        "   \"userlogininfoarray\" : [\n"
        "      {\n"
        "         \"loginkey\" : \"key-a\",\n"
        "         \"userid\" : 1,\n"
        "         \"username\" : \"alice\"\n"
        "      }\n"
        "   ],\n"
        "   \"usersequenceinfoarray\" : [\n"
        "      {\n"
        "         \"lastsequence\" : -5,\n"
        "         \"userid\" : 7\n"
        "      }\n"
        "   ]\n"
        "}\n";
    // Independent check with the openssl command line (no padding removal: PKCS#7 stays).
    const std::string cmd = "openssl enc -d -aes-128-ecb -nopad -K 4d454d4245525641554c54515a000000 -in '" + file_ + "'";
    // The key is handed over as hex digits because its zero bytes could not be passed as text.
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string plain;
    char buf[4096];
    // Appends by the count read, so the padding bytes are kept whatever their value, until fread
    // returns 0.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) plain.append(buf, n);
    // A command that is missing or fails shows here and is not mistaken for an empty plain text.
    ASSERT_EQ(::pclose(p), 0);
    // Between 1 and 16 bytes are added, each holding the count. The text is 242 bytes, 2 past a
    // whole block, so 14 bytes of value 14 bring it to 256.
    const std::size_t pad = 16 - text.size() % 16;
    EXPECT_EQ(plain, text + std::string(pad, static_cast<char>(pad)));
}

TEST_F(DataManagerTest, FolderTextIsConcatenatedAsGiven) {
    const std::string folder = dir_ + "cfg";  // no trailing separator
    // The folder really exists, so a path joined with a separator would work too and leave the
    // file inside; the check that the folder is empty would then fail.
    fs::create_directories(folder);
    CKyDataManager m;
    m.Init(folder);
    EXPECT_EQ(m.GetConfigFilePath(), dir_ + "cfgaccountdata.dat");
    ASSERT_EQ(m.SaveLastSequence(1, 1), 0);
    EXPECT_TRUE(fs::exists(dir_ + "cfgaccountdata.dat"));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_NE(TakeTrace().find("m_strConfigFilePath: " + dir_ + "cfgaccountdata.dat"),
              std::string::npos);
}

TEST_F(DataManagerTest, BadFilesFailAndKeepTheTables) {
    CKyDataManager good;
    good.Init(dir_);
    Fill(good);
    const std::string valid = ReadFileBytes(file_);
    ASSERT_EQ(valid.size() % 16, 0u);
    const std::string otherKey("ANOTHERKEY123456", 16);

    // A null trace means that either message will do: with a wrong key or a lost block, the
    // padding check may stop the load or the text may fail to parse. In the sequence row,
    // 4294967296 is 2^32 and would become 0 if cut to 32 bits.
    struct {
        const char* name;
        std::string bytes;
        const char* trace;
    } const cases[] = {
        {"0 bytes", "", "decrypt error"},
        {"not a block multiple", valid.substr(0, valid.size() - 5), "decrypt error"},
        {"last block missing", valid.substr(0, valid.size() - 16), nullptr},
        {"another key", EncryptFileBytes(ky::CKyDataManager::BuildAccountJson({}, {}), otherKey), nullptr},
        {"plain text", std::string(32, '{'), nullptr},
        {"not json", EncryptFileBytes("userid=1", kKey), "not json"},
        {"root an array", EncryptFileBytes("[1,2]", kKey), "not json"},
        {"root a string", EncryptFileBytes("\"x\"", kKey), "not json"},
        {"array is an object", EncryptFileBytes(R"({"userlogininfoarray":{}})", kKey), "not json"},
        {"element not an object", EncryptFileBytes(R"({"usersequenceinfoarray":[1]})", kKey), "not json"},
        {"userid a string", EncryptFileBytes(R"({"userlogininfoarray":[{"userid":"1"}]})", kKey), "not json"},
        {"userid negative", EncryptFileBytes(R"({"usersequenceinfoarray":[{"userid":-1}]})", kKey), "not json"},
        {"sequence out of range",
         EncryptFileBytes(R"({"usersequenceinfoarray":[{"userid":1,"lastsequence":4294967296}]})", kKey),
         "not json"},
        {"name an object", EncryptFileBytes(R"({"userlogininfoarray":[{"username":{}}]})", kKey), "not json"},
        {"key a boolean", EncryptFileBytes(R"({"userlogininfoarray":[{"loginkey":true}]})", kKey), "not json"},
        {"nested too deep", EncryptFileBytes(std::string(100000, '['), kKey), "not json"},
        {"NUL before the text", EncryptFileBytes(std::string("\0{}", 3), kKey), "not json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(file_, c.bytes);
        // Clears earlier lines so that the message found belongs to this case.
        TakeTrace();
        EXPECT_EQ(good.LoadFromFile(), 1);
        const std::string trace = TakeTrace();
        if (c.trace) {
            EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
        } else {
            EXPECT_TRUE(trace.find("decrypt error") != std::string::npos ||
                        trace.find("not json") != std::string::npos)
                << trace;
        }
        // The same manager goes through all the cases, so its tables are checked after each one.
        // Entries taken from a half-read file would show up here.
        ASSERT_EQ(good.GetLoginInfos().size(), 2u);
        EXPECT_EQ(good.GetLoginInfos()[1].strLoginKey, "key-b");
        ASSERT_EQ(good.GetSequenceInfos().size(), 2u);
        EXPECT_EQ(good.GetSequenceInfos()[0].nLastSequence, -5);
    }
    // A file that is absent fails with a message of its own and keeps the tables as well.
    fs::remove(file_);
    EXPECT_EQ(good.LoadFromFile(), 1);
    EXPECT_NE(TakeTrace().find("open file error"), std::string::npos);
    EXPECT_EQ(good.GetLoginInfos().size(), 2u);
}

TEST_F(DataManagerTest, LenientReadsOfWhatTheFileMayHold) {
    // A null userName marks the row without logins, where there is no entry to look at. The last
    // row needs the s suffix, as the text would otherwise lose its NULs and what follows them.
    struct {
        const char* name;
        std::string json;
        std::size_t logins;
        const char* userName;
        unsigned long long userId;
        std::size_t sequences;
    } const cases[] = {
        {"no arrays", "{}", 0, nullptr, 0, 0},
        {"missing members", R"({"userlogininfoarray":[{}],"usersequenceinfoarray":[{}]})", 1, "", 0, 1},
        {"numeric name becomes text", R"({"userlogininfoarray":[{"username":123,"userid":5}]})", 1,
         "123", 5, 0},
        {"null members", R"({"userlogininfoarray":[{"username":null,"userid":null}]})", 1, "", 0, 0},
        {"text ends at the first NUL", "{\"userlogininfoarray\":[{\"username\":\"z\"}]}\0\0garbage"s, 1,
         "z", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both lists start with old entries, which a successful decode must replace and not
        // extend; in the first row both must end up empty.
        std::vector<ky::UserLoginInfo> logins{{"old", 9, "k"}};
        std::vector<ky::UserSequenceInfo> sequences{{9, 9}, {8, 8}};
        // Decodes bytes straight from memory, so this test needs no file and no manager.
        ASSERT_EQ(CKyDataManager::DecodeAccountData(EncryptFileBytes(c.json, kKey), logins, sequences),
                  CKyDataManager::DecodeResult::kOk);
        ASSERT_EQ(logins.size(), c.logins);
        EXPECT_EQ(sequences.size(), c.sequences);
        if (c.userName) {
            EXPECT_EQ(logins[0].strUserName, c.userName);
            EXPECT_EQ(logins[0].ullUserID, c.userId);
        }
    }
}

TEST_F(DataManagerTest, FailedWritesKeepFileAndMemory) {
    CKyDataManager m;
    m.Init(dir_ + "missing/");  // a folder that does not exist: the file cannot be written
    EXPECT_EQ(m.SaveUserLoginKey("alice", "key-a", 1), 1);
    EXPECT_EQ(m.GetLoginInfos().size(), 1u) << "the change stays in memory";
    // "write data" stands for a write that succeeded, so it must not be traced here.
    EXPECT_EQ(TakeTrace().find("write data"), std::string::npos);

    // A failed reload keeps the tables; the next save writes them to the new path.
    EXPECT_EQ(m.Init(dir_), 1);
    ASSERT_EQ(m.SaveLastSequence(3, 3), 0);
    CKyDataManager reader;
    ASSERT_EQ(reader.Init(dir_), 0);
    // This is alice, whose own save failed: a write puts out both tables, so saving a sequence
    // carried her entry to the new file.
    EXPECT_EQ(reader.GetLoginInfos().size(), 1u);
    EXPECT_EQ(reader.GetSequenceInfos().size(), 1u);
}

TEST_F(DataManagerTest, LoginKeyNeverReachesTheTrace) {
    const std::string secret = "S3cr3tLoginKeyValue";
    CKyDataManager m;
    m.Init(dir_);
    ASSERT_EQ(m.SaveUserLoginKey("alice", secret, 77), 0);
    // The changed key contains the first one, so a single search of the trace finds either.
    ASSERT_EQ(m.SaveUserLoginKey("alice", secret + "2", 77), 0);
    unsigned long long id = 0;
    std::string key;
    ASSERT_EQ(m.GetUserLoginKey("alice", id, key), 0);
    ASSERT_EQ(m.SaveLastSequence(77, 12), 0);
    int seq = 0;
    ASSERT_EQ(m.GetLastSequence(77, seq), 0);
    CKyDataManager reader;
    ASSERT_EQ(reader.Init(dir_), 0);
    // Taken after the second manager has loaded the file, so reading is covered along with saving
    // and looking up.
    const std::string trace = TakeTrace();
    EXPECT_EQ(trace.find(secret), std::string::npos) << trace;
    for (const char* text : {"wstrUserName: alice, ullUserID: 77", "insert new data",
                             "find old data, update", "write data", "find nLastSequence: 12",
                             "ullUserID: 77, nLastSequence: 12"})
        EXPECT_NE(trace.find(text), std::string::npos) << text << "\n" << trace;
    // The table update traces as the save it belongs to.
    std::istringstream lines(trace);
    // Each of the two saves traces one line with the name and one with the outcome, which makes
    // four.
    int saveLines = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find("CKyDataManager::SaveUserLoginKey - ") != std::string::npos) ++saveLines;
    EXPECT_EQ(saveLines, 4) << trace;  // two with the name, the insert and the update
    EXPECT_EQ(trace.find("UpdateLoginKey"), std::string::npos) << trace;
}

#ifdef KY_ACCOUNT_WRITER_PATH

// Starts args[0] with the whole list as its arguments and returns the process ID, or -1 on
// failure. A negative stdoutFd leaves the output where it is. The caller has to wait for the
// child.
pid_t Spawn(const std::vector<std::string>& args, int stdoutFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which outlive the call. posix_spawn expects char*
    // and a null pointer at the end.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number and may leave pid without a useful value, so it is set
    // back to -1.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

TEST_F(DataManagerTest, KilledWriterNeverLeavesAnUnreadableFileNorATemporary) {
    {
        // The block destroys this manager before a child starts to write the same file. The
        // 300-character key makes the file longer, and its value never changes, so it can be
        // checked after each kill.
        CKyDataManager seed;
        seed.Init(dir_);
        ASSERT_EQ(seed.SaveUserLoginKey("alice", "key-0", 1), 0);
        ASSERT_EQ(seed.SaveUserLoginKey("zed", std::string(300, 'z'), 2), 0);
        ASSERT_EQ(seed.SaveLastSequence(1, 0), 0);
    }
    ky::trace::SetTraceLevel(0);
    // A fixed seed repeats the same delays in each run, though the moment of the kill still
    // depends on scheduling.
    std::mt19937 rng(12345);
    int last = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        int fds[2];
        // The pipe tells when the child is running. The parent closes its own write end after the
        // start, so the read returns 0 if the child dies early and does not block for good.
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = Spawn({KY_ACCOUNT_WRITER_PATH, "loop", dir_}, fds[1]);
        ::close(fds[1]);
        ASSERT_GT(pid, 0);
        char started = 0;
        // Waits for one byte from the child, so that the delay counts from a running writer and
        // not from process start.
        const bool ready = ::read(fds[0], &started, 1) == 1;
        ::close(fds[0]);
        // A delay of 0 to 2999 microseconds spreads the kills over different points of a save.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        ::kill(pid, SIGKILL);
        int status = 0;
        // Collects the child and makes sure it is gone before the folder is opened again.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Checked only now, so that a failed start does not leave a child running.
        ASSERT_TRUE(ready) << "writer did not start";
        // The child must have been ended by the signal; one that exited by itself would not have
        // been interrupted at all.
        ASSERT_TRUE(WIFSIGNALED(status));

        CKyDataManager reader;
        ASSERT_EQ(reader.Init(dir_), 0) << "the file is always a complete save";
        // Nothing of the killed writer is left once the store was opened again.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        ASSERT_EQ(names, std::vector<std::string>{"accountdata.dat"});
        ASSERT_EQ(reader.GetLoginInfos().size(), 2u);
        ASSERT_EQ(reader.GetLoginInfos()[1].strLoginKey, std::string(300, 'z'));
        int seq = -1;
        ASSERT_EQ(reader.GetLastSequence(1, seq), 0);
        const std::string key = reader.GetLoginInfos()[0].strLoginKey;
        // Skips the four characters of "key-". The key may be one step ahead of the sequence, as
        // when the kill falls between the two saves: "key-8" with sequence 7 is fine, "key-9" with
        // 7 is not.
        const int keyStep = std::atoi(key.c_str() + 4);
        EXPECT_TRUE(keyStep == seq || keyStep == seq + 1) << key << " " << seq;
        // The sequence in the file may stand still from one round to the next but never go back.
        EXPECT_GE(seq, last) << "no save is lost";
        last = seq;
    }
    // Guards against a writer that saves too little for the kills to mean anything: 200 rounds
    // must bring more than 200 steps.
    EXPECT_GT(last, 200);
}

TEST_F(DataManagerTest, FullDiskMidWriteKeepsThePreviousFile) {
    {
        CKyDataManager seed;
        seed.Init(dir_);
        ASSERT_EQ(seed.SaveUserLoginKey("alice", "key-a", 1), 0);
    }
    // The bytes are kept so that the file can be compared whole after the failed write.
    const std::string before = ReadFileBytes(file_);
    // The output is left alone, as this child runs to its end and needs no start signal.
    const pid_t pid = Spawn({KY_ACCOUNT_WRITER_PATH, "fsize", dir_, "1024"}, -1);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child has to end by itself, since a signal would leave no exit code to check.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "a failed write is reported";
    EXPECT_EQ(ReadFileBytes(file_), before);
    std::size_t files = 0;
    // Adds 1 for each regular file, so a leftover under any name would raise the count above one.
    for (const auto& e : fs::directory_iterator(dir_)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u) << "no temporary file left behind";
}

#endif  // KY_ACCOUNT_WRITER_PATH

}  // namespace
