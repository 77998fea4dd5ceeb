// Drives the account from GLib's main loop: kyaccount::GlibPump is a source on the library's
// message descriptor, so events arrive in the loop's dispatch beside the application's own
// sources. Logs in; when the service asks for a verification code, fetches the picture, prints
// its path and reads the code from standard input; prints the profile; stays logged in until the
// service kicks the user out or SECONDS pass, and then logs out.
//   glib_loop CONFIG_FOLDER USER SECONDS
//   (sign key: $KYACCOUNT_SIGN_KEY, password: $KYACCOUNT_PASSWORD)
#include <glib-unix.h>
#include <kyaccount/kyaccount_glib.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

// Secrets come from the environment here; an application asks its user for them.
std::string Secret(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

struct Session {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::string user, password, picture;
    bool loggedIn = false, kickedOut = false;
    kyaccount::Account account{Callbacks()};

    kyaccount::Events Callbacks() {
        kyaccount::Events e;
        e.onLoginResult = [this](const kyaccount::Result& r) {
            if (r.code == 0) return;
            // A refusal that comes with a verification picture to fetch wants its code.
            if (account.GetVerifyCodePicture() == S_OK) return;
            std::printf("login refused: %d %s\n", r.code, r.description.c_str());
            g_main_loop_quit(loop);
        };
        e.onVerifyCodePicture = [this](bool ok, const std::string& path) {
            if (!ok) return g_main_loop_quit(loop);
            picture = path;
            std::printf("verification picture: %s\ncode: ", path.c_str());
            std::fflush(stdout);
            g_unix_fd_add(0, G_IO_IN, &Session::OnCode, this);  // the code, when typed
        };
        e.onUserInfoResult = [this](const kyaccount::Result& r) {
            if (r.code != 0 || loggedIn) return;
            loggedIn = true;
            const kyaccount::Profile p = *account.GetProfile();
            std::printf("profile: %s, %s, %s\n", account.GetIdentity()->nickName.c_str(),
                        p.city.c_str(), p.country.c_str());
            // The component asks the channel every 300 s; an urgent message of our own makes it
            // ask now, so what the service pushes arrives within a second.
            g_timeout_add_seconds(1, &Session::Presence, this);
        };
        e.onKickOut = [this] {
            std::printf("kicked out: the account logged in elsewhere\n");
            kickedOut = true;
            g_main_loop_quit(loop);
        };
        e.onSessionTimeout = e.onChannelOffline = [this] {
            std::printf("session ended\n");
            kickedOut = true;
            g_main_loop_quit(loop);
        };
        e.onRequestError = [this](int32_t code) {
            std::printf("no answer: %s\n", kyaccount::DescribeError(code).c_str());
            g_main_loop_quit(loop);
        };
        return e;
    }

    static gboolean OnCode(gint, GIOCondition, gpointer data) {
        auto* self = static_cast<Session*>(data);
        std::string code;
        std::getline(std::cin, code);
        std::remove(self->picture.c_str());  // the picture is ours to remove once read
        self->account.Login(self->user, self->password, code);
        return G_SOURCE_REMOVE;
    }
    static gboolean Presence(gpointer data) {
        auto* self = static_cast<Session*>(data);
        return self->account.PostChannelMessage("presence", R"({"state": "online"})", true)
                   ? G_SOURCE_CONTINUE
                   : G_SOURCE_REMOVE;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it happens, in a pipe too
    Session s;
    s.user = argv[2];
    s.password = Secret("KYACCOUNT_PASSWORD");
    kyaccount::GlibPump pump;  // the account's events, dispatched by the default main context

    kyaccount::InitOptions options;
    options.packageName = "com.example.app";
    options.signKey = Secret("KYACCOUNT_SIGN_KEY");
    options.vasId = 2;
    options.configFolder = argv[1];
    if (s.account.Init(options) != S_OK || s.account.Login(s.user, s.password) != S_OK) return 1;
    g_timeout_add_seconds(
        std::atoi(argv[3]),
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        s.loop);
    g_main_loop_run(s.loop);
    g_main_loop_unref(s.loop);

    // A kick-out ended the session at the service already; otherwise end it before leaving.
    if (s.loggedIn && !s.kickedOut && s.account.LogoutAndWait(10000) == S_OK)
        std::printf("logged out\n");
    return s.loggedIn ? 0 : 1;
}
