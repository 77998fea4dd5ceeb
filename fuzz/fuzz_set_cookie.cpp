// The verification key read from a picture answer's "Set-Cookie" value: any bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "services/KyUserVerifyPicDownloader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string key = ky::CKyUserVerifyPicDownloader::VerifyKeyFromCookie(text);
    // The key is the text between the first '=' and the first ';': it holds neither ';' nor
    // comes from anywhere but the value's inside.
    if (key.find(';') != std::string::npos || key.size() >= text.size()) std::abort();
    if (!key.empty() && text.find(key) == std::string::npos) std::abort();
    return 0;
}
