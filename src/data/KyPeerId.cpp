#include "data/KyPeerId.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>

#include "data/KyBencode.h"
#include "data/KyCipher.h"
#include "module/KySettings.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/files.h"

namespace ky {
namespace {

constexpr char kSection[] = "peerid";
constexpr char kKeyComputer[] = "computer";
constexpr char kKeyRand[] = "rand";
constexpr char kStoreName[] = "pub_store.dat";
constexpr std::uint32_t kProfileBuffer = 2048;
constexpr std::size_t kMaxAdapters = 16;

// Base36Tag goes no higher than 46654, "YZZ", so this tag cannot be confused with a computed one.
constexpr char kNoStoreTag[] = "ZZZ";
// Also the default for a missing key, so a missing tag and a stored "000" are both treated as
// unset.
constexpr char kUnsetTag[] = "000";
// Matches the pattern NNFFFFFFNNNN below, so IsLocalMacAddress refuses it and a record holding it
// does not keep it once the disk changes.
constexpr char kNoMacText[] = "FFFFFFFFFFFF";

// Scrambler constants. Changing any of them makes every stored record unreadable (the store
// then falls back to live data once and rewrites the record).
constexpr std::uint32_t kScrambleSeed = 0x7C3A91E5u;
constexpr std::uint32_t kScrambleMultiplier = 1664525u;
constexpr std::uint32_t kScrambleAddend = 11u;

// N matches any character. The rest must be upper case, as FormatMacText writes it.
constexpr const char* kMacPatterns[] = {
    "000000000000", "111111111111", "EE06756C0000", "05091D2A0000", "044B80808003",
    "8000600FE800", "NNFFFFFFNNNN", "005056C0NNNN", "44455354NNNN", "0000000000NN",
    "0800NN00000N", "000NNN00000N", "222222222222", "00E006095566", "02004C4F4F50",
    "0250F23D0001", "0600AF090C00", "101111111111", "F8F8F8F8F8F8", "FF075D0C0000",
};

// Looked for anywhere in the description, with case significant.
constexpr const char* kDescriptionFilter[] = {"PPP", "VMare", "Virtual", "SLIP", "P.P.P"};

// Indexed by a bit length of 0 to 32. The digits 0 and 7 are absent, so positions do not follow
// digit values.
constexpr char kCheckAlphabet[] = "12345689ABCDEFGHIJKLMNOPQRSTUVWXYZ";

std::mutex g_peerIdMutex;
bool g_peerIdReady = false;
std::string g_peerId;

bool IsValidTag(const std::string& tag) { return tag.size() == 3 && tag != kUnsetTag; }

std::uint32_t StateByteSum(std::uint32_t state) {
    // The sum reaches at most 4 * 255 = 1020; the scrambler uses its low 8 bits.
    return (state & 0xFF) + (state >> 8 & 0xFF) + (state >> 16 & 0xFF) + (state >> 24);
}

int Base36Value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    // Any other character counts as 13, the same as D, so punctuation in a serial still advances
    // the hash.
    return 13;
}

// Adapter MAC, else the volume-serial text, else the all-F placeholder.
std::string LiveMacText() {
    std::string mac;
    if (GetMacAddress(mac) || GetVolumeSerialText(mac)) return mac;
    return kNoMacText;
}

std::string Md5Hex(const std::string& data) {
    return HexEncodeLower(Md5Digest(data).data(), 16);
}

std::string Sha1Hex(const std::string& data) {
    return HexEncodeLower(Sha1Digest(data).data(), 20);
}

}  // namespace

char PeerIdCheckCharacter(unsigned int nFlags) {
    int bits = 0;
    // Finds the position of the highest set bit, not the number of set bits: 0 gives '1', 4 and 5
    // both give '4', and 0x80 gives 'A'.
    while (nFlags != 0) {
        ++bits;
        nFlags >>= 1;
    }
    return kCheckAlphabet[bits];
}

