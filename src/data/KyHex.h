// Hexadecimal codecs. Thread-safe; no global state.
#pragma once

#include <string>

namespace ky {

// Two lower-case digits per byte ("%02x"). Null or count <= 0 gives "".
std::string HexEncodeLower(const unsigned char* pData, int nCount);

// Decodes at most 16 bytes (32 digits, high digit first, either case) into pDst, which must hold
// 16 bytes. Fails on an odd length, more than 32 digits, any other character, or a null pDst;
// pDst and nLen are then untouched. An empty text succeeds with nLen 0.
bool HexDecodeKey(const std::string& strHex, unsigned char* pDst, int& nLen);

// Decodes any number of bytes; an odd last digit is ignored. Empty when a pair holds a
// character other than a hexadecimal digit.
std::string HexDecode(const std::string& strHex);

// Writes the two upper-case digits of `value` to pOut (no terminator). Fails when pOut is null
// or nRoom < 2.
bool ByteToHexUpper(unsigned char value, char* pOut, int nRoom);

}  // namespace ky
