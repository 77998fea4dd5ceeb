/*
 * Converts between bytes and Base64 text, on raw buffers with a caller-given capacity and on
 * strings. Decoding is driven by a table built at compile time, which classifies each character
 * and holds its value already shifted into place. Runs of plain digits take a fast path of four
 * characters at a time, while separators and padding go through a slower loop by single
 * characters. Raw calls with too little room report the room needed through nDstLen; the string
 * functions size their buffers themselves and turn allocation failure into false.
 */
#include "data/KyBase64.h"

#include <climits>
#include <cstdint>
#include <new>

namespace ky {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Character classes of the decoder: 0..63 a digit's value, then the others.
constexpr unsigned char kPad = 64;
constexpr unsigned char kCr = 65;
constexpr unsigned char kLf = 66;
constexpr unsigned char kBad = 67;

struct DecodeTable {
    // Four placed values ORed together form the 24 bits of a group. These never reach bit 31, so
    // kInvalid there survives the OR and one test covers all four characters.
    unsigned char value[256];
    // The digit's value pre-shifted to its place in a group of four; kInvalid for the others.
    std::uint32_t placed[4][256];
    static constexpr std::uint32_t kInvalid = 0x80000000u;
    constexpr DecodeTable() : value(), placed() {
        for (int i = 0; i < 256; ++i) value[i] = kBad;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
        value[static_cast<unsigned char>('=')] = kPad;
        value[static_cast<unsigned char>('\r')] = kCr;
        value[static_cast<unsigned char>('\n')] = kLf;
        for (int pos = 0; pos < 4; ++pos)
            for (int i = 0; i < 256; ++i)
                placed[pos][i] =
                    value[i] < 64 ? std::uint32_t{value[i]} << (18 - 6 * pos) : kInvalid;
    }
};
constexpr DecodeTable kDecode;

// Decodes whole groups of plain digits from in[i] on, stopping before the first group that
// holds anything else; returns the new `i` and advances `out`.
int DecodePlainGroups(const unsigned char* in, int i, int len, unsigned char*& out) {
    const auto& t = kDecode.placed;
    while (len - i >= 4) {
        // For "TWFu" the digits 19, 22, 5 and 46 combine to 0x4D616E, which is written as the
        // bytes 4D 61 6E.
        const std::uint32_t v = t[0][in[i]] | t[1][in[i + 1]] | t[2][in[i + 2]] | t[3][in[i + 3]];
        if (v & DecodeTable::kInvalid) break;
        out[0] = static_cast<unsigned char>(v >> 16);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v);
        out += 3;
        i += 4;
    }
    return i;
}

// Decodes the characters that count, four at a time, into out; returns the bytes written. With
// `validate` it also applies the input rules and returns -1 on a violation; without, the input
// must have passed them. `count` receives the number of characters that count.
template <bool validate>
std::int64_t Decode(const unsigned char* in, int len, unsigned char* out, std::int64_t& count) {
    unsigned char group[4];
    int inGroup = 0;
    int pads = 0;
    std::int64_t n = 0;
    std::int64_t written = 0;
    int i = 0;
    auto flushGroup = [&] {
        // kPad is 64, so masking with 63 turns a "=" in the last two places into zero bits. "TWE="
        // has one pad and gives the two bytes 4D 61; "TQ==" has two and gives just 4D.
        const std::uint32_t v = (std::uint32_t{group[0]} << 18) | (std::uint32_t{group[1]} << 12) |
                                (std::uint32_t{group[2] & 63u} << 6) | (group[3] & 63u);
        const int groupPads = (group[2] == kPad) + (group[3] == kPad);
        out[written++] = static_cast<unsigned char>(v >> 16);
        if (groupPads < 2) out[written++] = static_cast<unsigned char>(v >> 8);
        if (groupPads < 1) out[written++] = static_cast<unsigned char>(v);
    };
    while (i < len) {
        // Whole groups of plain digits without separators dominate; take them four at a time.
        if (inGroup == 0 && pads == 0) {
            unsigned char* end = out + written;
            const int next = DecodePlainGroups(in, i, len, end);
            n += next - i;
            written = end - out;
            i = next;
            if (i >= len) break;
        }
        const unsigned char c = kDecode.value[in[i]];
        if (c == kLf) {
            ++i;
            continue;
        }
        if (c == kCr) {
            if (validate && (i + 1 >= len || in[i + 1] != '\n')) return -1;
            // Steps over the CR and its LF together; without validation the pair is taken for
            // granted, because the caller's first pass has checked it.
            i += 2;
            continue;
        }
        if (validate) {
            if (c == kBad) return -1;
            if (c == kPad) {
                if (++pads == 3) return -1;
            } else if (pads > 0) {
                return -1;
            }
        }
        ++n;
        ++i;
        group[inGroup++] = c;
        // Output appears only when a group is full, so up to three leftover characters raise n but
        // write nothing.
        if (inGroup == 4) {
            flushGroup();
            inGroup = 0;
        }
    }
    count = n;
    return written;
}

}  // namespace

