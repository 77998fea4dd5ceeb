// kyaccount-sandbox: serves every service the component talks to on fixed loopback ports, with
// its own certificate authority, a control API and a web console, and writes the endpoints
// file and the CA bundle a client needs. Stops cleanly on SIGINT or SIGTERM.
//
// Services of their own files plug in here, one line each, before Start() (see Sandbox.h).
#include <signal.h>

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

// Printed to stderr after a bad argument and to stdout for help. It ends with the control API
// heading, so the text from ControlHelp must follow it directly when help is printed.
const char kUsage[] =
    "usage: kyaccount-sandbox [--dir DIR] [--port BASE] [--accounts FILE] [--verify-after N]\n"
    "                         [--update-dir DIR]\n"
    "       kyaccount-sandbox --help | --version\n"
    "  --dir DIR          where the endpoints file, the CA bundle, the data folder and the\n"
    "                     client's configuration folder go (default: a new folder under\n"
    "                     $TMPDIR or /tmp); one sandbox per folder\n"
    "  --port BASE        first of the fixed loopback ports (default 28700): control and\n"
    "                     console BASE, login servers BASE+1..3, portal +4, statistics +5,\n"
    "                     channel +6..8, pictures +9, update +10, avatars +11, daytime +12;\n"
    "                     0 takes free ephemeral ports (tests)\n"
    "  --accounts FILE    accounts as JSON (default: the demo accounts, see README.md)\n"
    "  --verify-after N   wrong passwords in a row before a verification code is demanded (3)\n"
    "  --update-dir DIR   files the update host serves (KyAccount.ini, libraries)\n"
    "\n"
    "control API (JSON over HTTP on 127.0.0.1:BASE; a POST needs Content-Type:\n"
    "application/json; examples in tools/sandbox/README.md):\n";

// Accepts a whole decimal number within min..max and leaves `out` alone on failure, so a default
// set by the caller survives. The empty string needs its own test: strtol returns 0 for it with
// `*end` already zero, which would pass where 0 is allowed. "12x" fails on the leftover x, and a
// number too large for long is clamped to the limit of long, which then fails the range test.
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
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        // Answers at once, so arguments after --version are not looked at.
        if (a == "--version") {
            std::printf("kyaccount-sandbox %s\n", KY_VERSION_STRING);
            return 0;
        }
        if (a == "-h" || a == "--help") {
            // Only noted here, since the help text needs a sandbox with its services registered. A
            // bad argument later on the line still ends in the error below.
            help = true;
        } else if (a == "--dir" && hasValue) {
            options.dir = argv[++i];
        } else if (a == "--update-dir" && hasValue) {
            updateDir = argv[++i];
        } else if (a == "--accounts" && hasValue) {
            // An option given last, without its value, fails the `hasValue` test and falls through
            // to the bad argument branch.
            options.accountsFile = argv[++i];
        } else if (a == "--port" && hasValue && ParseInt(argv[i + 1], 0, 65535 - 12, options.basePort)) {
            // The number was parsed from argv[i + 1] without moving on, so a rejected value leads
            // to a message that names the option. The upper limit is 65523 because the last
            // service sits at BASE+12, and 65523 + 12 = 65535, the highest port.
            ++i;
        } else if (a == "--verify-after" && hasValue &&
                   ParseInt(argv[i + 1], 0, 1000000, options.verifyAfter)) {
            ++i;
        } else {
            std::fprintf(stderr, "kyaccount-sandbox: bad argument \"%s\"\n%s", a.c_str(), kUsage);
            return 1;
        }
    }

    // Built only after all arguments have been accepted, as it takes the options in its
    // constructor.
    ky::sandbox::Sandbox sandbox(options);
    // Plugged-in services register here.
    ky::sandbox::RegisterChannel(sandbox);
    ky::sandbox::RegisterCaptcha(sandbox);
    ky::sandbox::RegisterUpdate(sandbox, updateDir);

    // Comes after the registrations and before Start, so asking for help starts no server.
    if (help) {
        std::printf("%s%s", kUsage, sandbox.ControlHelp().c_str());
        return 0;
    }

    // The servers' threads inherit this mask, so the signals reach only sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Has to come before Start: a thread created earlier would keep the signals unblocked, and the
    // default action would end the process without the closing summary. A signal that arrives
    // during start-up stays pending until sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::string error;
    // The channel files are written only once Start has succeeded, and `error` holds the text of
    // whichever step failed.
    if (!sandbox.Start(error) || !ky::sandbox::WriteChannelFiles(sandbox, error)) {
        std::fprintf(stderr, "kyaccount-sandbox: %s\n", error.c_str());
        return 1;
    }

    std::printf("kyaccount-sandbox ready\n");
    std::printf("  console                     %s\n", sandbox.Url(Host::kControl, "/console").c_str());
    std::printf("  control API                 %s\n", sandbox.Url(Host::kControl, "/control").c_str());
    // Ports are asked of the sandbox, not computed from the base, because base 0 gives ephemeral
    // ports with no fixed distance between them.
    std::printf("  login servers               https://localhost:%d, :%d, :%d\n",
                sandbox.Port(Host::kLogin1), sandbox.Port(Host::kLogin2), sandbox.Port(Host::kLogin3));
    std::printf("  portal                      https://localhost:%d/portal\n", sandbox.Port(Host::kPortal));
    std::printf("  statistics service          %s\n", sandbox.Url(Host::kStat, "/loginstat").c_str());
    std::printf("  daytime service             127.0.0.1:%d\n", sandbox.Port(Host::kDaytime));
    std::printf("  message channel             %s, :%d, :%d\n",
                sandbox.Url(Host::kChannel1, "/channel/put").c_str(), sandbox.Port(Host::kChannel2),
                sandbox.Port(Host::kChannel3));
    std::printf("  jump page                   %s?jk=KEY\n", sandbox.Url(Host::kLogin1, "/jump").c_str());
    // The file name is appended with no separator, so this line relies on Dir() ending in a slash.
    std::printf("  CA bundle                   %scacert.pem\n", sandbox.Dir().c_str());
    std::printf("  endpoints file              %s\n", sandbox.EndpointsFile().c_str());
    std::printf("  client configuration        %s\n", sandbox.ClientConfigDir().c_str());
    std::printf("use it with:  export KYACCOUNT_ENDPOINTS=%s\n", sandbox.EndpointsFile().c_str());
    std::printf("              kyaccount login demo userinfo logout\n");
    for (const ky::sandbox::Account& a : sandbox.Service().Accounts())
        std::printf("  account %-10s userID %llu\n", a.userName.c_str(),
                    static_cast<unsigned long long>(a.userID));
    // When stdout is a pipe or a file it is buffered in full, and main is about to block. Without
    // this flush a script waiting for the ready line would see nothing until shutdown.
    std::fflush(stdout);

    int sig = 0;
    // Blocks until one of the two signals is pending and stores its number, for example 2 for
    // SIGINT.
    sigwait(&stopSignals, &sig);

    // Read while `sandbox` still exists, as its destructor runs when main returns.
    const ky::sandbox::Counters c = sandbox.Service().GetCounters();
    std::printf("kyaccount-sandbox stopping (signal %d): logins %d, key logins %d, session logins "
                "%d, token logins %d, user info %d, logouts %d, portal %d, error answers %d, "
                "statistics %d records in %d batches\n",
                sig, c.logins, c.keyLogins, c.sessionLogins, c.tokenLogins, c.userInfos,
                c.logouts, c.portals, c.failures, c.statRecords, c.statBatches);
    std::fflush(stdout);
    return 0;
}
