// Arbitrary bytes as the portal service's answer, through the whole answer handling: reading,
// the error code, both lists with their entry checks, the replacement of the lists, the cache
// file written behind them and the statistics record. A fresh manager per input, pointed at a
// folder of the target's own; every endpoint is a closed loopback port and no transfer is
// started (a retry to the next portal server is refused), so nothing leaves the process.
//
// Invariants: an answer either leaves the default lists and no file, or replaces the lists with
// the defaults followed by usable entries only, and the file then reads back the same lists.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "directory/KyUserPortalManager.h"
#include "module/KySettings.h"
#include "net/AsynHttps.h"
#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "loopback_only.h"

namespace {

// The target's files need no durability: syncing each of them only loads the shared disk.
class NoSyncFiles final : public ky::platform::FileSystemWrapper {
public:
    NoSyncFiles() : FileSystemWrapper(ky::platform::FileSystem::Posix()) {}
    int Sync(int, bool) override { return 0; }
};

class NoSyncEnv final : public ky::platform::EnvWrapper {
public:
    explicit NoSyncEnv(ky::platform::Env* target) : EnvWrapper(target) {}
    ky::platform::FileSystem* Files() override { return &m_files; }

private:
    NoSyncFiles m_files;
};

struct Fixture {
    std::string dir;
    std::vector<ky::ServerInfo> login, portal;  // the lists a manager starts from

    Fixture() {
        ky::fuzz::PointEndpointsAtClosedLoopbackPort();
        ky::CAsynHttps::SetRefusePostsForTesting(true);
        static NoSyncEnv env(ky::platform::CurrentEnv());
        ky::platform::SetEnvForTesting(&env);

        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ky-fuzz-portal-XXXXXX";
        if (!mkdtemp(tmpl.data())) std::abort();
        dir = tmpl + "/";
        for (const ky::Endpoint& e : ky::GetSettings().loginHosts) login.push_back({e.host, "", "9"});
        portal = login;
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

bool StartsWith(const std::vector<ky::ServerInfo>& list, const std::vector<ky::ServerInfo>& head) {
    if (list.size() < head.size()) return false;
    for (std::size_t i = 0; i < head.size(); ++i)
        if (!(list[i] == head[i])) return false;
    for (std::size_t i = head.size(); i < list.size(); ++i)
        if (!ky::IsUsableServerInfo(list[i])) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    const std::string file = fixture.dir + ky::CKyUserPortalManager::kFileName;
    unlink(file.c_str());

    ky::CKyUserPortalManager manager;
    manager.Init(fixture.dir);
    const std::vector<ky::ServerInfo> loginBefore = manager.LoginServersForTesting();
    const std::vector<ky::ServerInfo> portalBefore = manager.PortalServersForTesting();

    manager.OnResponse(reinterpret_cast<const char*>(data), static_cast<int>(size));

    const std::vector<ky::ServerInfo> login = manager.LoginServersForTesting();
    const std::vector<ky::ServerInfo> portal = manager.PortalServersForTesting();
    if (manager.LastCheckTimeForTesting() == 0) {
        // Refused: the lists are untouched and nothing is written.
        if (login != loginBefore || portal != portalBefore) __builtin_trap();
        if (access(file.c_str(), F_OK) == 0) __builtin_trap();
        return 0;
    }
    if (!StartsWith(login, fixture.login) || !StartsWith(portal, fixture.portal)) __builtin_trap();
    std::string bytes;
    if (!ky::platform::ReadWholeFile(file, bytes, nullptr, 1 << 24)) __builtin_trap();
    ky::PortalFileContent saved;
    if (!ky::CKyUserPortalManager::DecodePortalFile(bytes, saved)) __builtin_trap();
    if (saved.vecLoginServerInfo != login || saved.vecPortalServerInfo != portal ||
        saved.ullLastCheckTime != manager.LastCheckTimeForTesting())
        __builtin_trap();
    return 0;
}
