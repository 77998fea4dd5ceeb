// One account object through the public ABI, driven by steps, for the network bed: unlike the
// command-line client it goes on after a failed request, so what the library does later in the
// same process (statistics sent once the network heals) can be seen.
//
//   ky_netbed_driver CONFIG_DIR STEP...   STEP: login | logout | wait:MS
//
// Prints one line per event ("event OnLoginResult 0", "event OnRequestError 28"). The password
// comes from KYACCOUNT_PASSWORD and is never printed. Exit status 0, or 2 on bad usage.
#include <kyaccount/kyaccount.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    int answers = 0;
    kyaccount::Events events;
    auto print = [&](const char* name, int32_t code) {
        std::printf("event %s %d\n", name, code);
        std::fflush(stdout);
        ++answers;
    };
    events.onLoginResult = [&](const kyaccount::Result& r) { print("OnLoginResult", r.code); };
    events.onLogoutResult = [&](const kyaccount::Result& r) { print("OnLogoutResult", r.code); };
    events.onRequestError = [&](int32_t code) { print("OnRequestError", code); };
    kyaccount::Account account(std::move(events));
    kyaccount::InitOptions options;
    options.signKey = "netbed-sign";
    options.vasId = 2;
    options.configFolder = argv[1];
    if (account.Init(options) != S_OK) return 2;
    const char* password = std::getenv("KYACCOUNT_PASSWORD");
    for (int i = 2; i < argc; ++i) {
        const std::string step = argv[i];
        const int before = answers;
        HRESULT hr = S_OK;
        if (step == "login") {
            hr = account.Login("demo", password ? password : "");
        } else if (step == "logout") {
            hr = account.Logout();
        } else if (step.rfind("wait:", 0) == 0) {
            kyaccount::PumpUntil([] { return false; }, static_cast<uint32_t>(std::atoi(step.c_str() + 5)));
            continue;
        } else {
            return 2;
        }
        if (hr != S_OK) {
            std::printf("refused %s\n", step.c_str());
            continue;
        }
        kyaccount::PumpUntil([&] { return answers > before; }, 300000);
    }
    return 0;
}
