// AES-CBC with a pad of the padded length's complement, for the message channel and jump keys.
//
// The padded length is a multiple of the key length (16, 24 or 32 bytes) with 1..nKeyLen bytes
// added, each holding the count added (PKCS#7 for 16-byte keys). Thread-safe; no global state.
// Every failure is a false result; on failure pOut may hold partial data and must not be used.
#pragma once

namespace ky {

struct AesCbcRequest {
    const unsigned char* pIn = nullptr;
    int nInLen = 0;
    unsigned char* pOut = nullptr;  // caller-owned
    int nOutLen = 0;                // in: capacity of pOut; out: bytes produced
    const unsigned char* pKey = nullptr;
    int nKeyLen = 0;  // 16, 24 or 32
    const unsigned char* pIv = nullptr;
    int nIvLen = 0;  // must equal nKeyLen; the first 16 bytes are the chaining value
};

// Fails unless every pointer is set, every length is above 0, nKeyLen is 16, 24 or 32,
// nIvLen == nKeyLen and nOutLen holds the padded length; and when the padded length is not a
// whole number of AES blocks (24-byte keys with an odd number of key lengths), which no
// decrypter could undo. The caller's IV is not changed. pOut may equal pIn.
bool AesCbcEncrypt(AesCbcRequest& request);

// Fails on the argument rules above, when nInLen is not a multiple of nKeyLen and of 16, when
// nOutLen < nInLen, or when the pad is not 1..nKeyLen bytes all holding the pad count. On
// success nOutLen holds nInLen minus the pad. pOut may equal pIn.
bool AesCbcDecrypt(AesCbcRequest& request);

}  // namespace ky