int GetPeerId(unsigned char* pBuf, int* pnLen, unsigned int nFlags) {
    if (pBuf == nullptr || pnLen == nullptr) return kPeerIdBadArgument;
    std::string id;
    try {
        std::lock_guard<std::mutex> lock(g_peerIdMutex);
        if (!g_peerIdReady) {
            // Runs under the lock, so threads arriving together wait for one result. If it throws,
            // the ready flag stays false and the next call tries again.
            g_peerId = GeneratePeerId();
            g_peerIdReady = true;
        }
        id = g_peerId;
    } catch (...) {
        return kPeerIdFailed;
    }
    // Compared as signed, so a negative room is refused instead of becoming a huge unsigned
    // number. *pnLen keeps its value on failure.
    if (static_cast<long long>(id.size()) > *pnLen) return kPeerIdNoRoom;
    std::memcpy(pBuf, id.data(), id.size());
    *pnLen = static_cast<int>(id.size());
    // Replaces the "1" that GeneratePeerId appended. It changes the caller's copy alone, so the
    // cached ID serves other flags too.
    if (id.size() > 15) pBuf[15] = static_cast<unsigned char>(PeerIdCheckCharacter(nFlags));
    return kPeerIdOk;
}

void ResetPeerIdForTesting() {
    std::lock_guard<std::mutex> lock(g_peerIdMutex);
    g_peerIdReady = false;
    g_peerId.clear();
}

std::string GeneratePeerId() {
    std::string serial = GetDiskSerial();
    if (serial.empty() && !GetVolumeSerialText(serial)) serial.clear();

    const std::string store = GetPubStorePath();
    // What a writer killed while saving the store left beside it (the folder is shared with
    // sibling applications; only temporaries of processes that are gone are removed).
    if (!store.empty()) platform::RemoveStaleTemporaries(store);
    std::string stored;
    platform::GetProfileString(store, kSection, kKeyComputer, "", stored, kProfileBuffer);
    // The record is rewritten only when it changes: a start on an unchanged machine reads the
    // store once and writes nothing.
    const auto save = [&](const std::string& strSerial, const std::string& strMac,
                          const std::string& strTag) {
        const std::string value = EncodeIdentityRecord(strSerial, strMac, strTag);
        if (value != stored) platform::WriteProfileString(store, kSection, kKeyComputer, value);
    };

    std::string mac, tag;
    IdentityRecord record;
    if (ReadIdentityRecord(stored, record)) {
        mac = record.strMac;
        tag = record.strHash;
        if (mac.size() != 12) mac = LiveMacText();
        if (tag.size() != 3) tag = GetMachineTag(serial);
        // Same disk: the stored MAC stays even when the adapter is gone.
        if (!record.strSerial.empty() && record.strSerial == serial) {
            save(record.strSerial, mac, tag);
            return mac + tag + "1";
        }
        // Disk changed, adapter still here: keep both MAC and tag, record the new disk.
        if (IsLocalMacAddress(mac)) {
            save(serial, mac, tag);
            return mac + tag + "1";
        }
        // Both changed: only the tag survives.
    }
    mac = LiveMacText();
    if (tag.size() != 3) tag = GetMachineTag(serial);
    save(serial, mac, tag);
    return mac + tag + "1";
}

// Tries the store, then the copy in the system folder, then a hash of the disk serial, and last a
// random draw. Of these only the random tag is written back here, because it could not be found
// again.
std::string GetMachineTag(const std::string& strDiskSerial) {
    const std::string store = GetPubStorePath();
    std::string tag;
    if (platform::GetProfileString(store, kSection, kKeyRand, kUnsetTag, tag, kProfileBuffer) == 0)
        return kNoStoreTag;  // the key is there but empty

    if (!IsValidTag(tag)) {
        const std::string systemCopy = platform::CurrentEnv()->SystemFolder() + kStoreName;
        std::string copy;
        if (platform::GetProfileString(systemCopy, kSection, kKeyRand, kUnsetTag, copy,
                                       kProfileBuffer) > 0)
            tag = copy;
    }
    if (!IsValidTag(tag) && !strDiskSerial.empty()) {
        // Derived from the disk, so the same disk gives the same tag without being stored.
        std::uint32_t a = 0;
        for (char c : strDiskSerial) {
            // "A1" gives 10, then 10 * 36 + 1 = 361, and 362 becomes "2A0". The remainder keeps a
            // + 1 within 1 to 46654, so the tag is never "000".
            a = (a * 36 + static_cast<std::uint32_t>(Base36Value(c))) % 46654;
            tag = Base36Tag(a + 1);
        }
    }
    if (IsValidTag(tag)) return tag;

    std::minstd_rand rng(static_cast<std::uint32_t>(platform::GetSystemTime()));
    std::string drawn;
    do {
        const std::uint32_t first = static_cast<std::uint32_t>(rng());
        // Both draws are below 2^31, so their sum fits in 32 bits.
        drawn = Base36Tag(first + static_cast<std::uint32_t>(rng()));
    } while (drawn == kUnsetTag);
    // A random tag that cannot be stored would differ on the next draw, so a fixed one is returned
    // instead.
    return platform::WriteProfileString(store, kSection, kKeyRand, drawn) ? drawn
                                                                          : std::string(kNoStoreTag);
}

