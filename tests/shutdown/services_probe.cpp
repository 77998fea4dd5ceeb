// Starts the process-wide watchers with workers that are busy when the library goes: a resolver
// whose name server never answers (only a stop ends its lookups) and a time server that accepts
// and never answers. Built into the library under test
// (the shared probe library, or the static program), so unloading or exiting happens while those
// workers run.
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "directory/HostIPManager.h"
#include "directory/InternetCheck.h"
#include "module/KySettings.h"
#include "platform/env.h"
#include "services/TimeChecker.h"

namespace {

class SlowEnv : public ky::platform::EnvWrapper {
public:
    SlowEnv() : EnvWrapper(ky::platform::Env::Default()) {}
    // Unloading and exiting must end a lookup, not wait it out: one that cannot be stopped
    // outlasts the unload's bounded wait and fails the run.
    std::vector<std::string> ResolveIPv4(const std::string&) override {
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::abort();
    }
    std::vector<std::string> ResolveIPv4Until(const std::string& host, int stopFd) override {
        if (stopFd < 0) return ResolveIPv4(host);
        pollfd p{stopFd, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) std::abort();  // the stop never came
        return {};
    }
    bool IsInternetConnected() override { return true; }
    bool IsNetworkAlive() override { return false; }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void ky_probe_start_services(int silentPort) {
    static SlowEnv env;
    ky::platform::SetEnvForTesting(&env);
    ky::Settings settings = ky::DefaultSettings();
    settings.timeServers = {{"127.0.0.1", static_cast<std::uint16_t>(silentPort)}};
    ky::SetSettingsForTesting(settings);

    ky::CInternetCheck::GetInstance().Start();
    ky::CHostIPManager::GetInstance().Start();
    ky::CTimeChecker::GetInstance().Start();
}
