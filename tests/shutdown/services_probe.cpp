// Starts the process-wide watchers with workers that are busy for a while: a resolver that takes
// its time and a time server that accepts and never answers. Built into the library under test
// (the shared probe library, or the static program), so unloading or exiting happens while those
// workers run.
#include <chrono>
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
    std::vector<std::string> ResolveIPv4(const std::string&) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return {"198.51.100.1"};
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
