// Drives the account from Qt's event loop: kyaccount::QtPump is a QSocketNotifier on the
// library's message descriptor, so events arrive between the application's own, on its thread.
// Logs in; when the service asks for a verification code, fetches the picture, prints its path
// and reads the code from standard input; prints the profile; stays logged in until the service
// kicks the user out or SECONDS pass, and then logs out.
//   qt_loop CONFIG_FOLDER USER SECONDS
//   (sign key: $KYACCOUNT_SIGN_KEY, password: $KYACCOUNT_PASSWORD)
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>
#include <kyaccount/kyaccount_qt.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>

// Secrets come from the environment here; an application asks its user for them.
std::string Secret(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it happens, in a pipe too
    if (argc < 4) return 2;
    const std::string user = argv[2], password = Secret("KYACCOUNT_PASSWORD");
    bool loggedIn = false, kickedOut = false;
    QSocketNotifier codeTyped(0, QSocketNotifier::Read);  // standard input, for the code
    codeTyped.setEnabled(false);
    QTimer presence;
    kyaccount::Account* account = nullptr;  // the callbacks run only inside app.exec()

    kyaccount::Events events;
    events.onLoginResult = [&](const kyaccount::Result& r) {
        if (r.code == 0) return;
        // A refusal that comes with a verification picture to fetch wants its code.
        if (account->GetVerifyCodePicture() == S_OK) return;
        std::printf("login refused: %d %s\n", r.code, r.description.c_str());
        app.quit();
    };
    events.onVerifyCodePicture = [&](bool ok, const std::string& path) {
        if (!ok) return app.quit();
        std::printf("verification picture: %s\ncode: ", path.c_str());
        std::fflush(stdout);
        QObject::disconnect(&codeTyped, nullptr, nullptr, nullptr);
        QObject::connect(&codeTyped, &QSocketNotifier::activated, [&, path] {
            codeTyped.setEnabled(false);
            std::string code;
            std::getline(std::cin, code);
            QFile::remove(QString::fromStdString(path));  // the picture is ours once read
            account->Login(user, password, code);
        });
        codeTyped.setEnabled(true);
    };
    events.onUserInfoResult = [&](const kyaccount::Result& r) {
        if (r.code != 0 || loggedIn) return;
        loggedIn = true;
        const kyaccount::Profile p = *account->GetProfile();
        std::printf("profile: %s, %s, %s\n", account->GetIdentity()->nickName.c_str(),
                    p.city.c_str(), p.country.c_str());
        // The component asks the channel every 300 s; an urgent message of our own makes it ask
        // now, so what the service pushes arrives within a second.
        QObject::connect(&presence, &QTimer::timeout, [&] {
            if (!account->PostChannelMessage("presence", R"({"state": "online"})", true))
                presence.stop();
        });
        presence.start(1000);
    };
    events.onKickOut = [&] {
        std::printf("kicked out: the account logged in elsewhere\n");
        kickedOut = true;
        app.quit();
    };
    events.onSessionTimeout = events.onChannelOffline = [&] {
        std::printf("session ended\n");
        kickedOut = true;
        app.quit();
    };
    events.onRequestError = [&](int32_t code) {
        std::printf("no answer: %s\n", kyaccount::DescribeError(code).c_str());
        app.quit();
    };

    kyaccount::Account session(std::move(events));
    account = &session;
    kyaccount::QtPump pump;  // the account's events, delivered by app.exec()

    kyaccount::InitOptions options;
    options.packageName = "com.example.app";
    options.signKey = Secret("KYACCOUNT_SIGN_KEY");
    options.vasId = 2;
    options.configFolder = argv[1];
    if (session.Init(options) != S_OK || session.Login(user, password) != S_OK) return 1;
    QTimer::singleShot(1000 * std::atoi(argv[3]), &app, &QCoreApplication::quit);
    app.exec();

    // A kick-out ended the session at the service already; otherwise end it before leaving.
    if (loggedIn && !kickedOut && session.LogoutAndWait(10000) == S_OK) std::printf("logged out\n");
    return loggedIn ? 0 : 1;
}
