// Logs in with a password, out, in again with the login key the first login saved, and out.
//   login CONFIG_FOLDER USER   (sign key: $KYACCOUNT_SIGN_KEY, password: $KYACCOUNT_PASSWORD)
#include <kyaccount/kyaccount.hpp>

#include <cstdio>
#include <cstdlib>

// Secrets come from the environment here; an application asks its user for them.
std::string Secret(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    int answers = 0;          // login and logout answers
    bool userInfo = false;    // after a successful login, the profile follows
    int32_t failure = -1;     // transport or HTTP failure
    kyaccount::Events events;
    events.onLoginResult = [&](const kyaccount::Result& r) {
        ++answers;
        std::printf("login: %d %s\n", r.code, r.description.c_str());
    };
    events.onUserInfoResult = [&](const kyaccount::Result&) { userInfo = true; };
    events.onLogoutResult = [&](const kyaccount::Result& r) {
        ++answers;
        std::printf("logout: %d\n", r.code);
    };
    events.onRequestError = [&](int32_t code) { failure = code; };

    kyaccount::Account account(std::move(events));
    kyaccount::InitOptions options;
    options.packageName = "com.example.app";
    options.signKey = Secret("KYACCOUNT_SIGN_KEY");
    options.vasId = 2;
    options.configFolder = argv[1];
    if (account.Init(options) != S_OK) return 1;

    // Each call only starts the request; its answer arrives as an event while we pump.
    auto await = [&](HRESULT accepted) {
        const int before = answers;
        return accepted == S_OK &&
               kyaccount::PumpUntil([&] { return answers > before || failure >= 0; }, 30000) &&
               failure < 0;
    };
    const std::string password = Secret("KYACCOUNT_PASSWORD");
    for (int round = 0; round < 2; ++round) {
        userInfo = false;
        const HRESULT hr = round == 0 ? account.Login(argv[2], password) : account.KeyLogin(argv[2]);
        if (!await(hr) || !account.GetIdentity()) {
            if (failure >= 0) std::printf("failed: %s\n", kyaccount::DescribeError(failure).c_str());
            return 1;
        }
        kyaccount::PumpUntil([&] { return userInfo; }, 30000);
        std::printf("hello, %s\n", account.GetIdentity()->nickName.c_str());
        if (!await(account.Logout())) return 1;
    }
    return 0;
}
