// Shared pieces of the self-update tests: a temporary folder, test publisher keys made at run
// time, and small stand-ins for library files (a version marker in some bytes), signed or not.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "SignLibrary.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/library_signature.h"
#include "support/temp_dir.h"

namespace ky::update_test {

using TempDir = testing::TempDir;

struct TestKey {
    std::string privatePem, publicPem;
    platform::PublicKey pub{};

    static TestKey Generate() {
        TestKey k;
        EXPECT_TRUE(sign::GenerateKeyPair(k.privatePem, k.publicPem));
        EXPECT_TRUE(sign::PublicKeyOfPem(k.publicPem, k.pub));
        return k;
    }
};

// Bytes that read as a library of `version` ("a.b.c.d"), `size` bytes long or a little more.
inline std::string FakeLibrary(const std::string& version, std::size_t size = 4096) {
    std::string bytes = "\x7f" "ELF";
    bytes += std::string("\0KYACCOUNT_FILE_VERSION=\0", 25);  // the reader's own marker text
    bytes += "KYACCOUNT_FILE_VERSION=" + version;
    bytes += '\0';
    for (std::size_t i = 0; bytes.size() < size; ++i) bytes += static_cast<char>((i * 131 + 7) & 0xFF);
    return bytes;
}

inline std::string Signed(const std::string& bytes, const TestKey& key) {
    std::string out, error;
    EXPECT_TRUE(sign::SignLibraryBytes(bytes, key.privatePem, out, error)) << error;
    return out;
}

}  // namespace ky::update_test
