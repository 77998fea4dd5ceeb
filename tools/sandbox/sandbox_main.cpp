// kyaccount-sandbox: serves every service the component talks to on fixed loopback ports, with
// its own certificate authority, a control API and a web console, and writes the endpoints
// file and the CA bundle a client needs. Stops cleanly on SIGINT or SIGTERM.
//
// Services of their own files plug in here, one line each, before Start() (see Sandbox.h).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Sandbox.h"
#include "SandboxChannel.h"
#include "SandboxCaptcha.h"
#include "SandboxUpdate.h"
#include "ky_build_config.h"

namespace {

using ky::sandbox::Host;

const char kUsage[] =
    "usage: kyaccount-sandbox [--dir DIR] [--port BASE] [--accounts FILE] [--verify-after N]\n"
    "                         [--update-dir DIR] [--session-lifetime SECONDS] [--seed N]\n"
    "       kyaccount-sandbox --help | --version\n"
    "  --dir DIR          where the endpoints file, the CA bundle, the data folder and the\n"
    "                     client's configuration folder go, kept for the next run (default: a\n"
    "                     new folder under $TMPDIR or /tmp, removed at the end); one sandbox\n"
    "                     per folder, of your own and not writable by others\n"
    "  --port BASE        first of the fixed loopback ports (default 28700): control and\n"
    "                     console BASE, login servers BASE+1..3, portal +4, statistics +5,\n"
    "                     channel +6..8, pictures +9, update +10, avatars +11, daytime +12;\n"
    "                     0 takes free ephemeral ports (tests)\n"
    "  --accounts FILE    accounts as JSON (default: the demo accounts, see README.md)\n"
    "  --verify-after N   wrong passwords in a row before a verification code is demanded (3)\n"
    "  --update-dir DIR   files the update host serves (KyAccount.ini, libraries)\n"
    "  --session-lifetime SECONDS\n"
    "                     how long a session lives on the server clock (86400)\n"
    "  --seed N           session IDs, keys and codes from a fixed sequence of N, the same\n"
    "                     from run to run\n"
    "\n"
    "control API (JSON over HTTP on 127.0.0.1:BASE; a POST needs Content-Type:\n"
    "application/json; examples in tools/sandbox/README.md):\n";

bool ParseU64(const std::string& s, std::uint64_t& out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (s.empty() || s[0] == '-' || *end || errno) return false;
    out = v;
    return true;
}

// The command-line client beside this program in a build tree, else the name on PATH.
std::string ClientCommand() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string path(self, static_cast<std::size_t>(n));
        path = path.substr(0, path.rfind('/')) + "/../cli/kyaccount";
        char real[4096];
        if (realpath(path.c_str(), real) && access(real, X_OK) == 0) return real;
    }
    return "kyaccount";
}

