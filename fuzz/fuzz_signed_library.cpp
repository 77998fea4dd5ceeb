// The signature trailer reader, the signature check and the version readers on arbitrary bytes
// (a downloaded library, a configuration file's version text): no crash, the trailer's claim
// always matches the file, a failed version search leaves its output untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/env.h"
#include "platform/library_signature.h"
#include "services/KyAccountUpdateManager.h"

namespace {

// The public half of the key that signed the seed "signed" (its private half was not kept).
const ky::platform::PublicKey kSeedKey = {
    0x17, 0x19, 0x05, 0x2c, 0x92, 0xd7, 0x93, 0x13, 0xbc, 0xc3, 0x7d, 0x14, 0x00, 0xb6, 0x73, 0xf9,
    0x10, 0x78, 0x99, 0xc6, 0x45, 0x65, 0xe4, 0xa3, 0x64, 0x54, 0xcb, 0xa9, 0xab, 0x3a, 0x11, 0xfb};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    ky::platform::SignatureTrailer trailer;
    const auto read = ky::platform::ReadSignatureTrailer(bytes, trailer);
    const std::string_view content = ky::platform::SignedContent(bytes);
    if (read == ky::platform::TrailerRead::kOk) {
        if (trailer.contentLength + ky::platform::kSignatureTrailerSize != size) std::abort();
        if (content.size() != trailer.contentLength) std::abort();
    } else if (content.size() != size) {
        std::abort();
    }
    const auto check = ky::platform::VerifyLibrarySignature(bytes, {kSeedKey});
    if (check == ky::platform::SignatureCheck::kValid && read != ky::platform::TrailerRead::kOk) std::abort();

    std::uint16_t v[4] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
    if (!ky::platform::FindFileVersion(content, v))
        for (auto part : v)
            if (part != 0xAAAA) std::abort();

    // The configuration's version text, compared both ways.
    const std::string text = bytes.substr(0, 64);
    const int ab = ky::CKyAccountUpdateManager::CompareVersion(text, "1.0.9.2");
    const int ba = ky::CKyAccountUpdateManager::CompareVersion("1.0.9.2", text);
    if (ab != -ba || ky::CKyAccountUpdateManager::CompareVersion(text, text) != 0) std::abort();
    return 0;
}
