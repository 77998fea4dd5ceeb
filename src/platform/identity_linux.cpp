// Machine identity readings on Linux: what sysfs, udev's database and the mount table expose,
// read without privileges where the kernel allows it.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux_facts.h"

namespace ky::platform::linux_facts {
namespace {

namespace fs = std::filesystem;

// ARPHRD_* link types of /sys/class/net/X/type.
constexpr int kArpEther = 1;
constexpr int kArpSlip = 256;
// Used as the upper end of a range: link types 256 to 259 count as SLIP.
constexpr int kArpCslip6 = 259;
constexpr int kArpPpp = 512;
constexpr int kArpLoopback = 772;
constexpr int kArpNone = 65534;

// The adapter types the component's callers know.
constexpr std::uint32_t kIfOther = 1;
constexpr std::uint32_t kIfEthernet = 6;
constexpr std::uint32_t kIfPpp = 23;
constexpr std::uint32_t kIfSlip = 28;
constexpr std::uint32_t kIfVirtual = 53;
constexpr std::uint32_t kIfWireless = 71;
constexpr std::uint32_t kIfTunnel = 131;

// First line of a small sysfs/proc file, without the line break. False when unreadable.
bool ReadLine(const std::string& path, std::string& out) {
    // An empty file is a success with an empty `out`, because getline then sets just the fail bit.
    // Callers that need text must test for it, as ReadInt does.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::getline(in, out);
    if (in.bad()) return false;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return true;
}

// Keeps the bytes as they are, zeros and line breaks included, which binary attributes need.
// Content beyond `limit` is cut off without an error.
bool ReadAll(const std::string& path, std::string& out, std::size_t limit = 65536) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(limit, '\0');
    in.read(out.data(), static_cast<std::streamsize>(limit));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return !in.bad();
}

bool ReadInt(const std::string& path, long long& value) {
    std::string line;
    if (!ReadLine(path, line) || line.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it, so an older error would look like a
    // bad number. Text after the digits is accepted; no digits at all is a failure.
    errno = 0;
    value = std::strtoll(line.c_str(), &end, 10);
    return errno == 0 && end != line.c_str();
}

bool Exists(const std::string& path) {
    struct stat st;
    // lstat looks at the entry itself, so a link in sysfs counts as present even if its target
    // cannot be reached.
    return ::lstat(path.c_str(), &st) == 0;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "aa:bb:cc:dd:ee:ff" into at most `room` bytes; returns the count parsed.
std::uint32_t ParseAddress(const std::string& text, std::uint8_t* out, std::size_t room) {
    std::uint32_t n = 0;
    std::size_t i = 0;
    while (n < room && i + 2 <= text.size()) {
        const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0) break;
        out[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
        if (i == text.size() || text[i] != ':') break;
        ++i;
    }
    return n;
}

std::string DriverName(const std::string& deviceDir) {
    std::error_code ec;
    // The link's last component is the driver's name: "../../bus/pci/drivers/e1000e" gives
    // "e1000e". Without a bound driver there is no link and the result is empty.
    fs::path target = fs::read_symlink(deviceDir + "/driver", ec);
    return ec ? std::string() : target.filename().string();
}

// Serial text as the identity wants it: every space removed; rejected (empty) when what remains
// holds a control or non-ASCII byte, which means the attribute was binary or garbled.
std::string CleanSerial(const std::string& raw) {
    std::string s;
    for (char c : raw)
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t' && c != '\0') s.push_back(c);
    for (unsigned char c : s)
        if (c < 0x21 || c > 0x7E) return {};
    return s;
}

// Value of "E:<key>=" in a udev database record.
std::string UdevProperty(const std::string& record, const std::string& key) {
    std::istringstream in(record);
    std::string line;
    // The '=' belongs to the prefix, so asking for ID_SERIAL does not match a line for
    // ID_SERIAL_SHORT.
    const std::string prefix = "E:" + key + "=";
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
    return {};
}

// Shorter names come first, then alphabetical order: "sdb" sorts before "sdaa", which plain string
// order would reverse.
bool NaturalLess(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::string WithSlash(std::string dir) {
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    return dir;
}

bool MakeDirs(const std::string& dir) {
    std::error_code ec;
    // The error code is not looked at, because the stat below settles whether a folder is there,
    // whoever made it.
    fs::create_directories(dir, ec);
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the folder as a side effect of asking. Making files in it takes both write and search
// permission, hence the two flags.
bool UsableFolder(const std::string& dir) {
    return MakeDirs(dir) && ::access(dir.c_str(), W_OK | X_OK) == 0;
}

// Root mount's device numbers from a mountinfo text (the last "/" entry is the one in force).
bool RootDevice(const std::string& mountinfo, unsigned& major, unsigned& minor) {
    std::istringstream in(mountinfo);
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, mountPoint;
        // The third field is the device and the fifth the mount point: "22 1 8:2 / / rw" gives 8
        // and 2. The outputs stay unchanged when no root entry is found.
        if (!(fields >> id >> parent >> dev >> root >> mountPoint)) continue;
        unsigned ma = 0, mi = 0;
        if (mountPoint == "/" && std::sscanf(dev.c_str(), "%u:%u", &ma, &mi) == 2) {
            major = ma;
            minor = mi;
            found = true;
        }
    }
    return found;
}

}  // namespace

std::vector<AdapterInfo> ReadAdaptersFrom(const std::string& sysClassNet, std::size_t maxCount) {
    struct Entry {
        long long index;
        AdapterInfo info;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    // If the folder cannot be opened, ec takes the error, the loop has no entries and the result
    // is an empty list.
    for (const auto& it : fs::directory_iterator(sysClassNet, ec)) {
        const std::string name = it.path().filename().string();
        const std::string dir = it.path().string();
        long long index = 0, arp = 0, addrLen = 0;
        // Entries without a readable index and type are no interfaces; the bonding driver's
        // control file in this folder is one such case.
        if (!ReadInt(dir + "/ifindex", index) || !ReadInt(dir + "/type", arp)) continue;
        // The Windows adapter list has no loopback entry; neither has ours.
        if (arp == kArpLoopback) continue;

        Entry e{index, {}};
        AdapterInfo& a = e.info;
        a.name = name;
        std::string address;
        if (ReadLine(dir + "/address", address))
            a.macLength = ParseAddress(address, a.mac, sizeof a.mac);
        // The kernel's own length can shorten the parsed address but not extend it, so macLength
        // stays within the bytes that were filled.
        if (ReadInt(dir + "/addr_len", addrLen) && addrLen >= 0 && addrLen < a.macLength)
            a.macLength = static_cast<std::uint32_t>(addrLen);

        const bool physical = Exists(dir + "/device");
        // Wi-Fi interfaces report the Ethernet link type, so these entries tell them apart. For
        // the same reason the wireless branch below has to come before the Ethernet one.
        const bool wireless = Exists(dir + "/wireless") || Exists(dir + "/phy80211");
        std::string kind;
        if (arp == kArpPpp) {
            a.type = kIfPpp;
            kind = "PPP adapter";
        } else if (arp >= kArpSlip && arp <= kArpCslip6) {
            a.type = kIfSlip;
            kind = "SLIP adapter";
        } else if (arp == kArpEther && wireless) {
            a.type = kIfWireless;
            kind = "Wireless adapter";
        } else if (arp == kArpEther) {
            a.type = kIfEthernet;
            kind = "Ethernet adapter";
        } else if (arp == kArpNone) {
            a.type = kIfVirtual;
            kind = "Tunnel adapter";
        } else if (arp >= 768 && arp < 832) {  // ARPHRD_TUNNEL .. the IP-in-IP family
            // Loopback, 772, lies in this range as well, but was skipped at the top of the loop.
            a.type = kIfTunnel;
            kind = "Tunnel adapter";
        } else {
            a.type = kIfOther;
            kind = "Network adapter";
        }
        // Bridges, veth pairs, tun/tap and host-side hypervisor adapters have no device behind them.
        a.description = physical ? kind : "Virtual " + kind;
        if (physical) {
            // The driver is added in parentheses, as in "Ethernet adapter (e1000e)", and left out
            // when its name is unknown.
            const std::string driver = DriverName(dir + "/device");
            if (!driver.empty()) a.description += " (" + driver + ")";
        }
        entries.push_back(std::move(e));
    }
    // Directory order is arbitrary, so sorting by interface index makes the list repeatable. It
    // must come before the cut to maxCount, which then keeps the lowest indexes.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& x, const Entry& y) { return x.index < y.index; });
    std::vector<AdapterInfo> out;
    for (auto& e : entries) {
        if (out.size() >= maxCount) break;
        out.push_back(std::move(e.info));
    }
    return out;
}

std::string ReadDiskSerialFrom(const std::string& sysBlock, const std::string& udevData) {
    std::vector<std::string> disks;
    std::error_code ec;
    for (const auto& it : fs::directory_iterator(sysBlock, ec)) {
        const std::string dir = it.path().string();
        // Loop, RAM, zram, device-mapper and md devices have no device behind them.
        if (!Exists(dir + "/device")) continue;
        std::string removable;
        // Removable media would make the serial depend on what is plugged in. A disk whose flag
        // cannot be read counts as fixed.
        if (ReadLine(dir + "/removable", removable) && removable == "1") continue;
        disks.push_back(it.path().filename().string());
    }
    if (disks.empty()) return {};
    // The first name in this order is the one disk that is asked. If it yields no serial, the
    // result is empty and the other disks are not tried.
    std::sort(disks.begin(), disks.end(), NaturalLess);
    const std::string dir = sysBlock + "/" + disks.front();

    std::string raw;
    // Raw attributes first: udev's copy has spaces turned into underscores.
    for (const char* attr : {"/device/serial", "/serial"}) {
        // An attribute that is unreadable, blank or garbled leads to the next source rather than
        // ending the search.
        if (ReadAll(dir + attr, raw, 256)) {
            std::string s = CleanSerial(raw);
            if (!s.empty()) return s;
        }
    }
    // SCSI/ATA unit serial number page: 4-byte header, byte 3 the length.
    if (ReadAll(dir + "/device/vpd_pg80", raw, 512) && raw.size() > 4) {
        // The smaller of the stated length and the bytes present is used, so a wrong length cannot
        // reach past the data: length byte 8 with 12 bytes read gives the 8 bytes from offset 4.
        // The cast keeps lengths above 127 positive.
        const std::size_t len = std::min<std::size_t>(static_cast<unsigned char>(raw[3]),
                                                      raw.size() - 4);
        std::string s = CleanSerial(raw.substr(4, len));
        if (!s.empty()) return s;
    }
    std::string dev;
    // udev names its records after the device numbers, so a disk with "8:0" in its dev file has
    // the record "b8:0".
    if (ReadLine(dir + "/dev", dev) && !dev.empty() && ReadAll(udevData + "/b" + dev, raw))
        return CleanSerial(UdevProperty(raw, "ID_SERIAL_SHORT"));
    return {};
}

// "1234-ABCD" gives 0x1234ABCD. Digits after the eighth do not count towards the value but must
// still be hex, and fewer than eight fail, which also covers an empty identifier. `serial` is set
// just on success.
bool ParseVolumeSerial(const std::string& uuid, std::uint32_t& serial) {
    // The first 32 bits of the file system's identifier: a FAT "1234-ABCD" gives exactly the
    // serial Windows shows for it.
    std::uint32_t v = 0;
    int digits = 0;
    for (char c : uuid) {
        if (c == '-') continue;
        const int h = HexValue(c);
        if (h < 0) return false;
        if (digits < 8) v = v << 4 | static_cast<std::uint32_t>(h);
        ++digits;
    }
    if (digits < 8) return false;
    serial = v;
    return true;
}

bool ReadSystemVolumeSerialFrom(const std::string& mountinfo, const std::string& udevData,
                                const std::string& byUuid, const std::string& rootPath,
                                std::uint32_t& serial) {
    unsigned major = 0, minor = 0;
    // Major number 0 marks file systems without a block device of their own, such as overlay
    // mounts. Neither udev records nor by-uuid links can match those, so they go straight to the
    // file system id.
    if (RootDevice(mountinfo, major, minor) && major != 0) {
        std::string record;
        if (ReadAll(udevData + "/b" + std::to_string(major) + ":" + std::to_string(minor), record) &&
            ParseVolumeSerial(UdevProperty(record, "ID_FS_UUID"), serial))
            return true;
        std::error_code ec;
        for (const auto& it : fs::directory_iterator(byUuid, ec)) {
            struct stat st;
            // The entries are links named after the identifier. stat follows them to the device,
            // whose numbers are compared with those of the root mount; the link's own name then
            // supplies the serial.
            if (::stat(it.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
                ::major(st.st_rdev) == major && ::minor(st.st_rdev) == minor &&
                ParseVolumeSerial(it.path().filename().string(), serial))
                return true;
        }
    }
    // Without udev (containers, minimal systems): the file system id the kernel derives from
    // the volume's identifier.
    struct statfs sfs;
    if (::statfs(rootPath.c_str(), &sfs) != 0) return false;
    // The id's fields have no portable public names, so its bytes are copied out; the assertion
    // stops the build if the sizes ever differ.
    int val[2];
    static_assert(sizeof val == sizeof sfs.f_fsid);
    std::memcpy(val, &sfs.f_fsid, sizeof val);
    // Both halves are folded into 32 bits by XOR: 0x11111111 and 0x22222222 give 0x33333333. A
    // result of 0 is taken as no id.
    const std::uint32_t folded = static_cast<std::uint32_t>(val[0]) ^ static_cast<std::uint32_t>(val[1]);
    if (folded == 0) return false;
    serial = folded;
    return true;
}

std::vector<AdapterInfo> ReadAdapters(std::size_t maxCount) {
    return ReadAdaptersFrom("/sys/class/net", maxCount);
}

std::string ReadDiskSerial() { return ReadDiskSerialFrom("/sys/block", "/run/udev/data"); }

bool ReadSystemVolumeSerial(std::uint32_t& serial) {
    std::string mountinfo;
    // The result can be ignored: if the file cannot be opened the text stays empty, no root device
    // is found and the file system id is used.
    ReadAll("/proc/self/mountinfo", mountinfo, 1 << 20);
    return ReadSystemVolumeSerialFrom(mountinfo, "/run/udev/data", "/dev/disk/by-uuid", "/",
                                      serial);
}

std::string CommonDataFolder() {
    // An absolute path in this variable overrides the other choices. If that folder is not usable
    // the result is empty, with no fallback, so data does not end up in an unexpected place.
    if (const char* dir = secure_getenv("KYACCOUNT_COMMON_DATA"); dir && *dir == '/')
        return UsableFolder(dir) ? WithSlash(dir) : std::string();
    if (UsableFolder("/var/lib/kyaccount")) return "/var/lib/kyaccount/";
    // Not writable for this user (no root): the user's own data folder stands in.
    std::string base;
    // A relative path in either variable is passed over; XDG_DATA_HOME comes first, then the
    // default location below HOME.
    if (const char* xdg = secure_getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        base = xdg;
    else if (const char* home = secure_getenv("HOME"); home && *home == '/')
        base = std::string(home) + "/.local/share";
    if (!base.empty() && UsableFolder(base + "/kyaccount")) return WithSlash(base + "/kyaccount");
    return {};
}

// A fixed path; unlike CommonDataFolder, this neither creates the folder nor checks that it
// exists.
std::string SystemFolder() { return "/etc/kyaccount/"; }

}  // namespace ky::platform::linux_facts
