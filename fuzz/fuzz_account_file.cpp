// The account data file loader: raw file bytes, or (first byte odd) a plaintext that is
// encrypted under the file key first, so the JSON reading is reached too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "data/KyDataManager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        std::string cipherText;
        if (!ky::CKyDataManager::EncryptAccountText(bytes, cipherText)) return 0;
        bytes = std::move(cipherText);
    }
    std::vector<ky::UserLoginInfo> logins{{"kept", 1, "k"}};
    std::vector<ky::UserSequenceInfo> sequences{{1, 1}};
    const auto result = ky::CKyDataManager::DecodeAccountData(bytes, logins, sequences);
    if (result != ky::CKyDataManager::DecodeResult::kOk &&
        (logins.size() != 1 || sequences.size() != 1 || logins[0].strUserName != "kept"))
        __builtin_trap();  // a failed load must leave the tables as they were
    if (result == ky::CKyDataManager::DecodeResult::kOk) {
        // What was read writes back and reads again to the same tables.
        std::string again;
        if (!ky::CKyDataManager::EncryptAccountText(
                ky::CKyDataManager::BuildAccountJson(logins, sequences), again))
            __builtin_trap();
        std::vector<ky::UserLoginInfo> logins2;
        std::vector<ky::UserSequenceInfo> sequences2;
        if (ky::CKyDataManager::DecodeAccountData(again, logins2, sequences2) !=
                ky::CKyDataManager::DecodeResult::kOk ||
            logins2.size() != logins.size() || sequences2.size() != sequences.size())
            __builtin_trap();
    }
    return 0;
}
