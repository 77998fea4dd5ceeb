// The sandbox's request handling on arbitrary paths and bodies, as a sequence of requests to
// one service (demo accounts), so sessions and login keys issued by one request are used by
// the next.
//
// Input: records separated by 0x1E. A record's first byte picks the path (one value takes the
// path from the record: up to the first space, the body after it) and whether the body is sent
// as it is or as the members of a valid request envelope. In a body, "$SID", "$UID" and "$KEY"
// stand for the session ID, user ID and login key of the last successful login.
//
// Invariants: no request is answered 500 (an escaped fault) or with a status the service does
// not use; every JSON answer is a JSON object; a successful login names a live session.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "records.h"
#include "SandboxJson.h"
#include "SandboxService.h"

namespace {

constexpr const char* kPaths[] = {"/login",       "/loginkey", "/sessionlogin", "/unionlogin",
                                  "/getuserinfo", "/logout",   "/portal",       "/loginstat",
                                  "/webverify"};
constexpr std::size_t kPathCount = sizeof kPaths / sizeof kPaths[0];
constexpr std::size_t kMaxRequests = 64;

constexpr const char* kEnvelope =
    R"({"appName":"PC-fuzz","businessType":"1","clientVersion":"1","devicesign":"d",)"
    R"("flowID":"1","isCompressed":"0","peerID":"p","platformVersion":"1",)"
    R"("protocolVersion":"1","sdkVersion":"1","sequenceNo":"1")";

using ky::fuzzing::ReplaceAll;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ky::sandbox;
    SandboxService service;
    std::string sid, uid, key;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (const std::string_view record : ky::fuzzing::Records(input, kMaxRequests)) {
        if (record.empty()) continue;

        const unsigned char pick = static_cast<unsigned char>(record[0]);
        std::string path, body(record.substr(1));
        const std::size_t index = (pick & 0x7F) % (kPathCount + 1);
        if (index == kPathCount) {
            const std::size_t space = body.find(' ');
            path = body.substr(0, space);
            body = space == std::string::npos ? std::string() : body.substr(space + 1);
        } else {
            path = kPaths[index];
        }
        ReplaceAll(body, "$SID", sid);
        ReplaceAll(body, "$UID", uid);
        ReplaceAll(body, "$KEY", key);
        if (pick & 0x80) body = std::string(kEnvelope) + (body.empty() ? "" : ",") + body + "}";

        const Reply reply = service.Handle(path, body);
        if (reply.status != 200 && reply.status != 400 && reply.status != 404) __builtin_trap();
        if (reply.contentType.rfind("application/json", 0) != 0) {
            if (reply.body.empty()) __builtin_trap();
            continue;
        }
        Json::Value answer;
        std::string error;
        if (!ParseStrictJson(reply.body, answer, error) || !answer.isObject()) __builtin_trap();
        const Json::Value& session = answer["sessionID"];
        if (!session.isString() || session.asString().empty()) continue;
        bool live = false;
        for (const SessionInfo& s : service.Sessions()) live = live || s.sessionID == session.asString();
        if (!live) __builtin_trap();
        sid = session.asString();
        uid = answer["userID"].isString() ? answer["userID"].asString() : std::string();
        key = answer["loginKey"].isString() ? answer["loginKey"].asString() : std::string();
    }
    return 0;
}
