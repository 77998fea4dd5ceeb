// Requests to the sandbox's account service, and reading its answers, for the sandbox's tests.
#pragma once

#include <map>
#include <string>

#include "SandboxService.h"
#include "data/KyJson.h"

namespace ky::sandbox {

// A request with the common envelope and `members`, every value text.
inline std::string Request(const std::map<std::string, std::string>& members) {
    Json::Value v(Json::objectValue);
    for (const char* name : {"appName", "businessType", "clientVersion", "devicesign", "flowID",
                             "isCompressed", "peerID", "platformVersion", "protocolVersion",
                             "sdkVersion", "sequenceNo"})
        v[name] = "1";
    v["appName"] = "PC-app";
    for (const auto& [k, val] : members) v[k] = val;
    return WriteStyledJson(v);
}

inline Json::Value Answer(const Reply& reply) {
    Json::Value root;
    ParseJsonAnswer(reply.body, root);
    return root;
}

inline int Code(const Reply& reply) { return KyAtoi(Answer(reply)["errorCode"].asString()); }

inline std::map<std::string, std::string> LoginMembers(const std::string& user, const std::string& pw,
                                                const std::string& md5 = "0",
                                                const std::string& code = "") {
    return {{"userName", user}, {"passWord", pw}, {"isMd5Pwd", md5}, {"verifyCode", code},
            {"verifyKey", ""}, {"timeStamp", "1"}};
}

}  // namespace ky::sandbox