std::string Base36Tag(std::uint32_t n) {
    std::uint32_t r = n % 46655;
    std::string tag(3, '0');
    // Fills the least significant digit first: 37 gives "110".
    for (char& c : tag) {
        const std::uint32_t d = r % 36;
        c = static_cast<char>(d < 10 ? '0' + d : 'A' + (d - 10));
        r /= 36;
    }
    return tag;
}

void ScrambleBytes(std::string& bytes) {
    std::uint32_t state = kScrambleSeed, counter = 0;
    for (char& ch : bytes) {
        const auto plain = static_cast<std::uint8_t>(ch);
        // The first byte is shifted by 0x7C + 0x3A + 0x91 + 0xE5 = 556, which is 44 modulo 256, so
        // 'd' (100) becomes 144.
        ch = static_cast<char>(static_cast<std::uint8_t>(plain + StateByteSum(state)));
        // The plain byte feeds the state, so each output byte depends on all bytes before it.
        state = state * kScrambleMultiplier + plain + counter + kScrambleAddend;
        ++counter;
    }
}

void UnscrambleBytes(std::string& bytes) {
    std::uint32_t state = kScrambleSeed, counter = 0;
    for (char& ch : bytes) {
        const auto plain =
            static_cast<std::uint8_t>(static_cast<std::uint8_t>(ch) - StateByteSum(state));
        ch = static_cast<char>(plain);
        // Uses the recovered byte, not the scrambled one, so the state runs through the same
        // values as in ScrambleBytes. Both functions must change together.
        state = state * kScrambleMultiplier + plain + counter + kScrambleAddend;
        ++counter;
    }
}

std::string EncodeIdentityRecord(const std::string& strSerial, const std::string& strMac,
                                 const std::string& strTag) {
    bencoding::var record;
    record["hash"].as_text() = strTag;
    record["mac"].as_text() = strMac;
    record["serial"].as_text() = strSerial;
    std::ostringstream out;
    bencoding::encode(record, out);
    std::string bytes = out.str();
    // Scrambled bytes can have any value, line breaks and zeros included, so they are stored as
    // hexadecimal digits. The same three parts give the same text, which lets GeneratePeerId skip
    // a needless write.
    ScrambleBytes(bytes);
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (char b : bytes) {
        char digits[2];
        ByteToHexUpper(static_cast<unsigned char>(b), digits, 2);
        hex.append(digits, 2);
    }
    return hex;
}

bool ReadIdentityRecord(const std::string& strValue, IdentityRecord& record) {
    // Cleared first, so a failed read leaves no parts of an earlier record.
    record = IdentityRecord{};
    std::string bytes = HexDecode(strValue);
    // A missing value and one with a character that is no hexadecimal digit both end here.
    if (bytes.empty()) return false;
    UnscrambleBytes(bytes);
    std::istringstream in(bytes);
    bencoding::var value;
    bencoding::decode(in, value);
    // Text that was altered or scrambled with other constants decodes to arbitrary bytes; the
    // stream state and the dictionary check turn those that do not parse away.
    if (!in.good() || value.kind() != bencoding::var::kind_dict) return false;
    record.strSerial = value["serial"].as_text();
    record.strMac = value["mac"].as_text();
    record.strHash = value["hash"].as_text();
    return true;
}

void SaveIdentityRecord(const std::string& strSerial, const std::string& strMac,
                        const std::string& strTag) {
    // Writes without comparing with the stored value, unlike the save step in GeneratePeerId.
    platform::WriteProfileString(GetPubStorePath(), kSection, kKeyComputer,
                                 EncodeIdentityRecord(strSerial, strMac, strTag));
}

