// Child process that scripts/crash kills at random moments: saves one cache file forever.
//   ky_crash_writer account <folder/>   the account data store (login key, then sequence)
//   ky_crash_writer portal <folder/>    the portal manager's server lists
//   ky_crash_writer init <folder/>      one Init of both, as the next process would start,
//                                       then exits 0 (stale files of a killed save go here)
// Writes one byte to stdout after the first complete save.
#include <unistd.h>

#include <string>

#include "data/KyDataManager.h"
#include "directory/KyUserPortalManager.h"

namespace {

void Ready(bool& first) {
    if (first && ::write(STDOUT_FILENO, "+", 1) != 1) _exit(3);
    first = false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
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
    if (mode == "init") {
        ky::CKyDataManager store;
        store.Init(dir);
        ky::CKyUserPortalManager::GetInstance().Init(dir);
        return 0;
    }
    return 2;
}
