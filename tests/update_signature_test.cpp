// The signature trailer, its check against trusted keys, the version marker behind a trailer,
// and the update's version comparison.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "services/KyAccountUpdateManager.h"
#include "support/file_fixtures.h"
#include "support/run_command.h"
#include "update_test_util.h"

namespace ky::update_test {
namespace {

using platform::SignatureCheck;

TEST(UpdateSignature, ChecksEveryKindOfFile) {
    const TestKey key = TestKey::Generate();
    const TestKey other = TestKey::Generate();
    const std::string lib = FakeLibrary("1.0.9.3");
    const std::string good = Signed(lib, key);
    ASSERT_EQ(good.size(), lib.size() + platform::kSignatureTrailerSize);

    std::string flippedContent = good;
    flippedContent[100] ^= 0x01;
    std::string flippedSignature = good;
    flippedSignature[lib.size() + 5] ^= 0x01;
    // The trailer of one file on another file's bytes of the same length.
    std::string otherBytes = Signed(FakeLibrary("1.0.9.4"), key);
    otherBytes.replace(lib.size(), platform::kSignatureTrailerSize, good, lib.size(),
                       platform::kSignatureTrailerSize);
    std::string longerClaim = good;
    longerClaim[lib.size() + 96] = static_cast<char>(longerClaim[lib.size() + 96] + 1);
    const std::string hugeClaim =
        lib + good.substr(lib.size(), 96) + std::string(7, '\xff') + "\x7f" + "KYACSIG1";

    struct Row {
        const char* name;
        std::string bytes;
        std::vector<platform::PublicKey> trusted;
        SignatureCheck expected;
    } rows[] = {
        {"valid", good, {key.pub}, SignatureCheck::kValid},
        {"valid among several keys", good, {other.pub, key.pub}, SignatureCheck::kValid},
        {"unsigned", lib, {key.pub}, SignatureCheck::kNotSigned},
        {"empty", "", {key.pub}, SignatureCheck::kNotSigned},
        {"trailer only", good.substr(lib.size()), {key.pub}, SignatureCheck::kBadLength},
        {"truncated content", good.substr(0, 10) + good.substr(lib.size()), {key.pub},
         SignatureCheck::kBadLength},
        {"truncated end", good.substr(0, good.size() - 1), {key.pub}, SignatureCheck::kNotSigned},
        {"another key", Signed(lib, other), {key.pub}, SignatureCheck::kUnknownKey},
        {"other bytes", otherBytes, {key.pub}, SignatureCheck::kBadSignature},
        {"flipped content byte", flippedContent, {key.pub}, SignatureCheck::kBadSignature},
        {"flipped signature byte", flippedSignature, {key.pub}, SignatureCheck::kBadSignature},
        {"claims one byte more", longerClaim, {key.pub}, SignatureCheck::kBadLength},
        {"claims 2^64 bytes", hugeClaim, {key.pub}, SignatureCheck::kBadLength},
        {"no trusted key", good, {}, SignatureCheck::kNoTrustedKey},
    };
    for (const Row& r : rows)
        EXPECT_EQ(platform::VerifyLibrarySignature(r.bytes, r.trusted), r.expected) << r.name;
}

TEST(UpdateSignature, SigningAgainReplacesTheTrailerAndTheVersionIgnoresIt) {
    const TestKey a = TestKey::Generate();
    const TestKey b = TestKey::Generate();
    const std::string lib = FakeLibrary("2.3.4.5");
    const std::string twice = Signed(Signed(lib, a), b);
    EXPECT_EQ(twice.size(), lib.size() + platform::kSignatureTrailerSize);
    EXPECT_EQ(platform::SignedContent(twice), lib);
    EXPECT_EQ(platform::VerifyLibrarySignature(twice, {b.pub}), SignatureCheck::kValid);
    EXPECT_EQ(platform::VerifyLibrarySignature(twice, {a.pub}), SignatureCheck::kUnknownKey);

    // A marker placed in the trailer's place is not the file's version.
    std::string bytes = std::string("\x7f" "ELF") + std::string(200, 'x');
    std::string fake = Signed(bytes, a);
    std::uint16_t v[4] = {7, 7, 7, 7};
    EXPECT_FALSE(platform::FindFileVersion(platform::SignedContent(fake), v));
    EXPECT_EQ(v[0], 7);
    std::uint16_t w[4] = {};
    EXPECT_TRUE(platform::FindFileVersion(platform::SignedContent(twice), w));
    EXPECT_EQ(w[3], 5);
}

TEST(UpdateSignature, PublicKeysFromPem) {
    const TestKey a = TestKey::Generate();
    const TestKey b = TestKey::Generate();
    int skipped = -1;
    const std::string pem = "comment line\n" + a.publicPem + a.privatePem +
                            "-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n" +
                            b.publicPem;
    const auto keys = platform::ParsePublicKeysPem(pem, &skipped);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], a.pub);
    EXPECT_EQ(keys[1], b.pub);
    EXPECT_EQ(skipped, 2);  // the private key and the broken block
    // The build's own key set reads, and holds no key of this run.
    EXPECT_FALSE(platform::TrustedPublisherKeys().empty());
    for (const auto& k : platform::TrustedPublisherKeys()) EXPECT_NE(k, a.pub);
}

