// Logs in, makes a jump key for a web page, posts a message on the session's channel, listens
// to the channel for a while and logs out, waiting for the logout's answer.
//   channel CONFIG_FOLDER USER SECONDS
#include <kyaccount/kyaccount.hpp>

#include <cstdio>
#include <cstdlib>

// Secrets come from the environment here; an application asks its user for them.
std::string Secret(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    bool info = false, ended = false, failed = false;
    kyaccount::Events events;
    events.onLoginResult = [&](const kyaccount::Result& r) { failed = r.code != 0; };
    events.onRequestError = [&](int32_t) { failed = true; };
    events.onUserInfoResult = [&](const kyaccount::Result&) { info = true; };
    events.onChannelMessage = [](const std::string& type, const std::string& message) {
        std::printf("channel message \"%s\", %zu bytes\n", type.c_str(), message.size());
    };
    events.onKickOut = events.onSessionTimeout = events.onChannelOffline = [&] { ended = true; };

    kyaccount::Account account(std::move(events));
    kyaccount::InitOptions options;
    options.packageName = "com.example.app";
    options.signKey = Secret("KYACCOUNT_SIGN_KEY");
    options.configFolder = argv[1];
    account.Init(options);
    account.Login(argv[2], Secret("KYACCOUNT_PASSWORD"));
    if (!kyaccount::PumpUntil([&] { return info || failed; }, 30000) || failed) return 1;

    // A token: hand it to the web page, never log it.
    const std::optional<std::string> jumpKey = account.JumpKey(0);
    std::printf("jump key: %s\n", jumpKey ? "made" : "none");

    const auto sequence = account.PostChannelMessage("chat", R"({"text": "hello"})", true);
    std::printf("posted as %d\n", sequence ? *sequence : -1);

    kyaccount::PumpUntil([&] { return ended; }, 1000 * std::atoi(argv[3]));
    if (ended) return 1;  // kicked out or the session ended meanwhile
    // Pump until the service has ended the session: a logout still on its way when the account
    // goes is dropped, and the session stays open at the service.
    if (account.LogoutAndWait(10000) != S_OK) return 1;
    return jumpKey && sequence ? 0 : 1;
}
