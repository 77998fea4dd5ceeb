// The identity readers over a fake sysfs, udev and mount table built from arbitrary bytes: the
// input's NUL-separated fields become the files one adapter, one disk and the root mount are
// read from. No reading may crash or run past a file, and what they return keeps its bounds.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux_facts.h"

namespace lf = ky::platform::linux_facts;
namespace fs = std::filesystem;

namespace {

struct Tree {
    std::string root;
    Tree() {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ky-fuzz-facts-XXXXXX";
        if (!mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A field name must stay a single path component inside the tree.
bool SafeName(const std::string& s) {
    return !s.empty() && s.size() < 64 && s != "." && s != ".." &&
           s.find('/') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 16)) return 0;
    static Tree tree;
    std::vector<std::string> f;
    std::string cur;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            f.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    f.push_back(cur);
    f.resize(10);
    // 0 mountinfo, 1 udev record, 2 ifindex, 3 type, 4 address, 5 addr_len,
    // 6 disk serial, 7 vpd_pg80, 8 disk dev number, 9 removable

    std::error_code ec;
    fs::remove_all(tree.root + "/t", ec);
    const std::string t = tree.root + "/t";
    fs::create_directories(t + "/net/eth0/device", ec);
    fs::create_directories(t + "/block/sda/device", ec);
    fs::create_directories(t + "/udev", ec);
    fs::create_directories(t + "/by-uuid", ec);
    Write(t + "/net/eth0/ifindex", f[2]);
    Write(t + "/net/eth0/type", f[3]);
    Write(t + "/net/eth0/address", f[4]);
    Write(t + "/net/eth0/addr_len", f[5]);
    Write(t + "/block/sda/device/serial", f[6]);
    Write(t + "/block/sda/device/vpd_pg80", f[7]);
    Write(t + "/block/sda/dev", f[8]);
    Write(t + "/block/sda/removable", f[9]);
    Write(t + "/udev/b8:1", f[1]);
    std::string dev = f[8].substr(0, f[8].find('\n'));
    if (SafeName("b" + dev)) Write(t + "/udev/b" + dev, f[1]);

    for (const ky::platform::AdapterInfo& a : lf::ReadAdaptersFrom(t + "/net", 16))
        if (a.macLength > sizeof a.mac) std::abort();
    const std::string serial = lf::ReadDiskSerialFrom(t + "/block", t + "/udev");
    for (unsigned char c : serial)
        if (c < 0x21 || c > 0x7E) std::abort();
    std::uint32_t volume = 0;
    lf::ReadSystemVolumeSerialFrom(f[0], t + "/udev", t + "/by-uuid", t, volume);
    return 0;
}
