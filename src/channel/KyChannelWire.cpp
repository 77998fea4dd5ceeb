/*
 * Converts between the channel's typed messages and the encrypted text that travels. Going out,
 * session values and queued messages become one JSON text, which is then padded, encrypted and
 * Base64-encoded. Coming in, the body is decoded and decrypted in one call and the plain text is
 * parsed in a second. No state is kept between calls, so the caller supplies the key each time.
 * Failures come back as results, and a failed parse leaves a default answer instead of a
 * half-filled one.
 */
#include "channel/KyChannelWire.h"

#include <cstdlib>
#include <new>
#include <string_view>

#include "data/KyAesCbc.h"
#include "data/KyBase64.h"
#include "data/KyHex.h"

namespace ky {

namespace {

// Unsigned 64-bit reading of a member's text, as the C library reads it.
std::uint64_t TextToU64(const std::string& text) {
    // strtoull skips leading blanks and stops at the first non-digit: "12ab" gives 12, text
    // without digits gives 0, and a number that is too large gives the largest 64-bit value.
    return std::strtoull(text.c_str(), nullptr, 10);
}

bool ReadU64(const Json::Value& obj, const char* name, std::uint64_t& out) {
    std::string text;
    const bool ok = ReadString(obj, name, text);
    // Runs even after a failed read, so out is written on both paths; only the result tells
    // whether the member was usable.
    out = TextToU64(text);
    return ok;
}

// The member `name` of an object, or null; no copy, no insertion.
Json::Value* FindMember(Json::Value& obj, std::string_view name) {
    // jsoncpp allows find only on an object or null value, so callers check the type first. The
    // pointer stays inside obj's tree.
    return const_cast<Json::Value*>(obj.find(name.data(), name.data() + name.size()));
}

bool ReadMessage(Json::Value& element, ChannelIncoming& msg) {
    if (!element.isObject() && !element.isNull()) return false;
    int nNeedAck = 0;
    bool ok = ReadString(element, "type", msg.strType);
    // The read stands left of && so that it runs even after an earlier failure.
    ok = ReadInt(element, "sequence", msg.nSequence) && ok;
    ok = ReadInt(element, "needAck", nNeedAck) && ok;
    msg.bNeedAck = nNeedAck == 1;
    if (element.isObject()) {
        // Moved out, not copied: the answer's tree is not used again.
        if (Json::Value* data = FindMember(element, "data")) msg.data.swap(*data);
    }
    // The members each known type reads from its data.
    if (msg.strType == "kickout" || msg.strType == "session_timeout") {
        ok = ReadString(msg.data, "sessionID", msg.strSessionID) && ok;
    } else if (msg.strType == "update_info") {
        ok = ReadU64(msg.data, "userid", msg.ullUserID) && ok;
    } else if (msg.strType == "ack") {
        int nAcked = 0;
        // The number is read only to check its type; nAcked is dropped, yet a bad one still fails
        // the message.
        ok = ReadInt(msg.data, "sequence", nAcked) && ok;
    }
    return ok;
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
        if (!ParseJsonAnswer(plain, root) || !root.isObject()) return false;
        std::string text;
        bool ok = ReadInt(root, "errorCode", answer.nErrorCode);
        ok = ReadString(root, "timestamp", text) && ok;
        answer.ullTimeStamp = TextToU64(text);
        Json::Value* list = FindMember(root, "messages");
        // An object is refused and an array is read below; a missing, null or scalar member leaves
        // the list empty without failing the answer.
        if (list != nullptr && list->isObject()) return false;
        if (list != nullptr && list->isArray()) {
            answer.messages.resize(list->size());
            for (Json::ArrayIndex i = 0; i < list->size(); ++i)
                ok = ReadMessage((*list)[i], answer.messages[i]) && ok;
        }
        // One unusable message discards the whole answer, so the caller cannot act on part of it.
        if (!ok) answer = ChannelAnswer();
        return ok;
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
