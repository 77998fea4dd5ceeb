#include "account/KyJumpKey.h"

#include "channel/KyChannelWire.h"
#include "data/KyBase64.h"
#include "data/KyHex.h"

namespace ky {

namespace {

std::string UserIdPart(std::uint64_t ullUserID) {
    // "%lld.": an ID with its top bit set reads negative, as the service expects.
    return std::to_string(static_cast<long long>(ullUserID)) + ".";
}

// Values from 2147483648 up come out negative: 4294967295 gives "-1".
std::string SignedDecimal(std::uint32_t value) {
    return std::to_string(static_cast<std::int32_t>(value));
}

}  // namespace

std::string EncryptTokenHex(const std::string& strSecureKey, const std::string& plain) {
    std::string cipher = plain;
    if (!ChannelCipher(true, ChannelKeyFromText(strSecureKey), cipher)) return {};
    return HexEncodeLower(reinterpret_cast<const unsigned char*>(cipher.data()),
                          static_cast<int>(cipher.size()));
}

std::string JumpKeyPlainText(const std::string& strSessionID, std::int64_t llTimeStamp,
                             std::uint32_t dwBusinessType, std::uint32_t dwParam) {
    return strSessionID + " " + std::to_string(static_cast<long long>(llTimeStamp)) + " " +
           SignedDecimal(dwBusinessType) + " " + SignedDecimal(dwParam);
}

std::string MakeJumpKey(std::uint64_t ullUserID, const std::string& strSecureKey,
                        const std::string& plain) {
    const std::string hex = EncryptTokenHex(strSecureKey, plain);
    // A bare prefix could be taken for a token, so a refusal gives no text at all.
    if (hex.empty()) return {};
    return "jk100." + UserIdPart(ullUserID) + hex;
}

std::string MakeWebVerifyCode(std::uint64_t ullUserID, const std::string& strSecureKey,
                              std::int64_t llLocalTime) {
    // The local time truncated to 32 bits, in signed decimal.
    const std::string plain = std::to_string(static_cast<std::int32_t>(llLocalTime));
    const std::string hex = EncryptTokenHex(strSecureKey, plain);
    if (hex.empty()) return {};
    return "mc100." + UserIdPart(ullUserID) + hex;
}

std::string MakeVerifyUrl(const std::string& strErrorUrl, const std::string& strErrorDesc,
                          const std::string& strWebVerifyCode, std::uint32_t dwBusinessType,
                          const std::string& strDeviceId) {
    std::string url = strErrorUrl;
    url += url.find('?') != std::string::npos ? "&code=" : "?code=";
    url += strWebVerifyCode;
    url += "&bizid=" + SignedDecimal(dwBusinessType);
    url += "&err_desc=";
    std::string desc;
    // A failed encoding leaves err_desc present but empty.
    if (!strErrorDesc.empty() && Base64EncodeString(strErrorDesc, desc)) url += desc;
    url += "&devid=" + strDeviceId;
    return url;
}

}  // namespace ky
