// Child process for the data store's crash tests.
//   account_writer loop <folder/>          saves forever; writes one byte to stdout after the
//                                          first complete round
//   account_writer fsize <folder/> <bytes> saves a large key with the file size limited to
//                                          <bytes>; exits with SaveUserLoginKey's result
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/KyDataManager.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    ky::CKyDataManager store;
    store.Init(argv[2]);
    if (mode == "loop") {
        int n = 0;
        store.GetLastSequence(1, n);
        for (bool first = true;; first = false) {
            ++n;
            // Two saves per round: the key runs one step ahead of the sequence in between.
            store.SaveUserLoginKey("alice", "key-" + std::to_string(n), 1);
            store.SaveLastSequence(1, n);
            if (first && ::write(STDOUT_FILENO, "+", 1) != 1) return 3;
        }
    }
    if (mode == "fsize" && argc > 3) {
        std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = std::strtoul(argv[3], nullptr, 10);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 4;
        return store.SaveUserLoginKey("bob", std::string(8192, 'k'), 2);
    }
    return 2;
}
