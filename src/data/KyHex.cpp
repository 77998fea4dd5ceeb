/*
 * Converts between bytes and hexadecimal text. Both decoders take digits in pairs, high digit
 * first, and one bad pair, reported as -1, makes the whole decode fail. Both encoders split a byte
 * into its two halves and look each up in a digit table.
 */
#include "data/KyHex.h"

#include <cstring>

namespace ky {
namespace {

int Digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte of the pair at `text`, or -1.
int Pair(const char* text) {
    const int high = Digit(text[0]);
    const int low = Digit(text[1]);
    // The pair "3F" gives 3 * 16 + 15 = 63; results lie in 0 to 255, so -1 cannot be mistaken for
    // a byte.
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

}  // namespace

std::string HexEncodeLower(const unsigned char* pData, int nCount) {
    static constexpr char kDigits[] = "0123456789abcdef";
    if (pData == nullptr || nCount <= 0) return {};
    std::string out(static_cast<std::size_t>(nCount) * 2, '\0');
    for (int i = 0; i < nCount; ++i) {
        out[2 * i] = kDigits[pData[i] >> 4];
        out[2 * i + 1] = kDigits[pData[i] & 15];
    }
    return out;
}

bool HexDecodeKey(const std::string& strHex, unsigned char* pDst, int& nLen) {
    if (pDst == nullptr || strHex.size() % 2 != 0 || strHex.size() > 32) return false;
    // Decoded into a local buffer first, so that a bad pair late in the text leaves pDst and nLen
    // as they were.
    unsigned char bytes[16];
    const int count = static_cast<int>(strHex.size() / 2);
    for (int i = 0; i < count; ++i) {
        const int b = Pair(strHex.data() + 2 * i);
        if (b < 0) return false;
        bytes[i] = static_cast<unsigned char>(b);
    }
    if (count > 0) std::memcpy(pDst, bytes, static_cast<std::size_t>(count));
    nLen = count;
    return true;
}

std::string HexDecode(const std::string& strHex) {
    // "ABC" gives a size of 1, so just the pair AB is read.
    std::string out(strHex.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int b = Pair(strHex.data() + 2 * i);
        if (b < 0) return {};
        out[i] = static_cast<char>(b);
    }
    return out;
}

bool ByteToHexUpper(unsigned char value, char* pOut, int nRoom) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    if (pOut == nullptr || nRoom < 2) return false;
    pOut[0] = kDigits[value >> 4];
    pOut[1] = kDigits[value & 15];
    return true;
}

}  // namespace ky
