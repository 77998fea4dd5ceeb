// A file layer that makes chosen system calls fail, for the tests of every save and load: the
// n-th open, write, sync, rename, link, read or close below one folder fails (or, for writes,
// writes only part of what it was given, or finds the disk full). Calls on other files pass
// through untouched, so the process's other readers (trace, /proc, the kit's servers) are not
// disturbed. Thread-safe.
#pragma once

#include <array>
#include <mutex>
#include <set>
#include <string>

#include "platform/env.h"
#include "platform/file_system.h"

namespace ky::testing {

class FaultFiles : public platform::FileSystemWrapper {
public:
    enum Op { kOpen, kWrite, kSync, kRename, kLink, kRead, kClose, kOpCount };
    enum Fault {
        kFail,        // -1 with EIO (a close still releases the descriptor, as Linux does)
        kShortWrite,  // a write takes only half of its bytes and says so
        kDiskFull,    // a write fails with ENOSPC
    };
    static const char* OpName(Op op);
    static const char* FaultName(Fault fault);

    // Watches `folder` (with a trailing separator) and what is opened below it.
    explicit FaultFiles(std::string folder);

    // The `nth` (1-based) call of `op` from now on meets `fault`; counts restart.
    void Arm(Op op, int nth, Fault fault = kFail);
    // No fault; counts restart.
    void Disarm();
    int Count(Op op) const;
    bool Fired() const;

    int Open(const char* path, int flags, unsigned mode) override;
    int OpenTemporary(char* templ, int flags) override;
    ssize_t Read(int fd, void* buf, std::size_t size) override;
    ssize_t Write(int fd, const void* buf, std::size_t size) override;
    int Sync(int fd, bool dataOnly) override;
    int Close(int fd) override;
    int Rename(const char* from, const char* to) override;
    int Link(const char* from, const char* to, int flags) override;

private:
    bool Watched(const char* path) const;
    bool WatchedFd(int fd) const;
    // Counts a watched call; true when it is the armed one.
    bool Hit(Op op);

    const std::string m_folder;
    mutable std::mutex m_mutex;
    std::set<int> m_fds;
    std::array<int, kOpCount> m_counts{};
    Op m_op = kOpen;
    int m_nth = 0;  // 0: disarmed
    Fault m_fault = kFail;
    bool m_fired = false;
};

// An Env whose file layer is `files`, every other fact from `target`.
class FaultFilesEnv : public platform::EnvWrapper {
public:
    FaultFilesEnv(platform::Env* target, FaultFiles* files) : EnvWrapper(target), m_files(files) {}
    platform::FileSystem* Files() override { return m_files; }

private:
    FaultFiles* m_files;
};

}  // namespace ky::testing
