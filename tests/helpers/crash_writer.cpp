// Child process that scripts/crash kills at random moments: saves one cache file forever.
//   ky_crash_writer account <folder/>   the account data store (login key, then sequence)
//   ky_crash_writer portal <folder/>    the portal manager's server lists
//   ky_crash_writer library <folder/> A B
//                                       the self-update's replacement of <folder/>libKyAccount.so,
//                                       alternately with the bytes of files A and B
//   ky_crash_writer init <folder/>      one Init of each, as the next process would start
//                                       (the update manager's takes <folder/>libKyAccount.so as
//                                       the loaded library), then exits 0: stale files of a
//                                       killed save go here
// Writes one byte to stdout after the first complete save.
#include <unistd.h>

#include <string>

#include "data/KyDataManager.h"
#include "directory/KyUserPortalManager.h"
#include "module/KySettings.h"
#include "platform/files.h"
#include "platform/library_replace.h"
#include "services/KyAccountUpdateManager.h"

namespace {

void Ready(bool& first) {
    if (first && ::write(STDOUT_FILENO, "+", 1) != 1) _exit(3);
    first = false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) return 2;
    const std::string mode = argv[1], dir = argv[2];
    bool first = true;
    if (mode == "account") {
        ky::CKyDataManager store;
        store.Init(dir);
        int n = 0;
        store.GetLastSequence(1, n);
        for (;;) {
            ++n;
            store.SaveUserLoginKey("alice", "key-" + std::to_string(n), 1);
            store.SaveLastSequence(1, n);
            Ready(first);
        }
    }
    if (mode == "portal") {
        ky::CKyUserPortalManager& portal = ky::CKyUserPortalManager::GetInstance();
        portal.Init(dir);
        for (std::uint64_t n = 1;; ++n) {
            portal.SetLastCheckTimeForTesting(n);
            if (portal.SavePortalInfo() != 0) return 4;
            Ready(first);
        }
    }
    if (mode == "library" && argc == 5) {
        std::string bytes[2];
        if (!ky::platform::ReadWholeFile(argv[3], bytes[0]) ||
            !ky::platform::ReadWholeFile(argv[4], bytes[1]))
            return 4;
        const std::string target = dir + ky::CKyAccountUpdateManager::kLibraryFileName;
        for (int n = 0;; ++n) {
            if (!ky::platform::ReplaceLibraryFile(target, target + ".bak", bytes[n % 2])) return 4;
            Ready(first);
        }
    }
    if (mode == "init") {
        ky::CKyDataManager store;
        store.Init(dir);
        ky::CKyUserPortalManager::GetInstance().Init(dir);
        // The update pass that follows the clean-up asks a port nobody listens on.
        ky::Settings settings = ky::DefaultSettings();
        settings.updateHost = {"127.0.0.1", 9};
        ky::SetSettingsForTesting(settings);
        ky::CKyAccountUpdateManager& update = ky::CKyAccountUpdateManager::GetInstance();
        update.SetModulePathForTesting(dir + ky::CKyAccountUpdateManager::kLibraryFileName);
        update.Init(dir + "config/");
        return 0;
    }
    return 2;
}
