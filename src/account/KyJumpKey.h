// The two web tokens of a logged-in user, both readable only by the service: the jump key an
// application puts into a web address, and the web verification code sent to the error page of
// a login that needs web verification. Each is "jk100." / "mc100." + the signed decimal user ID
// + "." + lower-case hexadecimal of AES-128-CBC (PKCS#7) of a short plain text, under the
// secure key of the login answer decoded from hexadecimal (16 zero bytes when the text is not
// a key; key and IV are the same bytes).
//
// Pure functions; the plain texts hold the session ID and are never traced.
#pragma once

#include <cstdint>
#include <string>

namespace ky {

// Hexadecimal cipher text of `plain` under `strSecureKey`; empty when the cipher refuses.
std::string EncryptTokenHex(const std::string& strSecureKey, const std::string& plain);

// "S 987 40 2": session ID, time stamp, business type and the caller's argument.
std::string JumpKeyPlainText(const std::string& strSessionID, std::int64_t llTimeStamp,
                             std::uint32_t dwBusinessType, std::uint32_t dwParam);

// "jk100." / "mc100." + user ID + "." + EncryptTokenHex(plain).
std::string MakeJumpKey(std::uint64_t ullUserID, const std::string& strSecureKey,
                        const std::string& plain);
std::string MakeWebVerifyCode(std::uint64_t ullUserID, const std::string& strSecureKey,
                              std::int64_t llLocalTime);

// The error address with the verification parameters: "?code=" (or "&code=" when it already
// holds a query), the code, "&bizid=", "&err_desc=" + Base64 of the description (nothing for an
// empty one), "&devid=".
std::string MakeVerifyUrl(const std::string& strErrorUrl, const std::string& strErrorDesc,
                          const std::string& strWebVerifyCode, std::uint32_t dwBusinessType,
                          const std::string& strDeviceId);

}  // namespace ky
