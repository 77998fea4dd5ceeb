// The sandbox's accounts-file reader: any bytes are refused with a message or read into
// accounts that export to a document reading back the same, and every login, user-information
// and external-account request of every account read is answered (never a 500, never a throw).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SandboxAccounts.h"
#include "SandboxJson.h"
#include "SandboxService.h"

namespace {

// Completes a request body: the caller's members plus the envelope members, as compact JSON. It
// works on a copy, so the caller's value stays as built, and an envelope name already present in
// it would be overwritten.
std::string Request(const Json::Value& members) {
    Json::Value v = members;
    for (const char* name : {"businessType", "clientVersion", "devicesign", "flowID",
                             "isCompressed", "peerID", "platformVersion", "protocolVersion",
                             "sdkVersion", "sequenceNo"})
        v[name] = "1";
    v["appName"] = "PC-fuzz";
    return ky::sandbox::CompactJson(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ky::sandbox;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<Account> accounts;
    std::string error;
    if (!ParseAccounts(text, accounts, error)) {
        if (error.empty()) __builtin_trap();  // a refusal always says why
        return 0;
    }
    // The input may be spaced or ordered differently from an export, so the round trip compares
    // the first export with the second, not with the input text.
    const std::string exported = CompactJson(AccountsToJson(accounts));
    std::vector<Account> again;
    if (!ParseAccounts(exported, again, error) || CompactJson(AccountsToJson(again)) != exported)
        __builtin_trap();

    SandboxService service;
    // The service gets the original text, not the export, so it must accept whatever ParseAccounts
    // accepted above.
    if (!service.LoadAccounts(text, error)) __builtin_trap();
    // One service answers for all the accounts, so later requests run against whatever state the
    // earlier ones left.
    for (const Account& a : accounts) {
        Json::Value login(Json::objectValue);
        login["userName"] = a.userName;
        login["passWord"] = a.password;
        login["isMd5Pwd"] = "0";
        login["verifyCode"] = a.verifyCode;
        login["verifyKey"] = "";
        login["timeStamp"] = "1";
        const Reply r = service.Handle("/login", Request(login));
        // Only the status is checked: a login refused inside a 200 answer passes and goes on to
        // the user-information request.
        if (r.status != 200) __builtin_trap();
        Json::Value answer;
        if (!ParseStrictJson(r.body, answer, error)) __builtin_trap();
        Json::Value info(Json::objectValue);
        // A missing member reads as null, which is not a string, so an answer without a session
        // still produces a well-formed request with user "0" and an empty session ID.
        info["userID"] = answer["userID"].isString() ? answer["userID"] : Json::Value("0");
        info["sessionID"] = answer["sessionID"].isString() ? answer["sessionID"] : Json::Value("");
        info["vasid"] = "2";
        if (service.Handle("/getuserinfo", Request(info)).status != 200) __builtin_trap();
        for (const Json::Value& t : a.third) {
            Json::Value token(Json::objectValue);
            // A member absent from the entry is sent as null, not left out.
            for (const char* m : {"thirdType", "thirdID", "thirdToken"}) token[m] = t[m];
            token["thirdSig"] = "";
            token["timeStamp"] = "1";
            if (service.Handle("/unionlogin", Request(token)).status != 200) __builtin_trap();
        }
    }
    return 0;
}