TEST(UpdateVersion, ComparesAsFourSignedNumbers) {
    struct Row {
        const char *a, *b;
        int expected;
    } rows[] = {
        {"1.0.9.3", "1.0.9.2", -1},
        {"1.0.9.2", "1.0.9.2", 0},
        {"1.0.9.2", "1.0.9.3", 1},
        {"1.0.10", "1.0.9.2", -1},      // reads as 1.0.10.0
        {"1.0.9", "1.0.9.0", 0},
        {"", "0.0.0.0", 0},
        {"abc", "0.0.0.1", 1},           // nonsense reads as 0.0.0.0
        {"2.x.5.5", "2.0.0.0", 0},       // parts after an unreadable one are 0
        {"99999999999.0.0.0", "65535.65535.65535.65535", -1},  // saturates, no overflow
        {"-1.0.0.0", "0.0.0.0", 1},
        {" 1. 2.3.4", "1.2.3.4", 0},     // blanks before a number, as %d skips them
        {"1 .2.3.4", "1.0.0.0", 0},
        {"1.0.9.3junk", "1.0.9.3", 0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(CKyAccountUpdateManager::CompareVersion(r.a, r.b), r.expected) << r.a << " vs " << r.b;
}

}  // namespace
}  // namespace ky::update_test

#ifdef KY_TEST_SIGN_TOOL
namespace ky::update_test {
namespace {

TEST(UpdateSignTool, SignsInPlaceThroughALinkAndChecks) {
    TempDir dir;
    const std::string d = dir.path(), tool = KY_TEST_SIGN_TOOL;
    int status = -1;
    auto run = [&](const std::string& args) {
        return testing::RunCommand("'" + tool + "' " + args + " 2>&1", &status);
    };
    run("--generate " + d + "pub.key " + d + "pub.pem");
    ASSERT_EQ(status, 0);
    run("--generate " + d + "other.key " + d + "other.pem");
    testing::WriteFileBytes(d + "libKyAccount.so.1.0.0", FakeLibrary("1.0.9.3"));
    ASSERT_EQ(symlink("libKyAccount.so.1.0.0", (d + "libKyAccount.so").c_str()), 0);

    EXPECT_NE(run("--key " + d + "pub.key " + d + "libKyAccount.so").find("version 1.0.9.3"), std::string::npos);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(d + "libKyAccount.so"));
    EXPECT_NE(run("--verify " + d + "pub.pem " + d + "libKyAccount.so").find("signature valid"), std::string::npos);
    EXPECT_EQ(status, 0);
    EXPECT_NE(run("--verify " + d + "other.pem " + d + "libKyAccount.so").find("not trusted"), std::string::npos);
    EXPECT_EQ(WEXITSTATUS(status), 3);

    platform::PublicKey pub{};
    ASSERT_TRUE(sign::PublicKeyOfPem(testing::ReadFileBytes(d + "pub.pem"), pub));
    const auto id = platform::KeyIdOf(pub);
    EXPECT_EQ(run("--key-id " + d + "pub.key"), sign::Hex(id.data(), id.size()) + "\n");
    run("--key " + d + "pub.pem " + d + "libKyAccount.so");  // a public key cannot sign
    EXPECT_EQ(WEXITSTATUS(status), 2);
    run("--bogus");
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace ky::update_test
#endif
