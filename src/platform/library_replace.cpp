/*
 * Keeps the old file under the backup name, then puts the new bytes in place through
 * WriteFileAtomic; a separate helper tells whether two paths reach one inode.
 */
#include "platform/library_replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/file_system.h"
#include "platform/files.h"

namespace ky::platform {

bool ReplaceLibraryFile(const std::string& target, const std::string& backup,
                        const std::string& bytes, int* winError, const char** step) {
    auto fail = [&](const char* what, int err) {
        if (winError) *winError = err;
        if (step) *step = what;
        return false;
    };
    struct stat st{};
    if (stat(target.c_str(), &st) != 0) return fail("stat", WinErrorFromErrno(errno));
    if (!S_ISREG(st.st_mode)) return fail("stat", kErrAccessDenied);
    const unsigned mode = st.st_mode & 07777;

    // A hard link cannot be made over an existing name, so the old backup goes first; ENOENT just
    // means there was none.
    if (unlink(backup.c_str()) != 0 && errno != ENOENT)
        return fail("remove old backup", WinErrorFromErrno(errno));
    if (Files()->Link(target.c_str(), backup.c_str(), 0) != 0) {
        // With these four errors the old bytes are copied instead; any other error ends the call
        // before target is written.
        if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK && errno != EXDEV)
            return fail("backup", WinErrorFromErrno(errno));
        std::string old;
        int err = 0;
        if (!ReadWholeFile(target, old, &err)) return fail("backup", err);
        if (!WriteFileAtomic(backup, old, mode, &err)) return fail("backup", err);
    }
    int err = 0;
    if (!WriteFileAtomic(target, bytes, mode, &err)) return fail("write", err);
    return true;
}

bool IsSameFile(const std::string& a, const std::string& b) {
    if (a == b) return true;
    struct stat sa{}, sb{};
    // Inode numbers are unique only within one device, so both fields must match.
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace ky::platform
