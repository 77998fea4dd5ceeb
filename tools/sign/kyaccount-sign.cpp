// kyaccount-sign: signs a built libKyAccount.so for the self-update, checks a signed file, and
// makes publisher keys.
//
//   kyaccount-sign --key PRIVATE.pem [--out FILE] LIBRARY   sign (in place without --out)
//   kyaccount-sign --verify KEYS.pem LIBRARY                check against trusted public keys
//   kyaccount-sign --key-id KEY.pem                         print the key id the trailer carries
//   kyaccount-sign --generate PRIVATE.pem PUBLIC.pem        a new Ed25519 key pair
//
// Exit status 0 success, 1 usage, 2 unreadable input or failed write, 3 signature not valid.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "SignLibrary.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/library_signature.h"

namespace {

const char kUsage[] =
    "usage: kyaccount-sign --key PRIVATE.pem [--out FILE] LIBRARY\n"
    "       kyaccount-sign --verify KEYS.pem LIBRARY\n"
    "       kyaccount-sign --key-id KEY.pem\n"
    "       kyaccount-sign --generate PRIVATE.pem PUBLIC.pem\n";

// Returns the exit status for wrong usage, so that callers can print and leave in one statement.
int Usage() {
    std::fputs(kUsage, stderr);
    return 1;
}

// Reports the failure itself, as Write does, which leaves callers only the exit status 2 to
// return.
bool Read(const std::string& path, std::string& out) {
    if (ky::platform::ReadWholeFile(path, out)) return true;
    std::fprintf(stderr, "kyaccount-sign: cannot read %s\n", path.c_str());
    return false;
}

bool Write(const std::string& path, const std::string& bytes, unsigned mode) {
    if (ky::platform::WriteFileAtomic(path, bytes, mode)) return true;
    std::fprintf(stderr, "kyaccount-sign: cannot write %s\n", path.c_str());
    return false;
}

// `out` is taken by value because an empty one is replaced below by the path of the input.
int Sign(const std::string& keyPath, const std::string& in, std::string out) {
    std::string key, bytes, signedBytes, error;
    if (!Read(keyPath, key) || !Read(in, bytes)) return 2;
    if (!ky::sign::SignLibraryBytes(bytes, key, signedBytes, error)) {
        std::fprintf(stderr, "kyaccount-sign: %s: %s\n", keyPath.c_str(), error.c_str());
        return 2;
    }
    struct stat st{};
    // Keeps the permissions of the input on the signed file: a regular file's st_mode of 0100755
    // masked with 07777 gives 0755. If stat fails, 0755 is used.
    const unsigned mode = stat(in.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
    if (out.empty()) {
        // In place: the file itself, not a symbolic link to it (a versioned build's
        // libKyAccount.so is one).
        char real[PATH_MAX];
        // If the path cannot be resolved, it is used as given.
        out = realpath(in.c_str(), real) ? real : in;
    }
    if (!Write(out, signedBytes, mode)) return 2;
    std::uint16_t v[4] = {};
    // The version is searched for in the content alone, so trailer bytes cannot be taken for a
    // marker. A library without one is still signed, and only the message differs.
    if (ky::platform::FindFileVersion(ky::platform::SignedContent(signedBytes), v))
        std::printf("signed %s (version %u.%u.%u.%u, %zu content bytes)\n", out.c_str(), v[0], v[1],
                    v[2], v[3], ky::platform::SignedContent(signedBytes).size());
    else
        std::printf("signed %s (no version marker)\n", out.c_str());
    return 0;
}

// The result is printed to stdout whether or not the signature holds. Only kValid gives status 0,
// and every other outcome gives 3, which scripts can tell from the 2 of an unreadable file.
int Verify(const std::string& keysPath, const std::string& in) {
    std::string pem, bytes;
    if (!Read(keysPath, pem) || !Read(in, bytes)) return 2;
    const auto keys = ky::platform::ParsePublicKeysPem(pem);
    const auto check = ky::platform::VerifyLibrarySignature(bytes, keys);
    std::printf("%s: %s\n", in.c_str(), ky::platform::DescribeSignatureCheck(check));
    return check == ky::platform::SignatureCheck::kValid ? 0 : 3;
}

int KeyId(const std::string& keyPath) {
    std::string pem;
    if (!Read(keyPath, pem)) return 2;
    ky::platform::PublicKey pub{};
    // Takes either half of a pair, so the private and the public file of one pair print the same
    // id.
    if (!ky::sign::PublicKeyOfPem(pem, pub)) {
        std::fprintf(stderr, "kyaccount-sign: %s: not an Ed25519 key\n", keyPath.c_str());
        return 2;
    }
    const auto id = ky::platform::KeyIdOf(pub);
    std::printf("%s\n", ky::sign::Hex(id.data(), id.size()).c_str());
    return 0;
}

int Generate(const std::string& privatePath, const std::string& publicPath) {
    std::string priv, pub;
    if (!ky::sign::GenerateKeyPair(priv, pub)) {
        std::fputs("kyaccount-sign: key generation failed\n", stderr);
        return 2;
    }
    // The private key goes first and is readable by its owner only. If that write fails, no public
    // file is written; if the second fails, the private file remains.
    if (!Write(privatePath, priv, 0600) || !Write(publicPath, pub, 0644)) return 2;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string key, verify, out, keyId, lib;
    bool generate = false;
    std::string gen[2];
    int genCount = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the value and moves `i` past it, even when it begins with a
        // dash. False means the option came last on the line.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        if (a == "--key") {
            if (!value(key)) return Usage();
        } else if (a == "--out") {
            if (!value(out)) return Usage();
        } else if (a == "--verify") {
            if (!value(verify)) return Usage();
        } else if (a == "--key-id") {
            if (!value(keyId)) return Usage();
        } else if (a == "--generate") {
            // Takes no value here: the two paths arrive as plain arguments in later rounds of the
            // loop.
            generate = true;
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            return Usage();
        } else if (generate && genCount < 2) {
            // The first path is the private key, the second the public one. A plain argument
            // before --generate, or a third one after it, lands in `lib` and makes the check below
            // fail.
            gen[genCount++] = a;
        } else if (lib.empty()) {
            lib = a;
        } else {
            return Usage();
        }
    }
    // From here one mode is chosen, and each refuses a library argument it has no use for. With
    // `--generate a.pem` alone, genCount is 1 and usage is printed.
    if (generate) return genCount == 2 && lib.empty() ? Generate(gen[0], gen[1]) : Usage();
    if (!keyId.empty()) return lib.empty() ? KeyId(keyId) : Usage();
    if (lib.empty()) return Usage();
    // Checking excludes --key and --out, so a command mixing it with signing is refused and writes
    // nothing.
    if (!verify.empty()) return key.empty() && out.empty() ? Verify(verify, lib) : Usage();
    if (!key.empty()) return Sign(key, lib, out);
    // Reached when a library was named but no mode was chosen. An option given an empty value
    // counts as absent, so `--key ""` ends here as well.
    return Usage();
}
