// The message channel's bytes: the request path, the request JSON, and the encrypted, Base64
// body in both directions (AES-128-CBC, PKCS#7, the session key also serving as IV).
//
// The session key is the login answer's secure key text decoded from hexadecimal into 16 zero
// bytes: an even number of at most 32 hexadecimal digits fills bytes from the first on; any
// other text leaves all 16 bytes zero. Everything here is reentrant and never throws.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "data/KyJson.h"

namespace ky {

// One outgoing message.
struct ChannelMessage {
    std::string strType;
    bool bNeedAck = false;
    std::int32_t nSequence = 0;
    std::int64_t llCreateTime = 0;
    std::int64_t llOverdueTime = 0;
    std::string strData;  // JSON text; anything that does not parse is sent as {}
    // Urgent, or an acknowledgement: not sent as such; a full queue drops it only after every
    // ordinary message.
    bool bPriority = false;
};

// The session values sent with every request.
struct ChannelLoginInfo {
    std::string strSessionID;
    std::string strDeviceSign;
    std::string strAppName;  // "PC-" + package name
    std::int32_t nPlatformVersion = 0;
    std::string strClientVersion;
    std::int32_t nBusinessType = 0;
    std::string strAccept;
    std::int32_t nProtocolVersion = 0;
};

using ChannelKey = std::array<unsigned char, 16>;

// The 16 key bytes of a secure key text (all zero when the text is not a valid key).
ChannelKey ChannelKeyFromText(const std::string& strSecureKey);

// "channel/put?userid=ID&version=N" (the user ID unsigned, in full).
std::string ChannelRequestParam(std::uint64_t ullUserID, int nVersion);

// The styled request text (holds the session ID: never traced).
std::string BuildChannelRequestJson(const ChannelLoginInfo& info, std::int32_t nLastSequence,
                                    const std::list<ChannelMessage>& messages);

// AES-128-CBC under `key` (also the IV) in place: encryption pads `bytes` (PKCS#7, 1 to 16
// bytes); decryption checks and removes the pad. False (bytes unusable) when the cipher refuses.
bool ChannelCipher(bool bEncrypt, const ChannelKey& key, std::string& bytes);

// Pads, encrypts and Base64-encodes `plain`. False when the cipher refuses it.
bool EncryptChannelText(const ChannelKey& key, const std::string& plain, std::string& base64);

// Base64-decodes and decrypts `body`; the plain text ends at its first NUL byte.
// `pDecodedLen` (optional) receives the length of the decoded cipher text.
enum class ChannelDecode { kOk, kBase64Error, kDecryptError };
ChannelDecode DecryptChannelBody(const ChannelKey& key, const char* pData, int nLen,
                                 std::string& plain, int* pDecodedLen = nullptr);

// One message of an answer, with the data members its type uses already read.
struct ChannelIncoming {
    std::string strType;
    std::int32_t nSequence = 0;
    bool bNeedAck = false;
    Json::Value data;           // as received (null when missing)
    std::string strSessionID;   // "kickout", "session_timeout"
    std::uint64_t ullUserID = 0;  // "update_info"
};

struct ChannelAnswer {
    std::int32_t nErrorCode = 0;
    std::uint64_t ullTimeStamp = 0;
    std::vector<ChannelIncoming> messages;
};

// Reads a decrypted answer. False only when the text does not parse as JSON (or memory ran
// out). A member of an unexpected type reads as missing (empty or zero), as does every member
// of a root that is not an object (null included); an element of "messages" that is not an
// object is skipped on its own.
bool ParseChannelAnswer(const std::string& plain, ChannelAnswer& answer);

// "{"sequence": s}" as the styled writer writes it: the data of an acknowledgement.
std::string ChannelAckData(std::int32_t nSequence);

}  // namespace ky
