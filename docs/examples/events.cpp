// Drives the account from the application's own poll() loop: the message descriptor is readable
// whenever events wait, and Pump(0) delivers them here, on the owner thread.
//   events CONFIG_FOLDER USER SECONDS
#include <poll.h>

#include <kyaccount/kyaccount.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>

// Secrets come from the environment here; an application asks its user for them.
std::string Secret(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    bool loggedIn = false, done = false;
    kyaccount::Events events;
    events.onLoginResult = [&](const kyaccount::Result& r) {
        loggedIn = r.code == 0;
        done = !loggedIn;
        if (!loggedIn) std::printf("login refused: %s\n", r.description.c_str());
    };
    events.onRequestError = [&](int32_t code) {
        std::printf("no answer: %s\n", kyaccount::DescribeError(code).c_str());
        done = true;
    };
    // The session ended elsewhere: show the login screen again.
    events.onKickOut = [&] {
        std::printf("logged in elsewhere\n");
        done = true;
    };
    events.onSessionTimeout = [&] {
        std::printf("session ended\n");
        done = true;
    };
    events.onChannelOffline = [&] { std::printf("session channel lost\n"); };
    events.onLogoutResult = [&](const kyaccount::Result&) { done = true; };

    kyaccount::Account account(std::move(events));
    kyaccount::InitOptions options;
    options.packageName = "com.example.app";
    options.signKey = Secret("KYACCOUNT_SIGN_KEY");
    options.configFolder = argv[1];
    account.Init(options);
    account.Login(argv[2], Secret("KYACCOUNT_PASSWORD"));

    const auto logoutAt = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
    bool logoutSent = false;
    while (!done) {
        pollfd fds[] = {{kyaccount::MessageFd(), POLLIN, 0}};  // and the application's own
        poll(fds, 1, 100);
        kyaccount::Pump(0);
        if (loggedIn && !logoutSent && std::chrono::steady_clock::now() >= logoutAt)
            logoutSent = account.Logout() == S_OK;
    }
    std::printf(logoutSent ? "logged out\n" : "stopped\n");
    return logoutSent ? 0 : 1;
}
