// The verification key read from a picture answer's "Set-Cookie" value: any bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "services/KyUserVerifyPicDownloader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string key = ky::CKyUserVerifyPicDownloader::VerifyKeyFromCookie(text);
    // The key is the text between the first '=' and the first ';': it holds no ';' and lies
    // inside the value, with room for both around it.
    if (key.find(';') != std::string::npos || (!key.empty() && key.size() + 2 > text.size())) std::abort();
    if (!key.empty() && text.find(key) == std::string::npos) std::abort();
    return 0;
}