bool Base64Encode(const unsigned char* pSrc, int nSrcLen, char* pDst, int& nDstLen) {
    if (pSrc == nullptr || nSrcLen <= 0) return false;
    // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    const std::int64_t textLen = (std::int64_t{nSrcLen} + 2) / 3 * 4;
    if (textLen + 1 > INT_MAX) return false;
    // Tested before pDst, so a caller can pass null with a capacity of 0 to learn the room, which
    // includes the terminating zero.
    if (nDstLen < textLen + 1) {
        nDstLen = static_cast<int>(textLen + 1);
        return false;
    }
    if (pDst == nullptr) return false;
    const int whole = nSrcLen / 3 * 3;
    char* out = pDst;
    for (int i = 0; i < whole; i += 3) {
        const std::uint32_t v =
            (std::uint32_t{pSrc[i]} << 16) | (std::uint32_t{pSrc[i + 1]} << 8) | pSrc[i + 2];
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = kAlphabet[(v >> 6) & 63];
        out[3] = kAlphabet[v & 63];
        out += 4;
    }
    const int rest = nSrcLen - whole;
    if (rest > 0) {
        // The absent bytes count as zero bits. A single 0x4D gives the digits 19 and 16, hence
        // "TQ==".
        const std::uint32_t v = (std::uint32_t{pSrc[whole]} << 16) |
                                (rest == 2 ? std::uint32_t{pSrc[whole + 1]} << 8 : 0u);
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out[3] = '=';
        out += 4;
    }
    *out = '\0';
    nDstLen = static_cast<int>(textLen);
    return true;
}

bool Base64Decode(const char* pSrc, int nSrcLen, unsigned char* pDst, int& nDstLen) {
    if (pSrc == nullptr || nSrcLen <= 0) return false;
    const auto* in = reinterpret_cast<const unsigned char*>(pSrc);
    std::int64_t n = 0;
    // When the room is enough for any input of this length, validate and decode in one pass.
    if (pDst != nullptr && nDstLen >= (std::int64_t{nSrcLen} * 6 + 7) / 8) {
        const std::int64_t written = Decode<true>(in, nSrcLen, pDst, n);
        if (written < 0) return false;
        // With only line breaks in the input, nDstLen keeps the caller's capacity, as on the
        // two-pass path below.
        if (n > 0) nDstLen = static_cast<int>(written);
        return true;
    }
    // The room depends on the characters that count: validate and count first.
    int pads = 0;
    const auto& t = kDecode.placed[0];
    for (int i = 0; i < nSrcLen; ++i) {
        // Only the kInvalid bit matters here, so the table for position 0 serves all four
        // characters. The window needn't line up with groups either, because this pass counts and
        // writes nothing.
        while (pads == 0 && nSrcLen - i >= 4 &&
               !((t[in[i]] | t[in[i + 1]] | t[in[i + 2]] | t[in[i + 3]]) & DecodeTable::kInvalid)) {
            n += 4;
            i += 4;
        }
        if (i >= nSrcLen) break;
        const unsigned char c = kDecode.value[in[i]];
        if (c == kLf) continue;
        if (c == kCr) {
            if (i + 1 >= nSrcLen || in[i + 1] != '\n') return false;
            ++i;
            continue;
        }
        if (c == kBad) return false;
        if (c == kPad) {
            if (++pads == 3) return false;
        } else if (pads > 0) {
            return false;
        }
        ++n;
    }
    if (n == 0) return true;
    // Padding characters count too: "TQ==" asks for (4 * 6 + 7) / 8 = 3 bytes although it yields
    // one.
    const std::int64_t room = (n * 6 + 7) / 8;
    if (nDstLen < room) {
        nDstLen = static_cast<int>(room);
        return false;
    }
    if (pDst == nullptr) return false;
    nDstLen = static_cast<int>(Decode<false>(in, nSrcLen, pDst, n));
    return true;
}

bool Base64EncodeString(const std::string& strSrc, std::string& strDst) {
    // The limit keeps the doubled size below within an int.
    if (strSrc.empty() || strSrc.size() > INT_MAX / 2) return false;
    try {
        strDst.clear();
        // Twice the source is enough except for 1, 2 and 4 bytes, where padding and the zero need
        // more: 4 bytes need 9 characters, not 8. Since strDst is overwritten before the source is
        // read, the two must be different strings.
        strDst.resize(strSrc.size() * 2);
        const auto* src = reinterpret_cast<const unsigned char*>(strSrc.data());
        const int srcLen = static_cast<int>(strSrc.size());
        int len = static_cast<int>(strDst.size());
        if (!Base64Encode(src, srcLen, strDst.data(), len)) {
            const int tried = static_cast<int>(strDst.size());
            // A len larger than the size offered is a request for room and earns one retry;
            // otherwise the failure is final.
            if (len <= tried) return false;
            strDst.resize(static_cast<std::size_t>(len));
            if (!Base64Encode(src, srcLen, strDst.data(), len)) return false;
        }
        strDst.resize(static_cast<std::size_t>(len));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool Base64DecodeString(const std::string& strSrc, std::string& strDst) {
    if (strSrc.empty() || strSrc.size() > INT_MAX) return false;
    try {
        const int srcLen = static_cast<int>(strSrc.size());
        // This room is what Base64Decode needs for its single pass, so the size never has to be
        // asked for and retried.
        strDst.assign(static_cast<std::size_t>((std::int64_t{srcLen} * 6 + 7) / 8), '\0');
        int len = static_cast<int>(strDst.size());
        if (!Base64Decode(strSrc.data(), srcLen, reinterpret_cast<unsigned char*>(strDst.data()),
                          len))
            return false;
        // Nothing to decode leaves len at the room offered.
        bool any = false;
        for (const char c : strSrc)
            if (c != '\r' && c != '\n') any = true;
        strDst.resize(any ? static_cast<std::size_t>(len) : 0);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace ky
