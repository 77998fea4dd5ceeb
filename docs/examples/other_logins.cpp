// Logs in with an external account's token, then hands the session to a second object (as a
// helper process would get it) and logs that one in with it; then both sessions out.
//   other_logins CONFIG_FOLDER TYPE ID     (token: $KYACCOUNT_THIRD_TOKEN)
#include <kyaccount/kyaccount.hpp>

#include <cstdio>
#include <cstdlib>

namespace {

// Secrets come from the environment here; an application asks its user for them.
std::string Secret(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// One account object whose logins and logouts we can wait for.
struct Client {
    int answers = 0;
    int32_t lastCode = -1;
    kyaccount::Account account{Callbacks()};

    kyaccount::Events Callbacks() {
        kyaccount::Events e;
        e.onLoginResult = e.onLogoutResult = [this](const kyaccount::Result& r) {
            ++answers;
            lastCode = r.code;
        };
        e.onRequestError = [this](int32_t code) {
            ++answers;
            lastCode = code;
        };
        return e;
    }
    bool Await(HRESULT accepted) {
        const int before = answers;
        return accepted == S_OK && kyaccount::PumpUntil([&] { return answers > before; }, 30000) &&
               lastCode == 0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    kyaccount::InitOptions options;
    options.packageName = "com.example.app";
    options.signKey = Secret("KYACCOUNT_SIGN_KEY");
    options.configFolder = argv[1];

    Client first;
    first.account.Init(options);
    if (!first.Await(first.account.TokenLogin(argv[2], argv[3], Secret("KYACCOUNT_THIRD_TOKEN"))))
        return 1;
    const kyaccount::Identity who = *first.account.GetIdentity();
    const std::string session = *first.account.SessionId();  // a secret: never print it

    Client second;
    second.account.Init(options);
    if (!second.Await(second.account.SessionLogin(who.userId, session))) return 1;
    std::printf("both logged in as %s\n", second.account.GetIdentity()->userName.c_str());
    // Each login opened a session of its own at the service: end both.
    const bool secondOut = second.Await(second.account.Logout());
    return first.Await(first.account.Logout()) && secondOut ? 0 : 1;
}
