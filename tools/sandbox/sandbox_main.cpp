// kyaccount-sandbox: serves every service the component talks to on fixed loopback ports, with
// its own certificate authority, a control API and a web console, and writes the endpoints
// file and the CA bundle a client needs. Stops cleanly on SIGINT or SIGTERM.
//
// Services of their own files plug in here, one line each, before Start() (see Sandbox.h).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Sandbox.h"
#include "SandboxChannel.h"
#include "SandboxCaptcha.h"
#include "SandboxUpdate.h"
#include "ky_build_config.h"
#include "sandbox_options.h"

namespace {

using ky::sandbox::Host;

const char kControlHeading[] =
    "\n"
    "control API (JSON over HTTP on 127.0.0.1:BASE; a POST needs Content-Type:\n"
    "application/json; examples in tools/sandbox/README.md):\n";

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

}  // namespace

int main(int argc, char** argv) {
    const ky::sandbox::SandboxCommandLine line = ky::sandbox::ParseSandboxCommandLine(argc, argv);
    if (line.action == ky::sandbox::SandboxCommandLine::kVersion) {
        std::printf("kyaccount-sandbox %s\n", KY_VERSION_STRING);
        return 0;
    }
    if (line.action == ky::sandbox::SandboxCommandLine::kRefuse) {
        std::fprintf(stderr, "kyaccount-sandbox: %s\n%s", line.problem.c_str(),
                     ky::sandbox::SandboxUsageText().c_str());
        return 1;
    }
    const ky::sandbox::SandboxOptions& options = line.options;
    const std::string& updateDir = line.updateDir;
    const bool help = line.action == ky::sandbox::SandboxCommandLine::kHelp;

    ky::sandbox::Sandbox sandbox(options);
    // Plugged-in services register here.
    ky::sandbox::RegisterChannel(sandbox);
    ky::sandbox::RegisterCaptcha(sandbox);
    ky::sandbox::RegisterUpdate(sandbox, updateDir);

    if (help) {
        std::printf("%s%s%s", ky::sandbox::SandboxUsageText().c_str(), kControlHeading,
                    sandbox.ControlHelp().c_str());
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
