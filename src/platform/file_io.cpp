/*
 * Opens, writes, flushes and renames files through the Files() layer and turns failures into
 * Windows numbers. A streaming writer creates a descriptor, passes it to WriteAll as often as
 * needed, then calls FlushFile and CloseFile before ReplaceFile moves the result over its target;
 * the caller owns the descriptor in between. The file-time and folder functions call the system
 * directly, so a substituted FileSystem does not affect them.
 */
#include "platform/file_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/errors.h"
#include "platform/file_system.h"

namespace ky::platform {

namespace {

// Must run straight after the failed call, while errno still belongs to it. Returns false so that
// a caller can fail in one statement; `winError` may be null.
bool Fail(int* winError) {
    const int e = WinErrorFromErrno(errno);
    SetLastError(e);
    if (winError) *winError = e;
    return false;
}

}  // namespace

int CreateFileForWrite(const std::string& path, int* winError) {
    const int fd = Files()->Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) Fail(winError);
    else ::fchmod(fd, 0600);  // a file that was there keeps its mode through O_TRUNC
    return fd;
}

int CreateNewFile(const std::string& path, unsigned mode, int* winError) {
    const int fd = Files()->Open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        Fail(winError);
        return -1;
    }
    ::fchmod(fd, mode);
    return fd;
}

bool WriteAll(int fd, const char* data, std::size_t len, int* winError) {
    while (len > 0) {
        const ssize_t n = Files()->Write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(winError);
        }
        // A write that takes nothing would be repeated forever; treated as ENOSPC, it ends the
        // loop with 112, disk full.
        if (n == 0) {
            errno = ENOSPC;
            return Fail(winError);
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool FlushFile(int fd, int* winError) {
    // EINVAL and EROFS say that the descriptor is of a kind that cannot be synced, such as a pipe,
    // and count as success.
    if (Files()->Sync(fd, true) != 0 && errno != EINVAL && errno != EROFS) return Fail(winError);
    return true;
}

void CloseFile(int fd) {
    if (fd >= 0) Files()->Close(fd);
}

bool ReplaceFile(const std::string& from, const std::string& to, int* winError) {
    if (Files()->Rename(from.c_str(), to.c_str()) != 0) return Fail(winError);
    // Make the rename itself durable. The file is in place whatever this says.
    const std::size_t slash = to.rfind('/');
    // The slash is kept so that "/a" gives "/" and not an empty name.
    const std::string folder = slash == std::string::npos ? "." : to.substr(0, slash + 1);
    const int dir = Files()->Open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dir >= 0) {
        Files()->Sync(dir, false);
        Files()->Close(dir);
    }
    return true;
}

bool FileLastWriteTime(const std::string& path, std::int64_t& unixSeconds) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (ok) unixSeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    return ok;
}

bool SetFileLastWriteTime(const std::string& path, std::int64_t unixSeconds) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(unixSeconds);
    times[1].tv_nsec = 0;
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool EnsurePrivateFolder(const std::string& dir) {
    if (dir.empty()) return false;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(nullptr);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return Fail(nullptr);
    // Ownership is checked before the chmod below, so another user's folder is refused and not
    // altered.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        SetLastError(kErrAccessDenied);
        return false;
    }
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Fail(nullptr);
    return true;
}

}  // namespace ky::platform
