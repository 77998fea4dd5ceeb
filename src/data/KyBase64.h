// Base64 (RFC 4648 alphabet, "=" padding, no line breaks written). Thread-safe; no global state.
#pragma once

#include <string>

namespace ky {

// Writes 4 * ceil(nSrcLen / 3) characters and a terminating zero. Fails when pSrc is null or
// nSrcLen <= 0; when nDstLen (capacity) is below the text length + 1 it is set to that room
// and the call fails (pDst may then be null, to ask for the room).
// On success nDstLen holds the text length without the zero.
bool Base64Encode(const unsigned char* pSrc, int nSrcLen, char* pDst, int& nDstLen);

// Skips CR LF pairs and lone LFs; fails on any other character outside the alphabet (a lone CR
// and spaces included), on a byte of 0x80 or above, on a third "=", and on an alphabet
// character after an "=". Input without any character to decode succeeds with nDstLen
// untouched. When nDstLen (capacity) is below (n * 6 + 7) / 8 for the n characters that count,
// it is set to that room and the call fails. Each group of four yields three bytes, or two /
// one with one / two "="; an incomplete last group is dropped. On success nDstLen holds the
// bytes written; no terminating zero is written. On failure pDst may hold partial data.
bool Base64Decode(const char* pSrc, int nSrcLen, unsigned char* pDst, int& nDstLen);

// The encoding of strSrc into strDst. Fails for an empty source.
bool Base64EncodeString(const std::string& strSrc, std::string& strDst);

// The decoding of strSrc into strDst, by Base64Decode's rules. Fails for an empty source.
bool Base64DecodeString(const std::string& strSrc, std::string& strDst);

}  // namespace ky
