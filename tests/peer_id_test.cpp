#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "data/KyBencode.h"
#include "data/KyPeerId.h"
#include "module/KySettings.h"
#include "platform/env.h"
#include "platform/files.h"
#include "support/fake_env.h"

namespace {

namespace fs = std::filesystem;
using ky::platform::AdapterInfo;

// The length is set to 6 whatever the list holds, so callers pass exactly six bytes. The name
// comes from the byte count, which makes it "if6" for all the adapters below; tell them apart by
// MAC or description.
AdapterInfo Adapter(const std::string& description, std::initializer_list<std::uint8_t> mac) {
    AdapterInfo a;
    a.name = "if" + std::to_string(mac.size());
    a.description = description;
    std::size_t i = 0;
    for (std::uint8_t b : mac) a.mac[i++] = b;
    a.macLength = 6;
    a.type = 6;
    return a;
}

// Gives each test an empty store, no adapters of its own choosing and no disk or volume serial, so
// a test states just the facts it depends on.
class PeerIdTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "ky_peerid_XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so root_ can be copied only after this call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        // The trailing separators matter: StorePath and the system copy's path are formed by plain
        // concatenation.
        env_.commonDataFolder = root_ + "/common/";
        env_.systemFolder = root_ + "/system/";
        // Only the system folder is made. The common folder stays absent, so the code under test
        // has to create the store's folders itself.
        fs::create_directories(env_.systemFolder);
        savedSettings_ = ky::GetSettings();
        ky::Settings s = savedSettings_;
        // A configured folder wins over the environment's, so it must be empty for the store to
        // land in env_.commonDataFolder.
        s.commonDataFolder.clear();
        ky::SetSettingsForTesting(s);
        env_.diskSerial.clear();
        env_.hasVolumeSerial = false;
        ky::platform::SetEnvForTesting(&env_);
        // Drops an ID that an earlier test may have generated in this process; without it
        // GetPeerId could answer from that test's facts.
        ky::ResetPeerIdForTesting();
    }
    void TearDown() override {
        ky::ResetPeerIdForTesting();
        // The environment was installed as a pointer to env_, a member of this fixture, so it has
        // to be withdrawn before the fixture is destroyed.
        ky::platform::SetEnvForTesting(nullptr);
        ky::SetSettingsForTesting(savedSettings_);
        fs::remove_all(root_);
    }

    // Spelled out here rather than asked of GetPubStorePath, so a wrong path in the code shows up
    // as an unreadable record. It holds only while the common folder comes from env_, not from the
    // settings.
    std::string StorePath() const { return env_.commonDataFolder + "Brevon Network/DownloadLib/pub_store.dat"; }

    // A missing file, a missing key and an empty value all come back as "", so callers cannot tell
    // them apart.
    std::string Read(const std::string& file, const std::string& key) {
        std::string out;
        ky::platform::GetProfileString(file, "peerid", key, "", out, 2048);
        return out;
    }
    void Write(const std::string& file, const std::string& key, const std::string& value) {
        // Creates the parent folders first, because GenerationFlows deletes the whole common tree
        // before each row.
        fs::create_directories(fs::path(file).parent_path());
        ASSERT_TRUE(ky::platform::WriteProfileString(file, "peerid", key, value));
    }
    ky::IdentityRecord StoredRecord() {
        ky::IdentityRecord r;
        EXPECT_TRUE(ky::ReadIdentityRecord(Read(StorePath(), "computer"), r));
        return r;
    }

    std::string root_;
    ky::testing::FakeEnv env_;
    ky::Settings savedSettings_;
};

// kEth and kWifi are usable. kDialUp and kVmHost are turned away by words in their descriptions
// (PPP, Virtual), while kVmPlaceholder has an ordinary description and is turned away by its
// 00:50:56:C0 prefix.
const AdapterInfo kEth = Adapter("Ethernet adapter (e1000e)", {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F});
const AdapterInfo kWifi = Adapter("Wireless adapter (iwlwifi)", {0x3C, 0x22, 0xFB, 0x01, 0x02, 0x03});
const AdapterInfo kDialUp = Adapter("PPP adapter", {0x10, 0x20, 0x30, 0x40, 0x50, 0x60});
const AdapterInfo kVmHost = Adapter("VMware Virtual Ethernet Adapter for VMnet8", {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC});
const AdapterInfo kVmPlaceholder = Adapter("Ethernet adapter", {0x00, 0x50, 0x56, 0xC0, 0x00, 0x08});

