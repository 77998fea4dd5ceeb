// The system calls every file of the component is read and written with, behind one interface,
// so a test can make any of them fail (in the manner of a fault-injecting Env).
//
// Env::Files() answers the layer in force; FileSystem::Posix() is the real one. Each method
// has the contract of the POSIX call it is named after: -1 (or a short count) with errno set on
// failure. All methods are thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace ky::platform {

class FileSystem {
public:
    virtual ~FileSystem() = default;
    static FileSystem* Posix();

    virtual int Open(const char* path, int flags, unsigned mode) = 0;
    // mkostemp: `templ` ends in "XXXXXX", which is replaced.
    virtual int OpenTemporary(char* templ, int flags) = 0;
    virtual ssize_t Read(int fd, void* buf, std::size_t size) = 0;
    virtual ssize_t Write(int fd, const void* buf, std::size_t size) = 0;
    // fsync, or fdatasync when `dataOnly`.
    virtual int Sync(int fd, bool dataOnly) = 0;
    virtual int Close(int fd) = 0;
    virtual int Rename(const char* from, const char* to) = 0;
    // linkat(AT_FDCWD, from, AT_FDCWD, to, flags): how an unnamed file gets its name.
    virtual int Link(const char* from, const char* to, int flags) = 0;
};

// Forwards every call, so a test overrides only what it breaks.
class FileSystemWrapper : public FileSystem {
public:
    explicit FileSystemWrapper(FileSystem* target) : m_target(target) {}
    int Open(const char* p, int f, unsigned m) override { return m_target->Open(p, f, m); }
    int OpenTemporary(char* t, int f) override { return m_target->OpenTemporary(t, f); }
    ssize_t Read(int fd, void* b, std::size_t n) override { return m_target->Read(fd, b, n); }
    ssize_t Write(int fd, const void* b, std::size_t n) override { return m_target->Write(fd, b, n); }
    int Sync(int fd, bool d) override { return m_target->Sync(fd, d); }
    int Close(int fd) override { return m_target->Close(fd); }
    int Rename(const char* f, const char* t) override { return m_target->Rename(f, t); }
    int Link(const char* f, const char* t, int fl) override { return m_target->Link(f, t, fl); }

private:
    FileSystem* m_target;
};

// The layer of the Env in force (CurrentEnv()->Files()).
FileSystem* Files();

}  // namespace ky::platform
