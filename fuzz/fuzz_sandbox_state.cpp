// The sandbox's state.json reader (what a restarted sandbox takes back from the last run: its
// accounts, sessions and login keys). Any bytes are refused by the strict reader or read into a
// service (demo start accounts) without a crash; every session read belongs to an account; and
// the state the service then writes reads back, into a fresh service, to the same state.
#include <cstddef>
#include <cstdint>
#include <string>

#include "SandboxJson.h"
#include "SandboxService.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ky::sandbox;
    const std::string text(reinterpret_cast<const char*>(data), size);
    Json::Value state;
    std::string error, note;
    if (!ParseStrictJson(text, state, error)) {
        if (error.empty()) __builtin_trap();  // a refusal always says why
        return 0;
    }
    SandboxService service;
    service.LoadState(state, note);
    for (const SessionInfo& s : service.Sessions()) {
        bool known = false;
        for (const Account& a : service.Accounts()) known = known || a.userID == s.userID;
        if (!known) __builtin_trap();
    }
    const std::string saved = CompactJson(service.SaveState());
    Json::Value again;
    if (!ParseStrictJson(saved, again, error)) __builtin_trap();
    SandboxService restarted;
    restarted.LoadState(again, note);
    if (CompactJson(restarted.SaveState()) != saved) __builtin_trap();
    return 0;
}
