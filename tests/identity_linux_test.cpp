/*
 * Feeds the Linux readers of network adapters, disk serial and volume serial with small fake trees
 * in a temporary directory, so that the exact results are known. The fixture writes files and
 * links in the layout of sysfs and the udev database, and its tests hand those paths to the
 * reading functions. The two tests without the fixture use the real machine: one can only compare
 * two readings with each other, the other changes an environment variable and has to put it back.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/linux_facts.h"

namespace {

namespace fs = std::filesystem;
namespace lf = ky::platform::linux_facts;

// The members are public because the setup lambdas of the disk test call them through a FakeSysfs
// reference, which a derived test class could not do with protected ones.
class FakeSysfs : public ::testing::Test {
public:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "ky_sysfs_XXXXXX").string();
        // mkdtemp replaces the X's in place, hence the writable buffer. If it fails, the fatal
        // assertion skips the test body, so nothing is written below an empty root_.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { fs::remove_all(root_); }

    // Parent directories are created on the way, so files can be listed in any order. Binary mode
    // and std::string keep embedded NUL bytes.
    void File(const std::string& rel, const std::string& content) {
        const fs::path p = root_ + "/" + rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    // The target is stored as given, so callers pass an absolute path. Making the same link twice
    // throws.
    void Link(const std::string& rel, const std::string& target) {
        const fs::path p = root_ + "/" + rel;
        fs::create_directories(p.parent_path());
        fs::create_directory_symlink(target, p);
    }
    // One interface; `device` empty: none behind it.
    void Net(const std::string& name, int index, int type, const std::string& mac,
             const std::string& driver = "") {
        File("net/" + name + "/ifindex", std::to_string(index) + "\n");
        File("net/" + name + "/type", std::to_string(type) + "\n");
        File("net/" + name + "/address", mac + "\n");
        File("net/" + name + "/addr_len", mac.empty() ? "0\n" : "6\n");
        // The driver is found over two links: net/eth0/device leads to devices/eth0, whose driver
        // link ends in drivers/e1000e. The two empty files serve only to create the directories
        // the links point to.
        if (!driver.empty()) {
            File("devices/" + name + "/uevent", "");
            File("drivers/" + driver + "/bind", "");
            Link("net/" + name + "/device", root_ + "/devices/" + name);
            Link("devices/" + name + "/driver", root_ + "/drivers/" + driver);
        }
    }

    std::string root_;
};

// Indexes are compared as numbers: wlan0 with 10 comes last, though "10" sorts before "2" as text.
// Loopback is dropped, which leaves five of the six.
TEST_F(FakeSysfs, AdaptersInIndexOrderWithFilterWords) {
    Net("lo", 1, 772, "00:00:00:00:00:00");
    Net("wlan0", 10, 1, "3c:22:fb:01:02:03", "iwlwifi");
    // The type file of wlan0 holds 1 as for eth0; this entry is what makes it wireless, type 71
    // instead of 6.
    File("net/wlan0/phy80211/name", "phy0");
    Net("docker0", 4, 1, "02:42:ac:11:00:01");
    Net("eth0", 2, 1, "0a:1b:2c:3d:4e:5f", "e1000e");
    Net("ppp0", 7, 512, "");
    Net("sl0", 8, 256, "");

    const auto adapters = lf::ReadAdaptersFrom(root_ + "/net", 16);
    ASSERT_EQ(adapters.size(), 5u);
    struct {
        const char* name;
        const char* description;
        std::uint32_t type;
        std::uint32_t macLength;
    } const expected[] = {
        {"eth0", "Ethernet adapter (e1000e)", 6, 6},
        {"docker0", "Virtual Ethernet adapter", 6, 6},
        {"ppp0", "Virtual PPP adapter", 23, 0},
        {"sl0", "Virtual SLIP adapter", 28, 0},
        {"wlan0", "Wireless adapter (iwlwifi)", 71, 6},
    };
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(adapters[i].name, expected[i].name);
        EXPECT_EQ(adapters[i].description, expected[i].description);
        EXPECT_EQ(adapters[i].type, expected[i].type);
        EXPECT_EQ(adapters[i].macLength, expected[i].macLength);
    }
    const std::uint8_t eth[] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    EXPECT_EQ(std::memcmp(adapters[0].mac, eth, 6), 0);
    EXPECT_EQ(adapters[2].mac[0], 0) << "no address, no bytes";
}

TEST_F(FakeSysfs, AdapterListIsCapped) {
    // Names and indexes run in opposite directions: eth0 gets 100 and eth19 gets 81. Sorting has
    // to come before the cut to 16, or eth19 could be lost.
    for (int i = 0; i < 20; ++i) Net("eth" + std::to_string(i), 100 - i, 1, "0a:00:00:00:00:01", "e1000e");
    const auto adapters = lf::ReadAdaptersFrom(root_ + "/net", 16);
    ASSERT_EQ(adapters.size(), 16u);
    EXPECT_EQ(adapters.front().name, "eth19");  // lowest ifindex first
    EXPECT_TRUE(lf::ReadAdaptersFrom(root_ + "/missing", 16).empty());
}

TEST_F(FakeSysfs, DiskSerialOfTheFirstPhysicalDisk) {
    struct Case {
        const char* name;
        std::function<void(FakeSysfs&)> setup;
        const char* serial;
    };
    // Each case leaves out the sources of the earlier ones, so the reader has to fall back to the
    // next place.
    const Case cases[] = {
        {"virtual and removable devices skipped; first by name",
         [](FakeSysfs& f) {
             f.File("block/loop0/serial", "LOOP");
             f.File("block/sr0/device/serial", "CDROM");
             f.File("block/sr0/removable", "1\n");
             f.File("block/sdb/device/serial", "SECOND");
             // Blanks inside the serial go as well as those around it. sda wins although sdb was
             // created first.
             f.File("block/sda/device/serial", "  S4EW NX0R 123  \n");
             f.File("block/sda/removable", "0\n");
         },
         "S4EWNX0R123"},
        {"virtio serial attribute",
         [](FakeSysfs& f) {
             f.File("block/vda/device/vendor", "0x1af4");
             f.File("block/vda/serial", "1466635972878076");
         },
         "1466635972878076"},
        {"unit serial number page",
         [](FakeSysfs& f) {
             f.File("block/sda/device/vendor", "ATA");
             // The explicit length 4 keeps the NUL bytes of the header, whose last byte, 0x0C, is
             // 12: the length of the text with its two leading blanks.
             f.File("block/sda/device/vpd_pg80", std::string("\x00\x80\x00\x0C", 4) + "  WD-WX12345");
         },
         "WD-WX12345"},
        {"udev database when sysfs has nothing",
         [](FakeSysfs& f) {
             f.File("block/sda/device/vendor", "ATA");
             f.File("block/sda/dev", "8:0\n");
             // The file name is "b" plus the content of dev. The short serial is taken, not the
             // ID_SERIAL line before it.
             f.File("udev/b8:0", "S:disk/by-id/ata-X\nE:ID_SERIAL=X_Y\nE:ID_SERIAL_SHORT=Y1 2\n");
         },
         "Y12"},
        {"binary junk is not a serial",
         [](FakeSysfs& f) { f.File("block/sda/device/serial", std::string("\x01\x02\xFF", 3)); },
         ""},
        {"nothing readable", [](FakeSysfs& f) { f.File("block/sda/device/vendor", "x"); }, ""},
        {"only virtual devices", [](FakeSysfs& f) { f.File("block/zram0/dev", "252:0"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a fresh tree the sda serial of the first case would answer the later ones.
        fs::remove_all(root_);
        fs::create_directories(root_);
        c.setup(*this);
        EXPECT_EQ(lf::ReadDiskSerialFrom(root_ + "/block", root_ + "/udev"), c.serial);
    }
}

TEST_F(FakeSysfs, VolumeSerialFromTheRootFileSystem) {
    // The first eight hex digits count, with dashes skipped; the rest of a longer id is ignored.
    const std::pair<const char*, std::uint32_t> ids[] = {
        {"1234-ABCD", 0x1234ABCDu}, {"a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90", 0xA1B2C3D4u},
        {"0123456789ABCDEF", 0x01234567u}};
    for (const auto& [id, serial] : ids) {
        std::uint32_t s = 0;
        EXPECT_TRUE(lf::ParseVolumeSerial(id, s)) << id;
        EXPECT_EQ(s, serial) << id;
    }
    // A text that is too short or not hex must leave the output untouched, so 7 has to survive
    // both calls.
    std::uint32_t s = 7;
    EXPECT_FALSE(lf::ParseVolumeSerial("1234", s));
    EXPECT_FALSE(lf::ParseVolumeSerial("zz34-ABCD", s));
    EXPECT_EQ(s, 7u);

    // The /proc line comes first and must be passed over. The root line gives device 8:2, hence
    // udev/b8:2, whose UUID starts with 5f7dabb0.
    const std::string mountinfo =
        "22 28 0:21 / /proc rw - proc proc rw\n"
        "28 1 8:2 / / rw,relatime - ext4 /dev/sda2 rw\n";
    File("udev/b8:2", "E:ID_FS_TYPE=ext4\nE:ID_FS_UUID=5f7dabb0-1111-2222-3333-444455556666\n");
    ASSERT_TRUE(lf::ReadSystemVolumeSerialFrom(mountinfo, root_ + "/udev", root_ + "/by-uuid",
                                               root_, s));
    EXPECT_EQ(s, 0x5F7DABB0u);
}

TEST(LinuxFacts, ThisMachineReadsTheSameTwice) {
    const auto a1 = lf::ReadAdapters(16);
    const auto a2 = lf::ReadAdapters(16);
    ASSERT_EQ(a1.size(), a2.size());
    for (std::size_t i = 0; i < a1.size(); ++i) {
        EXPECT_EQ(a1[i].name, a2[i].name);
        EXPECT_EQ(a1[i].description, a2[i].description);
        EXPECT_NE(a1[i].type, 24u) << "no loopback";
    }
    // An empty serial passes too, as long as it repeats.
    EXPECT_EQ(lf::ReadDiskSerial(), lf::ReadDiskSerial());
    std::uint32_t v1 = 0, v2 = 0;
    const bool ok = lf::ReadSystemVolumeSerial(v1);
    EXPECT_EQ(lf::ReadSystemVolumeSerial(v2), ok);
    EXPECT_EQ(v1, v2);
}

TEST(LinuxFacts, CommonDataFolderFromTheEnvironment) {
    std::string tmpl = (fs::temp_directory_path() / "ky_common_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::string dir = tmpl + "/a/b";
    const char* before = std::getenv("KYACCOUNT_COMMON_DATA");
    // Copied because setenv may invalidate the pointer; afterwards before only tells whether the
    // variable was set.
    const std::string saved = before ? before : "";
    ::setenv("KYACCOUNT_COMMON_DATA", dir.c_str(), 1);
    // These checks are not fatal, so the variable is restored even when one fails. Both missing
    // levels, a and b, must be created.
    EXPECT_EQ(lf::CommonDataFolder(), dir + "/");
    EXPECT_TRUE(fs::is_directory(dir));
    if (before)
        ::setenv("KYACCOUNT_COMMON_DATA", saved.c_str(), 1);
    else
        ::unsetenv("KYACCOUNT_COMMON_DATA");
    fs::remove_all(tmpl);
}

}  // namespace
