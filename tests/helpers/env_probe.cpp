// Child process for the environment tests: prints what the component takes from its
// environment, one "name=value" line each. The tests run it plainly and as a set-user-ID copy.
#include <unistd.h>

#include <cstdio>

#include "module/KySettings.h"
#include "platform/files.h"
#include "platform/linux_facts.h"

// LeakSanitizer cannot work in a set-user-ID process, which cannot read its own environment
// either (the asan preset); elsewhere unused.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main() {
    std::printf("euid=%u\n", static_cast<unsigned>(geteuid()));
    const ky::Settings& s = ky::GetSettings();
    std::printf("caBundlePath=%s\n", s.caBundlePath.c_str());
    std::printf("commonDataFolder=%s\n", ky::platform::linux_facts::CommonDataFolder().c_str());
    std::printf("tempFolder=%s\n", ky::platform::TempFolder().c_str());
    std::fflush(stdout);
    return 0;
}
