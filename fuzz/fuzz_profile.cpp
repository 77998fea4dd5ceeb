// The profile reader on arbitrary file bytes (an update configuration comes from the network):
// it must not crash, must honour the buffer size, and must report the default exactly when it
// used it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static const char* const kSections[] = {"KyAccount", "kyaccount", "Other", ""};
    static const char* const kKeys[] = {"version", "URL", "url", ""};
    const char* section = kSections[data[0] & 3];
    const char* key = kKeys[(data[0] >> 2) & 3];
    const std::uint32_t bufferSize = data[1];

    const int fd = memfd_create("profile", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (write(fd, data + 2, size - 2) != static_cast<ssize_t>(size - 2)) {
        close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    std::string out;
    bool usedDefault = false;
    const std::uint32_t n = ky::platform::GetProfileString(path, section, key, "default", out,
                                                           bufferSize, &usedDefault);
    if (n != out.size()) std::abort();
    if (bufferSize == 0 ? n != 0 : n > bufferSize - 1) std::abort();
    if (usedDefault && out != std::string("default").substr(0, n)) std::abort();
    ky::platform::GetProfileInt(path, section, key, 5);
    close(fd);
    return 0;
}