// One generation over fake machine facts: what the peer ID is and what the store holds after.
struct FlowCase {
    const char* name;
    std::vector<AdapterInfo> adapters;
    std::string disk;
    // When used, the four bytes are written lowest first and followed by two zero bytes:
    // 0x1234ABCD gives the MAC CDAB34120000, and 0x01020304 gives 040302010000 as the text that
    // replaces a missing disk serial.
    std::optional<std::uint32_t> volume;
    std::optional<ky::IdentityRecord> stored;  // "computer" before the run
    // Written as it stands, without encoding, to plant damaged values. It is written after stored,
    // so it would win if a row set both.
    const char* storedRaw;                     // or a raw "computer" value
    // nullptr and "" are different cases: with no key the search goes on to the system copy or the
    // disk, while an empty value gives the tag ZZZ.
    const char* rand;                          // "rand" before the run (nullptr: none)
    const char* systemRand;                    // system copy's "rand"
    std::string peerId;                        // "???" in the tag: any random tag
    ky::IdentityRecord after;                  // "hash" "???": the tag of the peer ID
};

TEST_F(PeerIdTest, GenerationFlows) {
    // The rows walk down two ladders. MAC: the stored one is kept if the disk is unchanged or an
    // adapter still has it; otherwise the first usable adapter, then the volume serial, then
    // twelve F. Tag: a stored one of three characters is kept; otherwise the store's "rand", then
    // the system copy's, then a value derived from the disk text ("AB" gives CA0), and a random
    // draw when there is no such text.
    const std::vector<FlowCase> cases = {
        {"same disk keeps stored MAC and tag without a matching adapter", {kEth}, "DISK1", {},
         ky::IdentityRecord{"DISK1", "AABBCCDDEEFF", "K7Q"}, nullptr, nullptr, nullptr,
         "AABBCCDDEEFFK7Q1", {"DISK1", "AABBCCDDEEFF", "K7Q"}},
        {"new disk, adapter still here: MAC and tag kept, disk recorded", {kWifi, kEth}, "DISK2", {},
         ky::IdentityRecord{"DISK1", "0A1B2C3D4E5F", "K7Q"}, nullptr, nullptr, nullptr,
         "0A1B2C3D4E5FK7Q1", {"DISK2", "0A1B2C3D4E5F", "K7Q"}},
        {"disk and adapter changed: only the tag survives", {kEth}, "DISK2", {},
         ky::IdentityRecord{"DISK1", "AABBCCDDEEFF", "K7Q"}, nullptr, nullptr, nullptr,
         "0A1B2C3D4E5FK7Q1", {"DISK2", "0A1B2C3D4E5F", "K7Q"}},
        {"stored placeholder MAC is not local", {kVmPlaceholder, kEth}, "DISK2", {},
         ky::IdentityRecord{"DISK1", "005056C00008", "K7Q"}, nullptr, nullptr, nullptr,
         "0A1B2C3D4E5FK7Q1", {"DISK2", "0A1B2C3D4E5F", "K7Q"}},
        {"stored MAC of the wrong length is replaced", {kEth}, "DISK1", {},
         ky::IdentityRecord{"DISK1", "AABBCC", "K7Q"}, nullptr, nullptr, nullptr,
         "0A1B2C3D4E5FK7Q1", {"DISK1", "0A1B2C3D4E5F", "K7Q"}},
        {"stored tag of the wrong length: derived from the disk", {kEth}, "AB", {},
         ky::IdentityRecord{"AB", "AABBCCDDEEFF", "K7"}, nullptr, nullptr, nullptr,
         "AABBCCDDEEFFCA01", {"AB", "AABBCCDDEEFF", "CA0"}},
        {"only dial-up and virtual adapters: volume-serial MAC", {kDialUp, kVmHost}, "AB",
         0x1234ABCDu, {}, nullptr, nullptr, nullptr, "CDAB34120000CA01",
         {"AB", "CDAB34120000", "CA0"}},
        {"00:50:56:C0 adapter skipped", {kVmPlaceholder, kEth}, "AB", {}, {}, nullptr, nullptr,
         nullptr, "0A1B2C3D4E5FCA01", {"AB", "0A1B2C3D4E5F", "CA0"}},
        {"no disk serial: volume-serial text stands in for it", {kEth}, "", 0x01020304u, {},
         nullptr, nullptr, nullptr, "0A1B2C3D4E5F9YC1", {"040302010000", "0A1B2C3D4E5F", "9YC"}},
        {"nothing at all: all-F MAC, random tag", {}, "", {}, {}, nullptr, nullptr, nullptr,
         "FFFFFFFFFFFF???1", {"", "FFFFFFFFFFFF", "???"}},
        {"store's rand wins over the disk", {kEth}, "AB", {}, {}, nullptr, "R4N", nullptr,
         "0A1B2C3D4E5FR4N1", {"AB", "0A1B2C3D4E5F", "R4N"}},
        {"empty rand in the store: ZZZ", {kEth}, "AB", {}, {}, nullptr, "", nullptr,
         "0A1B2C3D4E5FZZZ1", {"AB", "0A1B2C3D4E5F", "ZZZ"}},
        {"rand 000 in the store: system copy's", {kEth}, "AB", {}, {}, nullptr, "000", "S1C",
         "0A1B2C3D4E5FS1C1", {"AB", "0A1B2C3D4E5F", "S1C"}},
        {"bad length rand in the system copy: derived", {kEth}, "AB", {}, {}, nullptr, nullptr,
         "S1", "0A1B2C3D4E5FCA01", {"AB", "0A1B2C3D4E5F", "CA0"}},
        {"computer value not hexadecimal: absent", {kEth}, "AB", {}, {}, "XYZ", nullptr, nullptr,
         "0A1B2C3D4E5FCA01", {"AB", "0A1B2C3D4E5F", "CA0"}},
        {"computer value garbage after unscrambling: absent", {kEth}, "AB", {}, {},
         "00112233445566778899", nullptr, nullptr, "0A1B2C3D4E5FCA01",
         {"AB", "0A1B2C3D4E5F", "CA0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both folders are wiped so that no row sees the record or "rand" of the row before.
        fs::remove_all(root_ + "/common");
        fs::remove_all(env_.systemFolder);
        fs::create_directories(env_.systemFolder);
        env_.adapters = c.adapters;
        env_.diskSerial = c.disk;
        env_.hasVolumeSerial = c.volume.has_value();
        env_.volumeSerial = c.volume.value_or(0);
        // Planted through the real encoder, so even a record with a bad MAC or tag length decodes
        // properly and is judged by its fields.
        if (c.stored)
            Write(StorePath(), "computer",
                  ky::EncodeIdentityRecord(c.stored->strSerial, c.stored->strMac, c.stored->strHash));
        if (c.storedRaw) Write(StorePath(), "computer", c.storedRaw);
        if (c.rand) Write(StorePath(), "rand", c.rand);
        if (c.systemRand) Write(env_.systemFolder + "pub_store.dat", "rand", c.systemRand);

        const std::string id = ky::GeneratePeerId();
        ASSERT_EQ(id.size(), 16u);
        std::string expected = c.peerId;
        const std::string tag = id.substr(12, 3);
        if (expected.find("???") != std::string::npos) {
            EXPECT_NE(tag, "000");
            EXPECT_NE(tag, "ZZZ");
            expected.replace(12, 3, tag);
            EXPECT_EQ(Read(StorePath(), "rand"), tag) << "a drawn tag is stored";
        } else if (!c.rand) {
            EXPECT_EQ(Read(StorePath(), "rand"), "") << "only a drawn tag is stored";
        }
        EXPECT_EQ(id, expected);
        const ky::IdentityRecord r = StoredRecord();
        EXPECT_EQ(r.strSerial, c.after.strSerial);
        EXPECT_EQ(r.strMac, c.after.strMac);
        // The record must carry the same tag as the ID, or the next start would produce a
        // different one.
        EXPECT_EQ(r.strHash, c.after.strHash == "???" ? tag : c.after.strHash);
        // The system copy is a source only; generation must leave its "rand" as it was.
        if (c.systemRand) {
            EXPECT_EQ(Read(env_.systemFolder + "pub_store.dat", "rand"), c.systemRand);
        }
    }
}

TEST_F(PeerIdTest, RandomTagIsReusedOnTheNextRun) {
    env_.adapters = {kEth};
    // The fixture gives no disk or volume serial, so nothing can be derived and this first run has
    // to draw its tag.
    const std::string first = ky::GeneratePeerId();
    // Next run: the record and "rand" come from the store.
    EXPECT_EQ(ky::GeneratePeerId(), first);
    // Even with the record gone, "rand" gives the same tag.
    ASSERT_TRUE(ky::platform::WriteProfileString(StorePath(), "peerid", "computer", ""));
    // An empty "computer" value reads as no record. The MAC is then taken from kEth again and the
    // tag from "rand", which together rebuild the same ID.
    EXPECT_EQ(ky::GeneratePeerId(), first);
    EXPECT_EQ(Read(StorePath(), "rand"), first.substr(12, 3));
}

// A writer killed while saving the store leaves its temporary beside it; the next generation
// removes it and nothing a person put there.
TEST_F(PeerIdTest, GenerationRemovesTheTemporariesOfKilledWriters) {
    env_.adapters = {kEth};
    const std::string first = ky::GeneratePeerId();
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const std::string left = ky::platform::TemporaryPathFor(StorePath(), dead, "q1W2e3");
    const std::string own = StorePath() + ".backup";
    for (const std::string& f : {left, own}) std::ofstream(f) << "[peerid]\n";
    EXPECT_EQ(ky::GeneratePeerId(), first);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(own));
}

// A start on an unchanged machine leaves the store alone (an atomic replace would give it a new
// inode); a changed fact rewrites it.
TEST_F(PeerIdTest, StoreIsRewrittenOnlyWhenTheRecordChanges) {
    env_.adapters = {kEth};
    env_.diskSerial = "DISK1";
    const std::string first = ky::GeneratePeerId();
    struct stat before {};
    ASSERT_EQ(::stat(StorePath().c_str(), &before), 0);
    EXPECT_EQ(ky::GeneratePeerId(), first);
    struct stat same {};
    ASSERT_EQ(::stat(StorePath().c_str(), &same), 0);
    EXPECT_EQ(same.st_ino, before.st_ino) << "an unchanged record was written again";

    env_.diskSerial = "DISK2";  // adapter still here: the new disk is recorded
    // The ID stays although the disk changed: kEth still carries the stored MAC, so MAC and tag
    // are kept and the tag is not derived anew from DISK2. Only the serial in the record moves on.
    EXPECT_EQ(ky::GeneratePeerId(), first);
    struct stat after {};
    ASSERT_EQ(::stat(StorePath().c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(StoredRecord().strSerial, "DISK2");
}

TEST_F(PeerIdTest, UnwritableStoreGivesZZZForADrawnTag) {
    env_.adapters = {kEth};
    // A folder where the store file should be: reads give defaults, writes fail.
    fs::create_directories(StorePath());
    // Without a disk or volume serial the tag would be random, and one that cannot be saved would
    // differ at the next start. The fixed ZZZ keeps the ID stable.
    EXPECT_EQ(ky::GeneratePeerId(), "0A1B2C3D4E5FZZZ1");
    // A tag derived from the disk can be worked out again at each start, so it needs no store and
    // is used even here.
    env_.diskSerial = "AB";
    EXPECT_EQ(ky::GeneratePeerId(), "0A1B2C3D4E5FCA01") << "live data still gives an ID";
}

TEST_F(PeerIdTest, SettingOverridesTheCommonFolder) {
    ky::Settings s = ky::GetSettings();
    s.commonDataFolder = root_ + "/configured";  // no trailing separator
    ky::SetSettingsForTesting(s);
    // The missing separator is added before the fixed sub-path is appended.
    EXPECT_EQ(ky::GetPubStorePath(), root_ + "/configured/Brevon Network/DownloadLib/pub_store.dat");
    // Asking for the path is enough to create its folders; no ID has been generated yet. The
    // environment's common folder stays unmade although it is available.
    EXPECT_TRUE(fs::is_directory(root_ + "/configured/Brevon Network/DownloadLib"));
    EXPECT_FALSE(fs::exists(root_ + "/common"));
}

// No common folder: the store goes to a folder of the user's own below the temporary folder,
// never to a shared one another user could have made first; one that is not private is refused.
TEST_F(PeerIdTest, LastFallbackIsAPrivateFolderOfTheUser) {
    // The fixture has already emptied the configured folder, so with this one gone too only the
    // temporary folder is left.
    env_.commonDataFolder.clear();
    const char* before = std::getenv("TMPDIR");
    // Copied at once, because the pointer from getenv may not survive the setenv below.
    const std::string saved = before ? before : "";
    const std::string tmp = root_ + "/tmp/";
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    // The user's numeric id is part of the name, so users who share one temporary folder get
    // separate stores.
    const std::string own = tmp + "kyaccount-" + std::to_string(::geteuid());

    EXPECT_EQ(ky::GetPubStorePath(), own + "/Brevon Network/DownloadLib/pub_store.dat");
    // Exactly 0700: the owner has full access and nobody else has any.
    EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(tmp + "Brevon Network"));

    // What another user (or an accident) may have left in its place, each made from nothing.
    const bool root = ::geteuid() == 0;
    // Each entry builds one unacceptable thing at the path own and relies on the loop to clear
    // that path first.
    const std::pair<const char*, std::function<void()>> planted[] = {
        {"open to others", [&] { fs::create_directory(own); fs::permissions(own, fs::perms::all); }},
        {"open to the group",
         [&] {
             fs::create_directory(own);
             fs::permissions(own, fs::perms::owner_all | fs::perms::group_read);
         }},
        {"a link to a folder",
         [&] {
             fs::create_directories(root_ + "/elsewhere");
             // The target is an ordinary folder, so this row shows that a link is refused for
             // being a link, wherever it leads.
             fs::create_directory_symlink(root_ + "/elsewhere", own);
         }},
        {"a file", [&] { std::ofstream(own) << "x"; }},
        {"another owner's",
         [&] {
             fs::create_directory(own);
             // The mode is the accepted 0700, so the owner is the only thing wrong in this row.
             // Giving a folder away needs root, which is why other users skip it.
             fs::permissions(own, fs::perms::owner_all);
             if (root) {
                 ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
             }
         }},
    };
    env_.adapters = {kEth};
    for (const auto& [what, make] : planted) {
        SCOPED_TRACE(what);
        if (!root && std::string(what) == "another owner's") continue;  // needs chown
        // Also removes the good folder made by the first GetPubStorePath call. For the link row,
        // remove_all deletes the link and not its target.
        fs::remove_all(own);
        make();
        // An empty path is the refusal. The next check shows that nothing was created inside the
        // rejected folder, and since exists follows links it covers the link's target as well.
        EXPECT_EQ(ky::GetPubStorePath(), "");
        EXPECT_FALSE(fs::exists(own + "/Brevon Network"));
        ky::ResetPeerIdForTesting();
        EXPECT_EQ(ky::GeneratePeerId().size(), 16u);  // an ID all the same, with no store
    }
    fs::remove_all(own);
    if (before)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

TEST_F(PeerIdTest, GetPeerIdResultsAndCheckCharacter) {
    env_.adapters = {kEth};
    env_.diskSerial = "AB";
    unsigned char buf[20] = {};
    // One short of the 16 bytes an ID takes. The call must fail without copying a part, and it
    // leaves len at 15 instead of reporting the size needed.
    int len = 15;
    EXPECT_EQ(ky::GetPeerId(buf, &len, 0x800000), ky::kPeerIdNoRoom);
    EXPECT_EQ(len, 15);
    EXPECT_EQ(buf[0], 0) << "nothing copied";
    EXPECT_EQ(ky::GetPeerId(nullptr, &len, 0), ky::kPeerIdBadArgument);
    EXPECT_EQ(ky::GetPeerId(buf, nullptr, 0), ky::kPeerIdBadArgument);

    // The highest set bit of the flags picks the check character: 2 and 3 both give '3', and
    // 0x800000 and 0xFFFFFF both give 'Q'. The steps are not even, since 4 gives '4' but 0x40,
    // four bits higher, gives '9'; the rows pin the mapping on both sides of that jump.
    struct {
        unsigned flags;
        char check;
    } const checks[] = {{0, '1'}, {1, '2'}, {2, '3'}, {3, '3'}, {4, '4'}, {0x40, '9'},
                        {0x80, 'A'}, {0x800000, 'Q'}, {0xFFFFFF, 'Q'}, {0x80000000u, 'Y'}};
    for (const auto& c : checks) {
        SCOPED_TRACE(c.flags);
        unsigned char out[20] = {};
        int room = 16;
        ASSERT_EQ(ky::GetPeerId(out, &room, c.flags), ky::kPeerIdOk);
        EXPECT_EQ(room, 16);
        // Flags touch only the last character; the MAC and tag in front of it are the same for all
        // of them.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 15), "0A1B2C3D4E5FCA0");
        EXPECT_EQ(out[15], c.check);
        EXPECT_EQ(out[16], 0);
    }
}

TEST_F(PeerIdTest, GeneratedOncePerProcessEvenFromManyThreads) {
    env_.adapters = {kEth};
    env_.diskSerial = "AB";
    // Sized before the threads start, so the references they hold stay valid and each thread
    // writes only its own string.
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (auto& id : ids)
        threads.emplace_back([&id] {
            unsigned char buf[20] = {};
            int len = 16;
            // A failed call leaves the string empty, and the comparison after the joins reports it
            // on the main thread.
            if (ky::GetPeerId(buf, &len, 0) == ky::kPeerIdOk)
                id.assign(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
        });
    for (auto& t : threads) t.join();
    for (const auto& id : ids) EXPECT_EQ(id, "0A1B2C3D4E5FCA01");
    env_.adapters = {kWifi};  // later changes do not matter within the process
    unsigned char buf[20] = {};
    int len = 16;
    ASSERT_EQ(ky::GetPeerId(buf, &len, 0), ky::kPeerIdOk);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 16), "0A1B2C3D4E5FCA01");
}

TEST_F(PeerIdTest, ThisMachineGivesTheSameIdTwice) {
    // Real hardware decides the ID here, so only what holds on any machine is asserted: the
    // length, a tag other than 000, the check character '1' and the same result on a second run.
    ky::platform::SetEnvForTesting(nullptr);  // the real readings
    ky::Settings s = ky::GetSettings();
    // Sends the store to the test's root, so the machine's own common folder is not used.
    s.commonDataFolder = root_ + "/machine/";
    ky::SetSettingsForTesting(s);
    const std::string first = ky::GeneratePeerId();
    ASSERT_EQ(first.size(), 16u);
    EXPECT_NE(first.substr(12, 3), "000");
    EXPECT_EQ(first[15], '1');
    EXPECT_EQ(ky::GeneratePeerId(), first);
}

TEST(MachineTag, Base36AndDerivation) {
    // The lowest digit comes first: 372 = 12 + 10 * 36 gives C, A, 0. The number is first reduced
    // modulo 46655, one less than 36 cubed, so 46655 wraps to 000 and ZZZ cannot be derived.
    // 0xFFFFFFFF leaves 1305 = 9 + 0 * 36 + 1 * 1296, hence 901.
    const std::pair<std::uint32_t, const char*> tags[] = {
        {0, "000"}, {1, "100"}, {35, "Z00"}, {36, "010"}, {372, "CA0"},
        {46654, "YZZ"}, {46655, "000"}, {46656, "100"}, {0xFFFFFFFFu, "901"}};
    for (const auto& [n, tag] : tags) EXPECT_EQ(ky::Base36Tag(n), tag) << n;
}

TEST(MacFilter, PatternsAndDescriptions) {
    // Several false rows are near misses of a true one: 005056C1ABCD against the 005056C0 prefix,
    // 12FFFFFE3456 against the FFFFFF middle, 0800AB00001C against 0800AB00000C. Text of the wrong
    // length is not filtered, so callers must check the length themselves.
    const std::pair<const char*, bool> macs[] = {
        {"000000000000", true},  {"111111111111", true},  {"EE06756C0000", true},
        {"05091D2A0000", true},  {"044B80808003", true},  {"8000600FE800", true},
        {"12FFFFFF3456", true},  {"005056C0ABCD", true},  {"44455354ABCD", true},
        {"0000000000AB", true},  {"0800AB00000C", true},  {"000ABC00000D", true},
        {"222222222222", true},  {"00E006095566", true},  {"02004C4F4F50", true},
        {"0250F23D0001", true},  {"0600AF090C00", true},  {"101111111111", true},
        {"F8F8F8F8F8F8", true},  {"FF075D0C0000", true},  {"005056C1ABCD", false},
        {"12FFFFFE3456", false}, {"0A1B2C3D4E5F", false}, {"0800AB00001C", false},
        {"02FC00000001", false}, {"00505", false},        {"", false},
    };
    for (const auto& [mac, filtered] : macs) EXPECT_EQ(ky::IsFilteredMac(mac), filtered) << mac;

    // The words are matched anywhere in the text and case counts: "Virtual" is caught but
    // "virtual" is not, and "ppp0" passes although "PPP" is caught.
    const std::pair<const char*, bool> descriptions[] = {
        {"WAN Miniport (PPP)", true},       {"VMare adapter", true},
        {"Virtual Ethernet adapter", true}, {"SLIP line", true},
        {"Link P.P.P", true},               {"Ethernet adapter (e1000e)", false},
        {"virtual lower case", false},      {"VMware Network Adapter VMnet1", false},
        {"ppp0", false},
    };
    for (const auto& [d, filtered] : descriptions)
        EXPECT_EQ(ky::IsFilteredDescription(d), filtered) << d;
}

TEST_F(PeerIdTest, LocalMacIgnoresDescriptionButNotPlaceholders) {
    env_.adapters = {kDialUp, kVmPlaceholder};
    // A MAC already in the store counts as local even on an adapter that would not be picked for a
    // new ID, so the dial-up adapter matches here while GetMacAddress below finds nothing.
    EXPECT_TRUE(ky::IsLocalMacAddress("102030405060"));
    // The adapter is present, but its MAC matches a placeholder pattern, and that overrules
    // presence.
    EXPECT_FALSE(ky::IsLocalMacAddress("005056C00008"));
    EXPECT_FALSE(ky::IsLocalMacAddress("0A1B2C3D4E5F"));
    // Starts with old text to show that a failed call clears the output.
    std::string mac = "stale";
    EXPECT_FALSE(ky::GetMacAddress(mac));
    EXPECT_EQ(mac, "");
    // Only the first 16 adapters count.
    env_.adapters.assign(16, kDialUp);
    // kEth is the 17th entry. The 16 before it are unusable for a new ID, so both calls would
    // succeed if the limit were not kept.
    env_.adapters.push_back(kEth);
    EXPECT_FALSE(ky::IsLocalMacAddress("0A1B2C3D4E5F"));
    EXPECT_FALSE(ky::GetMacAddress(mac));
}

TEST(IdentityRecord, EncodingIsStableAndReadsBack) {
    // Fixed bytes: a change of the scrambler constants would orphan every stored record.
    const std::string value = ky::EncodeIdentityRecord("S123", "0A1B2C3D4E5F", "CA0");
    EXPECT_EQ(value,
              "9046F0C041647EA9075B8ECE675A4F29E0C876AA6CFBC5AEEADF69F87C7835A696B8EA159E55108AF4E2781E2B832B");
    ky::IdentityRecord r;
    ASSERT_TRUE(ky::ReadIdentityRecord(value, r));
    EXPECT_EQ(r.strSerial, "S123");
    EXPECT_EQ(r.strMac, "0A1B2C3D4E5F");
    EXPECT_EQ(r.strHash, "CA0");
    for (char c : value) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << c;
}

TEST(IdentityRecord, BadValuesReadAsAbsent) {
    // Scrambles and hex-encodes raw text, so the cases can hold malformed bencode that
    // EncodeIdentityRecord would not produce. The text is taken by value because ScrambleBytes
    // works in place, and the bytes are read as unsigned so that b >> 4 stays within 0 to 15.
    auto scrambledHex = [](std::string bytes) {
        ky::ScrambleBytes(bytes);
        static const char digits[] = "0123456789ABCDEF";
        std::string hex;
        for (unsigned char b : bytes) {
            hex.push_back(digits[b >> 4]);
            hex.push_back(digits[b & 15]);
        }
        return hex;
    };
    // A bencode string is its length, a colon and its bytes, so the numbers must be changed
    // together with the texts: 3:CA0, 12:0A1B2C3D4E5F, 2:AB. The cut-short case drops 10 digits,
    // which is the final 5 bytes "2:ABe", and leaves the serial key without a value.
    const std::string good = scrambledHex("d4:hash3:CA03:mac12:0A1B2C3D4E5F6:serial2:ABe");
    struct {
        const char* name;
        std::string value;
        bool present;
    } const cases[] = {
        {"empty", "", false},
        {"not hexadecimal", "ZZ" + good, false},
        {"odd digit ignored", good + "7", true},
        {"integer, not a dictionary", scrambledHex("i5e"), false},
        {"list, not a dictionary", scrambledHex("l3:abce"), false},
        {"dictionary cut short", good.substr(0, good.size() - 10), false},
        {"plain, unscrambled bencode", "64343A68617368333A434130", false},
        {"missing entries read empty", scrambledHex("d3:mac12:0A1B2C3D4E5Fe"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled beforehand, so a failed read has to clear all three fields and not merely leave
        // them alone.
        ky::IdentityRecord r{"x", "y", "z"};
        EXPECT_EQ(ky::ReadIdentityRecord(c.value, r), c.present);
        if (!c.present) {
            EXPECT_EQ(r.strSerial + r.strMac + r.strHash, "");
        }
    }
    // The loop checks only the return value for readable records, so the fields of the incomplete
    // one are checked here.
    ky::IdentityRecord r;
    ASSERT_TRUE(ky::ReadIdentityRecord(scrambledHex("d3:mac12:0A1B2C3D4E5Fe"), r));
    EXPECT_EQ(r.strMac, "0A1B2C3D4E5F");
    EXPECT_EQ(r.strHash, "");
    EXPECT_EQ(r.strSerial, "");
}

TEST(IdentityRecord, ScramblerRoundTripsEveryByte) {
    std::string bytes;
    // 7 is odd, so i * 7 runs through all 256 byte values in each block of 256. Adding i / 256
    // shifts each block by one, so the four blocks differ and each value appears at several
    // positions.
    for (int i = 0; i < 1024; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
    std::string s = bytes;
    ky::ScrambleBytes(s);
    // Without this check, a pair of functions that did nothing would pass the round trip.
    EXPECT_NE(s, bytes);
    ky::UnscrambleBytes(s);
    EXPECT_EQ(s, bytes);
}

TEST(DeviceSign, MatchesIndependentVectors) {
    // Computed with the openssl command line: md5(P), sha1(H1 + N + B + K), md5(hex of that).
    struct {
        const char* peer;
        std::string package;
        int business;
        std::string key;
        const char* sign;
    } const vectors[] = {
        {"0A1B2C3D4E5FCA0Q", "com.example.app", 12, "signkey",
         "div101.e2b8bdbecdb5942671641c990986bfd3fb665faf4889f5b388f1e0c3b432b9d1"},
        {"0A1B2C3D4E5FCA0Q", "", -7, "",
         "div101.e2b8bdbecdb5942671641c990986bfd32073634a543f565525b7752343ba3880"},
        // Longer than the 128 bytes the original buffer held: the whole text is signed.
        {"02FC00000001ZZZ1", std::string(200, 'x'), 2147483647, std::string(100, 'k'),
         "div101.9b4bf3bee9bfca558b5c666cb6c6b01d7e2edaa4473d3370c339d789e452e949"},
    };
    for (const auto& v : vectors) {
        const std::string sign = ky::MakeDeviceSign(v.peer, v.package, v.business, v.key);
        EXPECT_EQ(sign, v.sign);
        EXPECT_EQ(sign.size(), 71u);
    }
}

}  // namespace
