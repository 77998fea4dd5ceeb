// The sandbox's control API in process (Sandbox::ControlForTesting: every service registered as
// the program does, no server started), as a sequence of calls to one sandbox, so what one
// call adds the next one finds. The demo user is logged in first.
//
// Input: records separated by 0x1E. A record's first byte picks the method (low two bits) and
// the path (the rest, from a table of the calls; one value takes the path from the record,
// one more makes the record a request to a service host instead, the method bits picking the
// host, so the faults and the log the calls set and read take effect). The record then reads
// "TAIL?QUERY\nBODY": TAIL is appended to the path (the NAME or ID of a call on a path ending
// in '/'; a service request's whole target), QUERY is NAME=VALUE pairs joined by '&', BODY the
// request's bytes. In TAIL and BODY, "$SID" and "$UID" stand for the demo login's session and
// user ID, "$LOGIN" for the demo login's request body. The calls that start servers
// (/control/reset, /control/hosts/...) and a waiting log poll ("wait") are left out.
//
// Invariants: no call is answered 500 or with a status the control API does not use; every
// answer is a JSON object, a refusal's with an "error" text; the account list never shows a
// password, the request log never the demo password or session ID (unless a request carried
// them outside their members); every live session
// belongs to an account; and at the end the exported accounts import back to the same export.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "records.h"
#include "Sandbox.h"
#include "SandboxCaptcha.h"
#include "SandboxChannel.h"
#include "SandboxJson.h"
#include "SandboxUpdate.h"

namespace {

using ky::sandbox::ControlAnswer;
using ky::sandbox::Host;
using ky::sandbox::Sandbox;

constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE"};
constexpr const char* kPaths[] = {
    "/control",           "/control/accounts",       "/control/accounts/import",
    "/control/accounts/", "/control/accounts/export", "/control/sessions",
    "/control/sessions/", "/control/loginkeys",       "/control/loginkeys/",
    "/control/log",       "/control/log/",            "/control/clock",
    "/control/captcha",   "/control/faults",          "/control/faults/",
    "/control/channel",   "/control/channel/push",    "/control/channel/posted",
    "/control/channel/fail", "/control/channel/reset", "/control/update",
    "/control/update/announce", "/control/update/withdraw"};
constexpr std::size_t kPathCount = sizeof kPaths / sizeof kPaths[0];
constexpr std::size_t kMaxCalls = 48;
constexpr Host kHosts[] = {Host::kLogin1, Host::kStat, Host::kChannel1, Host::kPicture};

using ky::fuzzing::ReplaceAll;

std::map<std::string, std::string> ParseQuery(const std::string& text) {
    std::map<std::string, std::string> query;
    std::size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        std::size_t amp = text.find('&', start);
        if (amp == std::string::npos) amp = text.size();
        const std::string pair = text.substr(start, amp - start);
        const std::size_t eq = pair.find('=');
        query.emplace(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
        start = amp + 1;
    }
    query.erase("wait");
    return query;
}

void Check(const ControlAnswer& a) {
    if (a.status != 200 && a.status != 400 && a.status != 404 && a.status != 405) __builtin_trap();
    if (!a.body.isObject()) __builtin_trap();
    if (a.status != 200 && !a.body["error"].isString()) __builtin_trap();
}

std::string Login() {
    Json::Value v(Json::objectValue);
    for (const char* name : {"businessType", "clientVersion", "devicesign", "flowID",
                             "isCompressed", "peerID", "platformVersion", "protocolVersion",
                             "sdkVersion", "sequenceNo", "timeStamp"})
        v[name] = "1";
    v["appName"] = "PC-fuzz";
    v["userName"] = "demo";
    v["passWord"] = "demo-password";
    v["isMd5Pwd"] = "0";
    v["verifyCode"] = "";
    v["verifyKey"] = "";
    return ky::sandbox::CompactJson(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ky::sandbox;
    SeedRandom(7);  // the same input issues the same values
    Sandbox sb(SandboxOptions{});
    RegisterChannel(sb);
    RegisterCaptcha(sb);
    RegisterUpdate(sb, "");

    Json::Value login;
    std::string error;
    if (!ParseStrictJson(sb.ServeForTesting(Host::kLogin1, "POST", "/login", Login()).body, login,
                         error))
        __builtin_trap();
    const std::string sid = login["sessionID"].asString(), uid = login["userID"].asString();

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    bool carried = false;  // a request sent a secret where it is no secret member: it may show
    for (const std::string_view record : ky::fuzzing::Records(input, kMaxCalls)) {
        if (record.empty()) continue;

        const unsigned char pick = static_cast<unsigned char>(record[0]);
        const std::string method = kMethods[pick & 3];
        std::string rest(record.substr(1)), body;
        const std::size_t nl = rest.find('\n');
        if (nl != std::string::npos) {
            body = rest.substr(nl + 1);
            rest.resize(nl);
        }
        std::string query;
        const std::size_t q = rest.find('?');
        if (q != std::string::npos) {
            query = rest.substr(q + 1);
            rest.resize(q);
        }
        const std::size_t index = (pick >> 2) % (kPathCount + 2);
        std::string path = (index >= kPathCount ? "" : kPaths[index]) + rest;
        if (index == kPathCount + 1) {
            for (const std::string* text : {&path, &body, &query})
                carried = carried || text->find("$SID") != std::string::npos ||
                          text->find("demo-password") != std::string::npos;
            for (const std::string* text : {&path, &query})  // the login's body in a target
                carried = carried || text->find("$LOGIN") != std::string::npos;
        }
        for (std::string* text : {&path, &body}) {
            ReplaceAll(*text, "$SID", sid);
            ReplaceAll(*text, "$UID", uid);
            ReplaceAll(*text, "$LOGIN", Login());
        }
        if (index == kPathCount + 1) {
            // Any answer, 500 included: a fault may inject it.
            sb.ServeForTesting(kHosts[pick & 3], "POST", path + (q == std::string::npos ? "" : "?" + query),
                               body);
            continue;
        }
        if (path == "/control/reset" || path.rfind("/control/hosts/", 0) == 0) continue;

        const ControlAnswer answer = sb.ControlForTesting(method, path, ParseQuery(query), body);
        Check(answer);
        // What the log shows (a refusal may quote the path it was asked).
        if (!carried && answer.status == 200 &&
            (path == "/control/log" || path.rfind("/control/log/", 0) == 0)) {
            const std::string text = CompactJson(answer.body);
            if (text.find("demo-password") != std::string::npos ||
                (!sid.empty() && text.find(sid) != std::string::npos))
                __builtin_trap();
        }

        const ControlAnswer list = sb.ControlForTesting("GET", "/control/accounts", {}, "");
        if (list.status != 200) __builtin_trap();
        for (const Json::Value& a : list.body["accounts"])
            if (a.isMember("password")) __builtin_trap();
        for (const SessionInfo& s : sb.Service().Sessions()) {
            bool known = false;
            for (const Account& a : sb.Service().Accounts()) known = known || a.userID == s.userID;
            if (!known) __builtin_trap();
        }
    }

    const ControlAnswer exported = sb.ControlForTesting("GET", "/control/accounts/export", {}, "");
    if (exported.status != 200) __builtin_trap();
    const std::string text = CompactJson(exported.body);
    if (sb.ControlForTesting("POST", "/control/accounts/import", {}, text).status != 200)
        __builtin_trap();
    if (CompactJson(sb.ControlForTesting("GET", "/control/accounts/export", {}, "").body) != text)
        __builtin_trap();
    return 0;
}
