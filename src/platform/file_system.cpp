/*
 * Passes file operations straight to the POSIX calls, with errno left for the caller to read, and
 * looks up which FileSystem is in force.
 */
#include "platform/file_system.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/env.h"

namespace ky::platform {
namespace {

class PosixFileSystem final : public FileSystem {
public:
    int Open(const char* path, int flags, unsigned mode) override {
        return ::open(path, flags, static_cast<mode_t>(mode));
    }
    int OpenTemporary(char* templ, int flags) override { return ::mkostemp(templ, flags); }
    ssize_t Read(int fd, void* buf, std::size_t size) override { return ::read(fd, buf, size); }
    ssize_t Write(int fd, const void* buf, std::size_t size) override {
        return ::write(fd, buf, size);
    }
    // fdatasync skips metadata that is not needed to read the data back, such as the modification
    // time.
    int Sync(int fd, bool dataOnly) override { return dataOnly ? ::fdatasync(fd) : ::fsync(fd); }
    int Close(int fd) override { return ::close(fd); }
    int Rename(const char* from, const char* to) override { return ::rename(from, to); }
    int Link(const char* from, const char* to, int flags) override {
        // AT_FDCWD resolves relative paths against the current folder, as rename does.
        return ::linkat(AT_FDCWD, from, AT_FDCWD, to, flags);
    }
};

}  // namespace

FileSystem* FileSystem::Posix() {
    static PosixFileSystem* fs = new PosixFileSystem();  // never destroyed: used during exit
    return fs;
}

// Looked up anew on each call, so an Env installed for testing takes effect at the next file
// operation.
FileSystem* Files() { return CurrentEnv()->Files(); }

}  // namespace ky::platform
