#include "SandboxFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace ky::sandbox {

namespace {

// Why `st` is not plainly ours ("" when it is).
std::string Foreign(const struct stat& st) {
    if (st.st_uid != geteuid()) return "it belongs to user " + std::to_string(st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "others may write to it";
    return {};
}

}  // namespace

bool OwnFolder(const std::string& path, bool& created, std::string& error) {
    created = mkdir(path.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string why = S_ISLNK(st.st_mode) ? "it is a symbolic link"
                      : !S_ISDIR(st.st_mode) ? "it is not a folder"
                                             : Foreign(st);
    if (!why.empty()) {
        error = "refusing " + path + ": " + why + "; choose a folder of your own (mode 0700)";
        return false;
    }
    return true;
}

bool WriteOwnFile(const std::string& path, const std::string& text, std::string& error) {
    const std::string tmp = path + ".new";
    unlink(tmp.c_str());  // a stale one, or a planted link: removed, never followed
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + tmp + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0 && errno != EINTR) break;
        if (n > 0) done += static_cast<std::size_t>(n);
    }
    if (close(fd) != 0 || done != text.size() || std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

ReadOutcome ReadOwnFile(const std::string& path, std::string& out, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ReadOutcome::kMissing;
        error = "refusing " + path + ": " +
                (errno == ELOOP ? std::string("it is a symbolic link") : std::strerror(errno));
        return ReadOutcome::kRefused;
    }
    struct stat st{};
    std::string why = fstat(fd, &st) != 0     ? std::strerror(errno)
                      : !S_ISREG(st.st_mode) ? "it is not a regular file"
                                             : Foreign(st);
    out.clear();
    char buf[65536];
    while (why.empty()) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) why = std::strerror(errno);
        else out.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    if (!why.empty()) {
        error = "refusing " + path + ": " + why;
        return ReadOutcome::kRefused;
    }
    return ReadOutcome::kRead;
}

void RemoveTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

}  // namespace ky::sandbox
