// Whole-file reads and writes and the cache files' encryption, for gtest tests that prepare or
// inspect the component's files. Header only: it checks through gtest, which the kit library
// itself does not link.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "data/KyAesFileCipher.h"

namespace ky::testing {

// The file's bytes; "" when it cannot be read.
inline std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// AES-128-ECB/PKCS#7 of `text` under `key` (16 bytes), through the component's file cipher; a
// failed encryption fails the calling test.
inline std::string EncryptFileBytes(const std::string& text, const std::string& key) {
    CAesFileCipher cipher;
    cipher.SetKey(reinterpret_cast<const unsigned char*>(key.data()), 128);
    std::string out(text.size() + 32, '\0');
    int len = static_cast<int>(out.size());
    EXPECT_TRUE(cipher.Encrypt(reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()), 0,
                               reinterpret_cast<unsigned char*>(out.data()), len));
    out.resize(static_cast<std::size_t>(len));
    return out;
}

}  // namespace ky::testing
