// The portal cache file's reader: any file bytes, and any plaintext under the right key (so the
// JSON reading is reached, not only the cipher's refusals).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "data/KyCipher.h"
#include "directory/KyUserPortalManager.h"
#include "module/KySettings.h"

namespace {

// Encrypts `text` in place as the file cipher does, with the settings' portal key.
bool EncryptAsPortalFile(std::string& text) {
    if (text.empty()) return false;
    unsigned char key[16] = {};
    const std::string& keyText = ky::GetSettings().portalFileKey;
    for (std::size_t i = 0; i < sizeof key && i < keyText.size(); ++i)
        key[i] = static_cast<unsigned char>(keyText[i]);
    ky::CAesFileCipher cipher;
    cipher.SetKey(key, 128);
    std::string out(text.size() + 32, '\0');
    int outLen = static_cast<int>(out.size());
    if (!cipher.Encrypt(reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()), 0,
                        reinterpret_cast<unsigned char*>(out.data()), outLen))
        return false;
    out.resize(static_cast<std::size_t>(outLen));
    text = std::move(out);
    return true;
}

bool SameContent(const ky::PortalFileContent& a, const ky::PortalFileContent& b) {
    return a.ullLastCheckTime == b.ullLastCheckTime && a.vecLoginServerInfo == b.vecLoginServerInfo &&
           a.vecPortalServerInfo == b.vecPortalServerInfo;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool asPlaintext = data[0] & 1;
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (asPlaintext && !EncryptAsPortalFile(bytes)) return 0;

    ky::PortalFileContent content;
    if (!ky::CKyUserPortalManager::DecodePortalFile(bytes, content)) return 0;
    // What was read writes back and reads again as the same lists.
    std::string again;
    if (!ky::CKyUserPortalManager::EncodePortalFile(content, again)) std::abort();
    ky::PortalFileContent reread;
    if (!ky::CKyUserPortalManager::DecodePortalFile(again, reread)) std::abort();
    if (!SameContent(content, reread)) std::abort();
    return 0;
}
