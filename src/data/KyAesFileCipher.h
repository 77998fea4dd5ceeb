// AES-ECB with PKCS#7 padding for the component's cache files, with an optional clear prefix.
//
// A small value class: key it with SetKey, then Encrypt/Decrypt any number of buffers. Not
// thread-safe; the users create one per save or load. Every failure is a false result; on
// failure the output buffer may hold partial data and must not be used.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

struct evp_cipher_ctx_st;

namespace ky {

// The largest input the cache files' users hand the cipher: lengths are ints, and their buffers
// grow to 16 times the input. A longer file is treated as unreadable.
constexpr std::size_t kMaxFileCipherInput = 0x7FFFFFFF / 16;

class CAesFileCipher {
public:
    CAesFileCipher() = default;
    ~CAesFileCipher();
    CAesFileCipher(const CAesFileCipher& other);
    CAesFileCipher& operator=(const CAesFileCipher& other);

    // Reads exactly nKeyBits / 8 bytes at pKey. nKeyBits must be 128, 192 or 256; anything else
    // (or a null key) is refused and leaves the cipher unkeyed.
    bool SetKey(const unsigned char* pKey, int nKeyBits);
    bool IsKeyed() const { return m_keyBits != 0; }

    // Copies the first nClearLen bytes, then encrypts the rest in independent 16-byte blocks,
    // the last one padded with 1..16 bytes of the pad count. REQUIRES: keyed. Fails when a
    // pointer is null, nClearLen < 0 or nClearLen >= nSrcLen, or when nDstLen (capacity) is
    // below nClearLen + ((nSrcLen - nClearLen) / 16 + 1) * 16. On success nDstLen holds the
    // output length; on failure it is untouched. pDst may equal pSrc.
    bool Encrypt(const unsigned char* pSrc, int nSrcLen, int nClearLen, unsigned char* pDst,
                 int& nDstLen);

    // The inverse. Fails when a pointer is null, nClearLen < 0 or nClearLen >= nSrcLen, the
    // enciphered part is not a whole number of blocks, nDstLen (capacity) < nSrcLen, or the last
    // decrypted byte is 0 or above 16 (only that byte is examined). On success nDstLen holds
    // nSrcLen minus the pad count; no terminating zero is written. pDst may equal pSrc.
    bool Decrypt(const unsigned char* pSrc, int nSrcLen, int nClearLen, unsigned char* pDst,
                 int& nDstLen);

    // A 128-bit key from a text: its first 16 bytes, zero-filled when it is shorter.
    static std::array<unsigned char, 16> Key128FromText(std::string_view text);

private:
    void Reset();
    evp_cipher_ctx_st* Context(bool encrypt);

    std::array<unsigned char, 32> m_key{};
    int m_keyBits = 0;
    evp_cipher_ctx_st* m_encrypt = nullptr;  // built on first use
    evp_cipher_ctx_st* m_decrypt = nullptr;
};

}  // namespace ky