std::string FormatMacText(const std::uint8_t* pBytes) {
    // Twelve digits and the terminator; pBytes must point to at least 6 bytes.
    char text[13];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", pBytes[0], pBytes[1], pBytes[2],
                  pBytes[3], pBytes[4], pBytes[5]);
    return text;
}

bool IsFilteredDescription(const std::string& strDescription) {
    for (const char* word : kDescriptionFilter)
        if (strDescription.find(word) != std::string::npos) return true;
    return false;
}

bool IsFilteredMac(const std::string& strMac) {
    for (const char* pattern : kMacPatterns) {
        bool all = true;
        for (std::size_t i = 0; i < 12 && all; ++i) {
            // A short text is padded with zero bytes, which match N alone. Characters after the
            // twelfth are ignored.
            const char c = i < strMac.size() ? strMac[i] : '\0';
            all = pattern[i] == 'N' || pattern[i] == c;
        }
        if (all) return true;
    }
    return false;
}

bool GetMacAddress(std::string& strMac) {
    strMac.clear();
    const auto adapters = platform::CurrentEnv()->GetAdapters(kMaxAdapters);
    for (std::size_t i = 0; i < adapters.size() && i < kMaxAdapters; ++i) {
        if (IsFilteredDescription(adapters[i].description)) continue;
        std::string text = FormatMacText(adapters[i].mac);
        if (IsFilteredMac(text)) continue;
        // The first adapter that passes both filters wins, so the result depends on the order in
        // which the platform lists them.
        strMac = std::move(text);
        return true;
    }
    return false;
}

bool IsLocalMacAddress(const std::string& strMac) {
    if (IsFilteredMac(strMac)) return false;
    const auto adapters = platform::CurrentEnv()->GetAdapters(kMaxAdapters);
    // Descriptions are not filtered here, so a stored address still counts when its adapter's
    // description is one GetMacAddress would skip.
    for (std::size_t i = 0; i < adapters.size() && i < kMaxAdapters; ++i)
        if (FormatMacText(adapters[i].mac) == strMac) return true;
    return false;
}

std::string GetDiskSerial() { return platform::CurrentEnv()->DiskSerial(); }

bool GetVolumeSerialText(std::string& strText) {
    std::uint32_t serial = 0;
    if (!platform::CurrentEnv()->SystemVolumeSerial(serial)) return false;
    // Lowest byte first and padded to six bytes: 0x1234ABCD gives "CDAB34120000", 12 characters
    // like a MAC, so it can take the place of one.
    const std::uint8_t bytes[6] = {static_cast<std::uint8_t>(serial),
                                   static_cast<std::uint8_t>(serial >> 8),
                                   static_cast<std::uint8_t>(serial >> 16),
                                   static_cast<std::uint8_t>(serial >> 24), 0, 0};
    strText = FormatMacText(bytes);
    return true;
}

std::string GetPubStorePath() {
    std::string folder = GetSettings().commonDataFolder;
    if (folder.empty()) folder = platform::CurrentEnv()->CommonDataFolder();
    // No usable common folder: a folder of the user's own below the temporary folder stands in
    // (a shared one would let another user plant the values that decide the ID). Without it
    // there is no store.
    if (folder.empty() || !platform::CreateDirectories(folder)) {
        folder = platform::PrivateTempFolder();
        if (folder.empty()) return {};
    }
    // The folder is known not to be empty here, which back() requires.
    if (folder.back() != '/') folder.push_back('/');
    const std::string dir = folder + "Brevon Network/DownloadLib";
    platform::CreateDirectories(dir);
    return dir + "/" + kStoreName;
}

std::string MakeDeviceSign(const std::string& strPeerId, const std::string& strPackageName,
                           int nBusinessType, const std::string& strSignKey) {
    // Built as a string, not in a fixed buffer: the whole text is signed whatever its length.
    const std::string h1 = Md5Hex(strPeerId);
    const std::string x = h1 + strPackageName + std::to_string(nBusinessType) + strSignKey;
    // MD5 runs over the 40 digits of the SHA-1 text, not its 20 raw bytes. The result has 7 + 32 +
    // 32 = 71 characters, and the order of the parts in x affects the last 32.
    return "div101." + h1 + Md5Hex(Sha1Hex(x));
}

}  // namespace ky
