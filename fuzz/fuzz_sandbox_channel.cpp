// The sandbox's message channel and the two token pages, as a sequence of operations on one
// channel over fixed live sessions (user 10001 with two, user 10002 with one whose key text is
// no key) and a fixed server clock.
//
// Input: records separated by 0x1E. A record's first byte picks the operation (low three
// bits) and a session (the next two); the rest is its text:
//   0 Put as received: "TARGET\nBODY" on host (pick >> 5) & 3 (3 is no channel host)
//   1 Put of TEXT encrypted with the component's channel cipher under the session's key, to
//     that session's user's "/channel/put" target
//   2 Push: "TYPE\nDATA" (DATA JSON, or none), needAck from bit 5
//   3 jump page of the target as received
//   4 jump page of a jump key the component makes of TEXT ("S 1700000000 40 2" is a good one)
//   5 web-verification page of the target as received
//   6 web-verification page of a code the component makes for its clock moved by TEXT seconds
// In TEXT, "$SID" stands for the session's ID and "$NOW" for the server clock.
//
// Invariants: Put answers 200 (a body that decrypts under a live session's key to an answer
// with errorCode 200), 400 or 403, nothing else; the pages answer 200 or 403 with an HTML page
// that shows no session ID or key the request did not carry; what the channel keeps of a
// user's posts stays bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "records.h"
#include "SandboxChannel.h"
#include "SandboxJson.h"
#include "account/KyJumpKey.h"
#include "channel/KyChannelWire.h"

namespace {

using ky::sandbox::ChannelSessionKey;
using ky::sandbox::Reply;

constexpr std::int64_t kNow = 1700000000;
constexpr std::size_t kMaxOps = 48;
const std::vector<ChannelSessionKey> kSessions = {
    {"S1-0123456789abcdef", "00112233445566778899aabbccddeeff", 10001, "demo"},
    {"S2-fedcba9876543210", "ffeeddccbbaa99887766554433221100", 10001, "demo"},
    {"S3-0000000000000000", "not a key", 10002, "guarded"},
};
constexpr const char* kVerifyKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

using ky::fuzzing::ReplaceAll;

// A page shows no secret the request did not bring along.
void CheckPage(const Reply& r, const std::string& target) {
    if (r.status != 200 && r.status != 403) __builtin_trap();
    if (r.contentType.rfind("text/html", 0) != 0 || r.body.rfind("<!doctype html>", 0) != 0)
        __builtin_trap();
    for (const ChannelSessionKey& s : kSessions)
        for (const std::string& secret : {s.sessionID, s.secureKey})
            if (target.find(secret) == std::string::npos && r.body.find(secret) != std::string::npos)
                __builtin_trap();
    if (target.find(kVerifyKey) == std::string::npos && r.body.find(kVerifyKey) != std::string::npos)
        __builtin_trap();
}

void CheckPut(const Reply& r) {
    if (r.status == 400 || r.status == 403) return;
    if (r.status != 200) __builtin_trap();
    for (const ChannelSessionKey& s : kSessions) {
        std::string plain;
        if (ky::DecryptChannelBody(ky::ChannelKeyFromText(s.secureKey), r.body.data(),
                                   static_cast<int>(r.body.size()), plain) != ky::ChannelDecode::kOk)
            continue;
        ky::ChannelAnswer answer;
        if (ky::ParseChannelAnswer(plain, answer) && answer.nErrorCode == 200) return;
    }
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ky::sandbox;
    SandboxChannel channel(
        [](std::uint64_t user) {
            std::vector<ChannelSessionKey> out;
            for (const ChannelSessionKey& s : kSessions)
                if (s.userID == user) out.push_back(s);
            return out;
        },
        [] { return kNow; }, {},
        [](std::uint64_t user) { return user == 10001 ? std::string(kVerifyKey) : std::string(); });

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (const std::string_view record : ky::fuzzing::Records(input, kMaxOps)) {
        if (record.empty()) continue;

        const unsigned char pick = static_cast<unsigned char>(record[0]);
        const ChannelSessionKey& session = kSessions[((pick >> 3) & 3) % kSessions.size()];
        std::string text(record.substr(1));
        ReplaceAll(text, "$SID", session.sessionID);
        ReplaceAll(text, "$NOW", std::to_string(kNow));
        const std::size_t nl = text.find('\n');
        const std::string head = text.substr(0, nl);
        const std::string tail = nl == std::string::npos ? "" : text.substr(nl + 1);
        const std::string user = std::to_string(session.userID);

        switch ((pick & 7) % 7) {
            case 0:
                CheckPut(channel.Put((pick >> 5) & 3, head, tail));
                break;
            case 1: {
                std::string body;
                if (!ky::EncryptChannelText(ky::ChannelKeyFromText(session.secureKey), text, body))
                    break;  // the component sends no empty request
                CheckPut(channel.Put(0, "/" + ky::ChannelRequestParam(session.userID, 1), body));
                break;
            }
            case 2: {
                Json::Value d;
                std::string error;
                if (!tail.empty() && !ParseStrictJson(tail, d, error)) break;
                int sequence = 0;
                if (channel.Push(session.userID, head, d, (pick & 0x20) != 0, error, &sequence) &&
                    sequence <= 0)
                    __builtin_trap();
                break;
            }
            case 3:
                CheckPage(channel.JumpPage(text), text);
                break;
            case 4: {
                const std::string target =
                    "/jump?jk=" + ky::MakeJumpKey(session.userID, session.secureKey, text);
                CheckPage(channel.JumpPage(target), target);
                break;
            }
            case 5:
                CheckPage(channel.WebVerifyPage(text), text);
                break;
            case 6: {
                const std::int64_t delta = std::strtoll(head.c_str(), nullptr, 10) % 100000;
                const std::string target =
                    "/webverify?code=" + ky::MakeWebVerifyCode(session.userID, kVerifyKey, kNow + delta) +
                    "&bizid=40&err_desc=" + tail + "&devid=d";
                CheckPage(channel.WebVerifyPage(target), target);
                break;
            }
        }
    }
    for (const Json::Value& u : channel.State()["users"])
        if (u["posts"].asUInt() > 200) __builtin_trap();
    return 0;
}
