/*
 * Wraps the POSIX file layer and injects one fault into calls that concern the watched folder.
 * Path calls are matched by prefix; descriptor calls are matched through m_fds, which the open
 * methods fill and Close empties. Matching calls go through Hit, which counts them per operation
 * and picks out the armed one. The mutex is not recursive, so it is held only for short stretches
 * and never across a real file call.
 */
#include "support/fault_files.h"

#include <cerrno>
#include <string_view>

namespace ky::testing {

const char* FaultFiles::OpName(Op op) {
    // The order must follow the Op enumerators, which index this table; kOpCount is not a valid
    // argument.
    static const char* const kNames[] = {"open", "write", "sync", "rename", "link", "read", "close"};
    return kNames[op];
}

const char* FaultFiles::FaultName(Fault fault) {
    switch (fault) {
        case kFail:
            return "fails";
        case kShortWrite:
            return "writes short";
        case kDiskFull:
            return "finds the disk full";
    }
    return "?";
}

FaultFiles::FaultFiles(std::string folder)
    : FileSystemWrapper(platform::FileSystem::Posix()), m_folder(std::move(folder)) {}

// Leaves m_fds alone, so files opened before arming stay watched.
void FaultFiles::Arm(Op op, int nth, Fault fault) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_counts.fill(0);
    m_op = op;
    m_nth = nth;
    m_fault = fault;
    m_fired = false;
}

// Counts start at 1 when compared, so an nth of 0 never matches, while Count keeps working.
void FaultFiles::Disarm() { Arm(kOpen, 0); }

int FaultFiles::Count(Op op) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counts[op];
}

bool FaultFiles::Fired() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fired;
}

bool FaultFiles::Watched(const char* path) const {
    // Plain text comparison: the folder "/tmp/a/" matches "/tmp/a/x" but not "/tmp/ab/x", and ".."
    // or links are not resolved.
    return path && std::string_view(path).substr(0, m_folder.size()) == m_folder;
}

bool FaultFiles::WatchedFd(int fd) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fds.count(fd) != 0;
}

bool FaultFiles::Hit(Op op) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The increment comes first so that unarmed operations are counted too. After Arm(kWrite, 2),
    // the first write gives 1 and passes, the second gives 2 and hits, and the third passes again.
    const bool hit = ++m_counts[op] == m_nth && m_op == op;
    if (hit) m_fired = true;
    return hit;
}

int FaultFiles::Open(const char* path, int flags, unsigned mode) {
    if (!Watched(path)) return FileSystemWrapper::Open(path, flags, mode);
    // Fails before the real call, so no file is created or truncated.
    if (Hit(kOpen)) {
        errno = EIO;
        return -1;
    }
    const int fd = FileSystemWrapper::Open(path, flags, mode);
    if (fd >= 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fds.insert(fd);
    }
    return fd;
}

int FaultFiles::OpenTemporary(char* templ, int flags) {
    if (!Watched(templ)) return FileSystemWrapper::OpenTemporary(templ, flags);
    if (Hit(kOpen)) {
        errno = EIO;
        return -1;
    }
    const int fd = FileSystemWrapper::OpenTemporary(templ, flags);
    if (fd >= 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fds.insert(fd);
    }
    return fd;
}

ssize_t FaultFiles::Read(int fd, void* buf, std::size_t size) {
    if (WatchedFd(fd) && Hit(kRead)) {
        errno = EIO;
        return -1;
    }
    return FileSystemWrapper::Read(fd, buf, size);
}

ssize_t FaultFiles::Write(int fd, const void* buf, std::size_t size) {
    if (WatchedFd(fd) && Hit(kWrite)) {
        Fault fault;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            fault = m_fault;
        }
        // A 100-byte write really stores 50 bytes and returns that count. A single byte cannot be
        // halved, so it falls through to the full write below.
        if (fault == kShortWrite && size > 1) return FileSystemWrapper::Write(fd, buf, size / 2);
        if (fault != kShortWrite) {
            errno = fault == kDiskFull ? ENOSPC : EIO;
            return -1;
        }
    }
    return FileSystemWrapper::Write(fd, buf, size);
}

int FaultFiles::Sync(int fd, bool dataOnly) {
    if (WatchedFd(fd) && Hit(kSync)) {
        errno = EIO;
        return -1;
    }
    return FileSystemWrapper::Sync(fd, dataOnly);
}

int FaultFiles::Close(int fd) {
    if (!WatchedFd(fd)) return FileSystemWrapper::Close(fd);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Forget the number before the real close, because another thread's Open may receive it
        // right afterwards.
        m_fds.erase(fd);
    }
    const bool fail = Hit(kClose);
    const int r = FileSystemWrapper::Close(fd);
    if (fail) {
        // Set after the real close, which could otherwise overwrite errno.
        errno = EIO;
        return -1;
    }
    return r;
}

int FaultFiles::Rename(const char* from, const char* to) {
    if ((Watched(from) || Watched(to)) && Hit(kRename)) {
        errno = EIO;
        return -1;
    }
    return FileSystemWrapper::Rename(from, to);
}

int FaultFiles::Link(const char* from, const char* to, int flags) {
    // Only the destination decides; a watched source alone is neither counted nor failed.
    if (Watched(to) && Hit(kLink)) {
        errno = EIO;
        return -1;
    }
    return FileSystemWrapper::Link(from, to, flags);
}

}  // namespace ky::testing
