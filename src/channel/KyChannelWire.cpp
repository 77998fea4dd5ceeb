#include "channel/KyChannelWire.h"

#include <cstdlib>
#include <new>
#include <string_view>

#include "data/KyAesCbc.h"
#include "data/KyBase64.h"
#include "data/KyHex.h"

namespace ky {

namespace {

// A member read as text; a member of an unexpected type (an array or an object where a scalar
// is read), or any member of something that is not an object, reads as missing: "".
std::string TextMember(const Json::Value& obj, const char* name) {
    std::string text;
    ReadString(obj, name, text);
    return text;
}

int IntMember(const Json::Value& obj, const char* name) {
    return KyAtoi(TextMember(obj, name));
}

// Unsigned 64-bit reading of a member's text, as the C library reads it.
std::uint64_t U64Member(const Json::Value& obj, const char* name) {
    return std::strtoull(TextMember(obj, name).c_str(), nullptr, 10);
}

// The member `name` of an object, or null; no copy, no insertion.
Json::Value* FindMember(Json::Value& obj, std::string_view name) {
    if (!obj.isObject()) return nullptr;
    return const_cast<Json::Value*>(obj.find(name.data(), name.data() + name.size()));
}

// `element` is an object of the message list.
void ReadMessage(Json::Value& element, ChannelIncoming& msg) {
    msg.strType = TextMember(element, "type");
    msg.nSequence = IntMember(element, "sequence");
    msg.bNeedAck = IntMember(element, "needAck") == 1;
    // Moved out, not copied: the answer's tree is not used again.
    if (Json::Value* data = FindMember(element, "data")) msg.data.swap(*data);
    // The members each known type reads from its data.
    if (msg.strType == "kickout" || msg.strType == "session_timeout")
        msg.strSessionID = TextMember(msg.data, "sessionID");
    else if (msg.strType == "update_info")
        msg.ullUserID = U64Member(msg.data, "userid");
}

}  // namespace

ChannelKey ChannelKeyFromText(const std::string& strSecureKey) {
    ChannelKey key{};
    int nLen = 0;
    // On failure the buffer is left as it was: all zero.
    HexDecodeKey(strSecureKey, key.data(), nLen);
    return key;
}

std::string ChannelRequestParam(std::uint64_t ullUserID, int nVersion) {
    return "channel/put?userid=" + std::to_string(ullUserID) +
           "&version=" + std::to_string(nVersion);
}

std::string BuildChannelRequestJson(const ChannelLoginInfo& info, std::int32_t nLastSequence,
                                    const std::list<ChannelMessage>& messages) {
    Json::Value root(Json::objectValue);
    root["sessionID"] = info.strSessionID;
    root["devicesign"] = info.strDeviceSign;
    root["appName"] = info.strAppName;
    root["platformVersion"] = Json::Value(info.nPlatformVersion);
    root["clientVersion"] = info.strClientVersion;
    root["businessType"] = Json::Value(info.nBusinessType);
    root["lastSequence"] = Json::Value(nLastSequence);
    root["accept"] = info.strAccept;
    root["protocolVersion"] = Json::Value(info.nProtocolVersion);
    Json::Value list(Json::arrayValue);
    for (const ChannelMessage& m : messages) {
        Json::Value e(Json::objectValue);
        e["type"] = m.strType;
        e["sequence"] = Json::Value(m.nSequence);
        e["needAck"] = Json::Value(m.bNeedAck ? 1 : 0);
        e["createTime"] = Json::Value(static_cast<Json::Int64>(m.llCreateTime));
        e["overdueTime"] = Json::Value(static_cast<Json::Int64>(m.llOverdueTime));
        // Each message's data on its own: one that does not parse never borrows another's.
        Json::Value data;
        if (!ParseJsonAnswer(m.strData, data)) data = Json::Value(Json::objectValue);
        e["data"] = data;
        list.append(e);
    }
    root["messages"] = list;
    return WriteStyledJson(root);
}

bool ChannelCipher(bool bEncrypt, const ChannelKey& key, std::string& bytes) {
    // The cap of 67,108,864 bytes also keeps the lengths, pad included, within int for the casts
    // below.
    if (bytes.empty() || bytes.size() > (1u << 26)) return false;
    if (!bEncrypt && bytes.size() % 16 != 0) return false;
    try {
        const std::size_t nInLen = bytes.size();
        // The room for the pad must exist before the pointers are taken, since resize may move the
        // buffer. 20 bytes get 32, and 16 also get 32, because a full block is followed by a whole
        // block of padding.
        if (bEncrypt) bytes.resize((nInLen / 16 + 1) * 16);
        AesCbcRequest req;
        req.pIn = reinterpret_cast<const unsigned char*>(bytes.data());
        req.nInLen = static_cast<int>(nInLen);
        req.pOut = reinterpret_cast<unsigned char*>(bytes.data());
        req.nOutLen = static_cast<int>(bytes.size());
        req.pKey = key.data();
        req.nKeyLen = 16;
        req.pIv = key.data();
        req.nIvLen = 16;
        if (!(bEncrypt ? AesCbcEncrypt(req) : AesCbcDecrypt(req))) return false;
        bytes.resize(static_cast<std::size_t>(req.nOutLen));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool EncryptChannelText(const ChannelKey& key, const std::string& plain, std::string& base64) {
    std::string cipher = plain;
    return ChannelCipher(true, key, cipher) && Base64EncodeString(cipher, base64);
}

ChannelDecode DecryptChannelBody(const ChannelKey& key, const char* pData, int nLen,
                                 std::string& plain, int* pDecodedLen) {
    plain.clear();
    if (pData == nullptr || nLen <= 0) return ChannelDecode::kBase64Error;
    try {
        // Four Base64 characters carry three bytes, so this is an upper bound: 24 characters give
        // (144 + 7) / 8 = 18 bytes. The 64-bit product keeps a large nLen from overflowing.
        std::string cipher(static_cast<std::size_t>((std::int64_t{nLen} * 6 + 7) / 8), '\0');
        int nDecoded = static_cast<int>(cipher.size());
        if (!Base64Decode(pData, nLen, reinterpret_cast<unsigned char*>(cipher.data()), nDecoded))
            return ChannelDecode::kBase64Error;
        // Nothing to decode (only line breaks) leaves the room offered in nDecoded.
        if (nDecoded == static_cast<int>(cipher.size()) &&
            std::string_view(pData, static_cast<std::size_t>(nLen)).find_first_not_of("\r\n") ==
                std::string_view::npos)
            nDecoded = 0;
        // A length of 0 goes on to ChannelCipher, which refuses empty input, so a body of only
        // line breaks ends as kDecryptError.
        cipher.resize(static_cast<std::size_t>(nDecoded));
        if (pDecodedLen) *pDecodedLen = nDecoded;
        if (!ChannelCipher(false, key, cipher)) return ChannelDecode::kDecryptError;
        const std::size_t nul = cipher.find('\0');
        if (nul != std::string::npos) cipher.resize(nul);
        plain = std::move(cipher);
        return ChannelDecode::kOk;
    } catch (const std::bad_alloc&) {
        plain.clear();
        return ChannelDecode::kDecryptError;
    }
}

bool ParseChannelAnswer(const std::string& plain, ChannelAnswer& answer) {
    answer = ChannelAnswer();
    try {
        Json::Value root;
        if (!ParseJsonAnswer(plain, root)) return false;
        answer.nErrorCode = IntMember(root, "errorCode");
        answer.ullTimeStamp = U64Member(root, "timestamp");
        Json::Value* list = FindMember(root, "messages");
        if (list != nullptr && list->isArray()) {
            for (Json::ArrayIndex i = 0; i < list->size(); ++i) {
                Json::Value& element = (*list)[i];
                if (!element.isObject()) continue;  // only this element is lost
                answer.messages.emplace_back();
                ReadMessage(element, answer.messages.back());
            }
        }
        return true;
    } catch (...) {
        // Out of memory in the reader or a copy: the answer is unusable.
        answer = ChannelAnswer();
        return false;
    }
}

std::string ChannelAckData(std::int32_t nSequence) {
    Json::Value data(Json::objectValue);
    // Made as text to fit ChannelMessage::strData; BuildChannelRequestJson parses it back into an
    // object.
    data["sequence"] = Json::Value(nSequence);
    return WriteStyledJson(data);
}

}  // namespace ky