bool ParseInt(const std::string& s, int min, int max, int& out) {
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end || v < min || v > max) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ky::sandbox::SandboxOptions options;
    std::string updateDir;
    bool help = false;
    int lifetime = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--version") {
            std::printf("kyaccount-sandbox %s\n", KY_VERSION_STRING);
            return 0;
        }
        if (a == "-h" || a == "--help") {
            help = true;
        } else if (a == "--dir" && hasValue) {
            options.dir = argv[++i];
        } else if (a == "--update-dir" && hasValue) {
            updateDir = argv[++i];
        } else if (a == "--accounts" && hasValue) {
            options.accountsFile = argv[++i];
        } else if (a == "--port" && hasValue && ParseInt(argv[i + 1], 0, 65535 - 12, options.basePort)) {
            ++i;
        } else if (a == "--verify-after" && hasValue &&
                   ParseInt(argv[i + 1], 0, 1000000, options.verifyAfter)) {
            ++i;
        } else if (a == "--session-lifetime" && hasValue &&
                   ParseInt(argv[i + 1], 1, 100000000, lifetime)) {
            options.sessionLifetime = lifetime;
            ++i;
        } else if (a == "--seed" && hasValue && ParseU64(argv[i + 1], options.seed)) {
            options.seeded = true;
            ++i;
        } else {
            std::fprintf(stderr, "kyaccount-sandbox: bad argument \"%s\"\n%s", a.c_str(), kUsage);
            return 1;
        }
    }

    ky::sandbox::Sandbox sandbox(options);
    // Plugged-in services register here.
    ky::sandbox::RegisterChannel(sandbox);
    ky::sandbox::RegisterCaptcha(sandbox);
    ky::sandbox::RegisterUpdate(sandbox, updateDir);

    if (help) {
        std::printf("%s%s", kUsage, sandbox.ControlHelp().c_str());
        return 0;
    }

    // The servers' threads inherit this mask, so the signals reach only sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::string error;
    if (!sandbox.Start(error) || !ky::sandbox::WriteChannelFiles(sandbox, error)) {
        std::fprintf(stderr, "kyaccount-sandbox: %s\n", error.c_str());
        return 1;
    }

    std::printf("kyaccount-sandbox ready\n");
    std::printf("  console                     %s\n", sandbox.Url(Host::kControl, "/console").c_str());
    std::printf("  control API                 %s\n", sandbox.Url(Host::kControl, "/control").c_str());
    std::printf("  login servers               https://localhost:%d, :%d, :%d\n",
                sandbox.Port(Host::kLogin1), sandbox.Port(Host::kLogin2), sandbox.Port(Host::kLogin3));
    std::printf("  portal                      https://localhost:%d/portal\n", sandbox.Port(Host::kPortal));
    std::printf("  statistics service          %s\n", sandbox.Url(Host::kStat, "/loginstat").c_str());
    std::printf("  daytime service             127.0.0.1:%d\n", sandbox.Port(Host::kDaytime));
    std::printf("  message channel             %s, :%d, :%d\n",
                sandbox.Url(Host::kChannel1, "/channel/put").c_str(), sandbox.Port(Host::kChannel2),
                sandbox.Port(Host::kChannel3));
    std::printf("  verification pictures       %s\n", sandbox.Url(Host::kPicture, "/image?t=TYPE").c_str());
    std::printf("  update                      %s\n",
                sandbox.Url(Host::kUpdate, "/7.9/normal/KyAccount.ini").c_str());
    std::printf("  avatars                     %s\n", sandbox.Url(Host::kAvatar, "/").c_str());
    std::printf("  jump page                   %s?jk=KEY\n", sandbox.Url(Host::kLogin1, "/jump").c_str());
    std::printf("  CA bundle                   %scacert.pem\n", sandbox.Dir().c_str());
    std::printf("  endpoints file              %s\n", sandbox.EndpointsFile().c_str());
    std::printf("  client configuration        %s\n", sandbox.ClientConfigDir().c_str());
    if (!sandbox.StartNote().empty()) std::printf("  restored                    %s\n", sandbox.StartNote().c_str());
    std::printf("use it with:  export KYACCOUNT_ENDPOINTS=%s\n", sandbox.EndpointsFile().c_str());
    std::printf("              export KYACCOUNT_SIGN_KEY=demo-sign-key KYACCOUNT_PASSWORD=demo-password\n");
    std::printf("              %s login demo userinfo logout\n", ClientCommand().c_str());
    for (const ky::sandbox::Account& a : sandbox.Service().Accounts())
        std::printf("  account %-10s userID %llu\n", a.userName.c_str(),
                    static_cast<unsigned long long>(a.userID));
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);

    const ky::sandbox::Counters c = sandbox.Service().GetCounters();
    std::printf("kyaccount-sandbox stopping (signal %d): logins %d, key logins %d, session logins "
                "%d, token logins %d, user info %d, logouts %d, portal %d, error answers %d, "
                "statistics %d records in %d batches\n",
                sig, c.logins, c.keyLogins, c.sessionLogins, c.tokenLogins, c.userInfos,
                c.logouts, c.portals, c.failures, c.statRecords, c.statBatches);
    std::fflush(stdout);
    return 0;
}
