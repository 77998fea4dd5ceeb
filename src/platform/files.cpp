/*
 * Reads whole files, replaces files atomically, edits INI profiles and finds the folders the
 * process works with. A profile call loads the file into a list of classified lines and looks
 * entries up there; an edit changes the list, and the text rebuilt from it goes to
 * WriteFileAtomic. That function fills and flushes a temporary file in the target's folder, then
 * renames it over the target, so a reader sees either the old or the new content whole. A writer
 * killed before the rename can leave a named temporary behind, and the pid in its name lets
 * RemoveStaleTemporaries tell it from one still in use.
 */
#include "platform/files.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <vector>

#include "platform/errors.h"
#include "platform/file_system.h"

namespace ky::platform {
namespace {

// Sets the thread's last error even when the caller passes no `winError`. Success is reported
// through it too, which clears an older number.
void Report(int* winError, int err) {
    SetLastError(err);
    if (winError) *winError = err;
}

// A write may take only part of the data, so the loop goes on from where it stopped. On failure
// errno is left as the write set it, for the caller to map.
bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = Files()->Write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The result ends in a slash, so a file name can be appended directly: "/a/b.ini" gives "/a/",
// "/b.ini" gives "/", and a bare "b.ini" gives "./".
std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return "./";
    return path.substr(0, slash + 1);
}

// ---- INI profiles ----------------------------------------------------------------------------

bool IEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[i]);
        if (ca != cb && !(ca < 0x80 && cb < 0x80 && std::tolower(ca) == std::tolower(cb)))
            return false;
    }
    return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// One line of a profile, with what the reader needs to know about it.
struct IniLine {
    // Kept as it was read, so SaveIni writes lines that no edit touched back with their own
    // spacing and comments.
    std::string text;  // without the line break
    // kOther covers blank lines, comments and malformed lines. Lookups pass over them, but they
    // stay in the list and survive a save.
    enum Kind { kOther, kSection, kEntry } kind = kOther;
    std::string name;  // section or key name, trimmed
    std::string value; // entry value, trimmed, quotes not yet removed
};

// Decides by the first character that is not blank. "[ Main ] x" becomes a section named "Main",
// the rest after ']' being ignored, and a '[' line without ']' stays kOther. An entry splits at
// its first '=', so "a = b = c" has the name "a" and the value "b = c".
IniLine Classify(std::string text) {
    IniLine line;
    line.text = std::move(text);
    const std::string t = Trim(line.text);
    if (t.empty() || t[0] == ';') return line;
    if (t[0] == '[') {
        const auto close = t.find(']');
        if (close == std::string::npos) return line;
        line.kind = IniLine::kSection;
        line.name = Trim(t.substr(1, close - 1));
        return line;
    }
    const auto eq = t.find('=');
    if (eq == std::string::npos) return line;
    line.kind = IniLine::kEntry;
    line.name = Trim(t.substr(0, eq));
    line.value = Trim(t.substr(eq + 1));
    return line;
}

// A profile in file order, with what SaveIni needs to write it back in the same style. The
// defaults serve a file that does not exist yet.
struct IniFile {
    std::vector<IniLine> lines;
    std::string eol = "\n";
    bool endsWithEol = true;
};

// False when the file cannot be read (a missing file is an empty profile for writers).
bool LoadIni(const std::string& path, IniFile& ini, bool* missing, std::size_t maxBytes = SIZE_MAX,
             int* winError = nullptr) {
    std::string bytes;
    int err = 0;
    *missing = false;
    if (!ReadWholeFile(path, bytes, &err, maxBytes)) {
        if (winError) *winError = err;
        // Here `winError` already holds the not-found number although the result is true, so a
        // caller that counts a missing file as success has to reset it, as GetProfileStrings does.
        if (err == kErrFileNotFound || err == kErrPathNotFound) {
            *missing = true;
            return true;
        }
        return false;
    }
    // A UTF-8 byte order mark would otherwise stick to the first line and hide a section header
    // there from Classify.
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    // A single CRLF anywhere selects CRLF for the whole file, so a save gives a file with mixed
    // breaks uniform ones.
    if (bytes.find("\r\n") != std::string::npos) ini.eol = "\r\n";
    ini.endsWithEol = bytes.empty() || bytes.back() == '\n';
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        auto nl = bytes.find('\n', pos);
        // A last line without a break ends at the end of the data. `pos` then becomes size + 1,
        // which ends the loop, while "a\n" stops at pos 2 without adding an empty line.
        if (nl == std::string::npos) nl = bytes.size();
        std::string text = bytes.substr(pos, nl - pos);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        ini.lines.push_back(Classify(std::move(text)));
        pos = nl + 1;
    }
    return true;
}

// Index of the first header of `section`, or npos.
std::size_t FindSection(const IniFile& ini, const std::string& rawSection) {
    // When a section name occurs twice, the first header wins, and reads and edits alike see only
    // that block.
    const std::string section = Trim(rawSection);
    for (std::size_t i = 0; i < ini.lines.size(); ++i)
        if (ini.lines[i].kind == IniLine::kSection && IEquals(ini.lines[i].name, section)) return i;
    return std::string::npos;
}

// End of the section starting at `header` (the next header, or the end).
std::size_t SectionEnd(const IniFile& ini, std::size_t header) {
    std::size_t i = header + 1;
    while (i < ini.lines.size() && ini.lines[i].kind != IniLine::kSection) ++i;
    return i;
}

// Searches only up to the next header, and the first of several equal keys wins. `header` must be
// a valid index from FindSection, not npos.
std::size_t FindKey(const IniFile& ini, std::size_t header, const std::string& rawKey) {
    const std::string key = Trim(rawKey);
    const std::size_t end = SectionEnd(ini, header);
    for (std::size_t i = header + 1; i < end; ++i)
        if (ini.lines[i].kind == IniLine::kEntry && IEquals(ini.lines[i].name, key)) return i;
    return std::string::npos;
}

std::optional<std::string> ValueIn(const IniFile& ini, const std::string& section,
                                   const std::string& key) {
    const std::size_t header = FindSection(ini, section);
    if (header == std::string::npos) return std::nullopt;
    const std::size_t at = FindKey(ini, header, key);
    if (at == std::string::npos) return std::nullopt;
    // Quotes go only here, on a copy, so the stored line keeps them. `"a b"` reads as `a b`; a
    // lone `"` or a mismatched pair stays as it is.
    std::string v = ini.lines[at].value;
    // One pair of matching quotes around the whole value is dropped.
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
        v = v.substr(1, v.size() - 2);
    return v;
}

// An unreadable file, a missing file, a missing section and a missing key all give the same
// nullopt.
std::optional<std::string> LookUp(const std::string& file, const std::string& section,
                                  const std::string& key) {
    IniFile ini;
    bool missing = false;
    if (!LoadIni(file, ini, &missing) || missing) return std::nullopt;
    return ValueIn(ini, section, key);
}

// Cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::size_t CutLength(const std::string& s, std::size_t limit) {
    if (s.size() <= limit) return s.size();
    // s[n] is the first byte to be cut off. While it is a continuation byte (10xxxxxx), the cut
    // would fall inside a character, so it moves back. For the bytes 61 C3 A9 and limit 2, s[2] is
    // A9, so n drops to 1 and the whole two-byte character goes.
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

bool SaveIni(const std::string& path, const IniFile& ini) {
    std::string out;
    for (std::size_t i = 0; i < ini.lines.size(); ++i) {
        out += ini.lines[i].text;
        // Each line but the last needs a break to part it from the next; the last gets one only if
        // the file had it.
        if (i + 1 < ini.lines.size() || ini.endsWithEol) out += ini.eol;
    }
    struct stat st{};
    // The save puts a new file in place of the old one, so the old permission bits have to be
    // carried over by hand. A new profile gets 0644.
    const unsigned mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    return WriteFileAtomic(path, out, mode);
}

// Loads `file` (a missing one reads as empty), lets `edit` change it and saves it when `edit`
// returns true. False on a load or save failure, or with kErrNotEnoughMemory when memory ran out.
template <class Edit>
bool EditIni(const std::string& file, Edit edit) {
    try {
        IniFile ini;
        bool missing = false;
        if (!LoadIni(file, ini, &missing)) return false;
        // When `edit` returns false there is nothing to save: the file is not rewritten and the
        // call still succeeds.
        return !edit(ini) || SaveIni(file, ini);
    } catch (...) {
        SetLastError(kErrNotEnoughMemory);
        return false;
    }
}

// Names and values that would change the file's structure are refused: a line break starts a
// new entry or section, '=' in a key or ']' in a section name moves the split point.
bool Writable(const std::string& section, const std::string& key, const std::string& value) {
    auto hasBreak = [](const std::string& s) { return s.find_first_of("\r\n") != s.npos; };
    // An empty key passes because WriteProfileString uses it to remove a section. A key starting
    // with ';' is refused since its line would be read back as a comment.
    const std::string k = Trim(key);
    return !Trim(section).empty() && !hasBreak(section) && section.find(']') == section.npos &&
           !hasBreak(key) && key.find('=') == key.npos && (k.empty() || k[0] != ';') &&
           !hasBreak(value);
}

}  // namespace

// Collects the file in chunks until a read returns 0. `out` is emptied first and again on failure,
// so it never holds part of a file. Success also sets `winError` and the thread's last error, to
// 0.
bool ReadWholeFile(const std::string& path, std::string& out, int* winError,
                   std::size_t maxBytes) {
    out.clear();
    const int fd = Files()->Open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        Report(winError, WinErrorFromErrno(errno));
        return false;
    }
    struct stat st{};
    // Opening a folder read-only succeeds, so folders have to be turned away here. If fstat itself
    // fails, `st` is still all zero, S_ISDIR is false and errno supplies the number. That number
    // is worked out before Close, which may change errno.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? kErrAccessDenied : WinErrorFromErrno(errno);
        Files()->Close(fd);
        Report(winError, err);
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        Files()->Close(fd);
        Report(winError, kErrFileTooLarge);
        return false;
    }
    try {
        // The size is only a hint for the allocation. A file that reports 0 but has content, as
        // many under /proc do, is still read to its end.
        if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
        char buf[65536];
        for (;;) {
            const ssize_t n = Files()->Read(fd, buf, sizeof buf);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                const int err = WinErrorFromErrno(errno);
                Files()->Close(fd);
                out.clear();
                Report(winError, err);
                return false;
            }
            if (out.size() + static_cast<std::size_t>(n) > maxBytes) {  // grew while read
                Files()->Close(fd);
                out.clear();
                Report(winError, kErrFileTooLarge);
                return false;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
    } catch (...) {
        // Without this handler an allocation failure in `out` would leave the descriptor open and
        // the exception would reach the caller.
        Files()->Close(fd);
        out.clear();
        Report(winError, kErrNotEnoughMemory);
        return false;
    }
    Files()->Close(fd);
    Report(winError, kErrSuccess);
    return true;
}

namespace {

constexpr char kTemporaryMarker[] = ".~kytmp-";  // no name a person would give a file
// Has to equal both the number of random bytes in LinkUnnamed and the number of X's in
// WriteTemporary's template; WriterPid rejects other lengths, and such leftovers would never be
// removed.
constexpr std::size_t kTemporaryUniqueLength = 6;

// For "/d/a.ini" and pid 42 this gives "/d/a.ini.~kytmp-42-". The temporary lies in the target's
// own folder because a rename cannot cross file systems.
std::string TemporaryPrefix(const std::string& path) {
    return path + kTemporaryMarker + std::to_string(getpid()) + "-";
}

bool IsUniqueChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The pid in "<pid>-XXXXXX" (the part after the marker), or 0 when `rest` is not of that form.
long WriterPid(const std::string& rest) {
    const std::size_t dash = rest.find('-');
    // For "42-Ab3xYz" the dash is at 2 and the size is 2 + 1 + 6 = 9, so the form fits. At most
    // nine digits are taken, which keeps the sum below within a 32-bit long.
    if (dash == std::string::npos || dash == 0 || dash > 9 ||
        rest.size() != dash + 1 + kTemporaryUniqueLength)
        return 0;
    long pid = 0;
    for (std::size_t i = 0; i < dash; ++i) {
        if (rest[i] < '0' || rest[i] > '9') return 0;
        pid = pid * 10 + (rest[i] - '0');
    }
    for (std::size_t i = dash + 1; i < rest.size(); ++i)
        if (!IsUniqueChar(rest[i])) return 0;
    return pid;
}

// Gives the unnamed file `fd` (O_TMPFILE) a fresh temporary name beside `path`.
bool LinkUnnamed(int fd, const std::string& path, std::string& temp) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char random[6];
        if (getentropy(random, sizeof random) != 0) return false;
        temp = TemporaryPrefix(path);
        // The modulus is 62, leaving out the terminating NUL. IsUniqueChar accepts all of these
        // characters, so WriterPid recognises the name.
        for (unsigned char r : random) temp += kChars[r % (sizeof kChars - 1)];
        // The /proc entry is itself a symbolic link. AT_SYMLINK_FOLLOW makes the call link the
        // open file behind it and not the entry.
        if (Files()->Link(procPath.c_str(), temp.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return true;
        // Only a name already taken is worth another try with new random characters; other errors
        // would come back each time.
        if (errno != EEXIST) return false;
    }
    return false;
}

// Stops at the first step that fails and leaves its errno for the caller. fchmod sets the exact
// mode whatever the umask is, and the full sync covers that mode as well as the data.
bool FillAndFlush(int fd, const std::string& bytes, unsigned mode) {
    return fchmod(fd, mode & 07777) == 0 && WriteAll(fd, bytes.data(), bytes.size()) &&
           Files()->Sync(fd, false) == 0;
}

// Writes `bytes` to a new file beside `path` that holds them whole and flushed, and names it
// `temp`. Unnamed until then where the file system allows it (O_TMPFILE), so a kill during the
// write leaves nothing behind; otherwise named from the start. On failure nothing is left.
bool WriteTemporary(const std::string& path, const std::string& bytes, unsigned mode,
                    std::string& temp, int& err) {
    // A file system without O_TMPFILE support fails this open, and the function goes on to the
    // named file below.
    int fd = Files()->Open(FolderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const bool filled = FillAndFlush(fd, bytes, mode);
        if (filled && LinkUnnamed(fd, path, temp)) {
            if (Files()->Close(fd) == 0) return true;
            err = WinErrorFromErrno(errno);
            unlink(temp.c_str());
            return false;
        }
        // Saved before Close, which may overwrite errno.
        const int e = errno;
        Files()->Close(fd);
        if (!filled) {  // the disk's failure: a named file would fare no better
            err = WinErrorFromErrno(e);
            return false;
        }
        // The unnamed file cannot be named here (no /proc): a named one instead.
    }
    temp = TemporaryPrefix(path) + "XXXXXX";
    // Replaces the X's in `temp` in place, so from here on `temp` holds the real name that the
    // unlink below needs.
    fd = Files()->OpenTemporary(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        err = WinErrorFromErrno(errno);
        return false;
    }
    const bool filled = FillAndFlush(fd, bytes, mode);
    err = filled ? kErrSuccess : WinErrorFromErrno(errno);
    // A failed close can report a late write error, so it counts, but not over an earlier failure,
    // whose number is the one to keep.
    if (Files()->Close(fd) != 0 && filled) err = WinErrorFromErrno(errno);
    if (err == kErrSuccess) return true;
    unlink(temp.c_str());
    return false;
}

}  // namespace

bool WriteFileAtomic(const std::string& path, const std::string& bytes, unsigned mode,
                     int* winError) {
    // An empty path or one that ends in a slash names no file that the rename could replace.
    if (path.empty() || path.back() == '/') {
        Report(winError, kErrInvalidParameter);
        return false;
    }
    std::string temp;
    int err = kErrSuccess;
    if (!WriteTemporary(path, bytes, mode, temp, err)) {
        Report(winError, err);
        return false;
    }
    // By now the content is flushed. Renaming first could, after a crash, leave the new name on a
    // file whose data never reached the disk.
    if (Files()->Rename(temp.c_str(), path.c_str()) != 0) {
        err = WinErrorFromErrno(errno);
        unlink(temp.c_str());
        Report(winError, err);
        return false;
    }
    // Make the rename itself durable. The file is in place whatever this says.
    const int dir = Files()->Open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dir >= 0) {
        Files()->Sync(dir, false);
        Files()->Close(dir);
    }
    Report(winError, kErrSuccess);
    return true;
}

// Yields the names WriteTemporary uses, but for any pid. WriterPid accepts the result only if
// `unique` is six ASCII letters or digits.
std::string TemporaryPathFor(const std::string& path, long pid, const std::string& unique) {
    return path + kTemporaryMarker + std::to_string(pid) + "-" + unique;
}

int RemoveStaleTemporaries(const std::string& path) {
    const std::string folder = FolderOf(path);
    const std::string name = path.substr(folder.size());
    if (name.empty()) return 0;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return 0;
    const std::string ours = name + kTemporaryMarker;
    int removed = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string entryName = entry->d_name;
        // The whole file name and marker must match, so temporaries of other targets in the folder
        // are passed over.
        if (entryName.compare(0, ours.size(), ours) != 0) continue;
        const long pid = WriterPid(entryName.substr(ours.size()));
        // kill gives 0 and negative numbers a meaning as process groups, so they must not reach
        // it. The upper bound keeps the cast to pid_t exact.
        if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) continue;
        // Only a writer that is gone: a live one (of any user) is still about to rename it.
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        struct stat st{};
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        // Counts only what this call removed; a file that another process deleted first is no
        // error.
        if (unlinkat(dirfd(dir), entry->d_name, 0) == 0) ++removed;
    }
    closedir(dir);
    return removed;
}

// Follows symbolic links, so a dangling one counts as missing. Anything that is not a folder
// counts as a file, devices included.
bool FileExists(const std::string& path) {
    struct stat st{};
    return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A file that is not there is a failure as well, with last error 2, so a caller that only wants it
// gone has to check for that.
bool DeleteFileAt(const std::string& path) {
    if (unlink(path.c_str()) == 0) return true;
    SetLastError(WinErrorFromErrno(errno));
    return false;
}

bool CreateDirectories(const std::string& dir, unsigned mode) {
    if (dir.empty()) {
        SetLastError(kErrInvalidParameter);
        return false;
    }
    // Usually every folder is there already (each start asks for the same ones): one look.
    struct stat st{};
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        SetLastError(kErrPathNotFound);
        return false;
    }
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips a leading slash. "/a/b" makes "/a" first, then finds no
        // further slash, and substr with npos takes the whole path for the last folder.
        pos = dir.find('/', pos + 1);
        const std::string part = dir.substr(0, pos);
        if (part.empty()) continue;
        // EEXIST is normal for the upper folders and also covers another process creating one at
        // the same moment. It does not prove that a folder is there, hence the stat after the
        // loop.
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
            SetLastError(WinErrorFromErrno(errno));
            return false;
        }
    }
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(kErrPathNotFound);
        return false;
    }
    return true;
}

std::string TempFolder() {
    // secure_getenv returns null in a process with raised privileges, such as a set-user-ID one,
    // so TMPDIR has no say there. A relative value is ignored too, as it would depend on the
    // current directory.
    const char* env = secure_getenv("TMPDIR");
    std::string dir = (env && env[0] == '/') ? env : "/tmp/";
    if (dir.back() != '/') dir += '/';
    return dir;
}

std::string PrivateTempFolder() {
    const uid_t uid = geteuid();
    const std::string dir = TempFolder() + "kyaccount-" + std::to_string(uid) + "/";
    if (mkdir(dir.c_str(), 0700) == 0) {
        // The umask may have taken owner rights away; never more than 0700.
        if (chmod(dir.c_str(), 0700) != 0) return {};
    } else if (errno != EEXIST) {
        return {};
    }
    // An existing folder is checked and not repaired: with mode 0750, 0750 & 0077 leaves 0050 and
    // the result is empty. Callers have to treat an empty result as no folder.
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
        (st.st_mode & 0077) != 0)
        return {};
    return dir;
}

std::string ExecutablePath() {
    char buf[PATH_MAX];
    // readlink adds no terminating NUL, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string ExecutableFolder() {
    const std::string exe = ExecutablePath();
    return exe.empty() ? std::string() : FolderOf(exe);
}

std::string ModulePath() {
    Dl_info info{};
    // Looks up the address of this very function, which gives the shared library holding this code
    // and not the program that loaded it. realpath then makes the name absolute and resolves
    // links.
    if (dladdr(reinterpret_cast<void*>(&ModulePath), &info) != 0 && info.dli_fname &&
        info.dli_fname[0]) {
        char buf[PATH_MAX];
        if (realpath(info.dli_fname, buf)) return buf;
    }
    return ExecutablePath();  // linked into the executable itself
}

std::uint32_t GetProfileString(const std::string& file, const std::string& section,
                               const std::string& key, const std::string& defaultValue,
                               std::string& out, std::uint32_t bufferSize, bool* usedDefault) {
    out.clear();
    std::optional<std::string> found;
    try {
        found = LookUp(file, section, key);
    } catch (...) {
    }
    // Tells a missing entry from an empty one: "k=" is found with an empty value and does not use
    // the default. An exception during the lookup counts as not found.
    if (usedDefault) *usedDefault = !found;
    std::string value;
    if (found) {
        value = std::move(*found);
    } else {
        // Trailing blanks of the default are dropped, as Windows does.
        value = defaultValue;
        while (!value.empty() && IsBlank(value.back())) value.pop_back();
    }
    // `bufferSize` counts room for a terminating NUL, so 5 allows four bytes of text. Zero has to
    // leave here, because 0 - 1 would wrap to a huge limit.
    if (bufferSize == 0) return 0;
    const std::size_t n = CutLength(value, bufferSize - 1);
    out.assign(value, 0, n);
    return static_cast<std::uint32_t>(n);
}

// Reads the file once for all keys, so the values belong to one state of it. values[i] answers
// keys[i] and stays empty when the entry is absent; a missing file therefore gives true with all
// values empty.
bool GetProfileStrings(const std::string& file, const std::string& section,
                       const std::vector<std::string>& keys, std::vector<std::string>& values,
                       std::uint32_t bufferSize, std::size_t maxBytes, int* winError) {
    values.assign(keys.size(), std::string());
    try {
        IniFile ini;
        bool missing = false;
        if (!LoadIni(file, ini, &missing, maxBytes, winError)) return false;
        for (std::size_t i = 0; i < keys.size() && bufferSize > 0; ++i) {
            const std::optional<std::string> v = ValueIn(ini, section, keys[i]);
            if (v) values[i].assign(*v, 0, CutLength(*v, bufferSize - 1));
        }
    } catch (...) {
        values.assign(keys.size(), std::string());
        if (winError) *winError = kErrNotEnoughMemory;
        return false;
    }
    if (winError) *winError = kErrSuccess;
    return true;
}

int GetProfileInt(const std::string& file, const std::string& section, const std::string& key,
                  int defaultValue) {
    std::string v;
    // An entry that is missing or empty gives the default, but one without leading digits, such as
    // "abc", gives 0.
    if (GetProfileString(file, section, key, "", v, 1024) == 0) return defaultValue;
    std::size_t i = 0;
    while (i < v.size() && IsBlank(v[i])) ++i;
    bool negative = false;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
    std::uint32_t n = 0;  // a 32-bit accumulator: overlong numbers wrap
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') n = n * 10u + static_cast<std::uint32_t>(v[i++] - '0');
    // "-12x" stops at the x with n = 12 and gives -12. Negating as unsigned is defined for every
    // n, and 4294967295 comes out as -1.
    return static_cast<int>(negative ? 0u - n : n);
}

// Sets one entry, adding the section or the key where needed. An empty key removes the section
// instead.
bool WriteProfileString(const std::string& file, const std::string& section,
                        const std::string& key, const std::string& value) {
    if (!Writable(section, key, value)) {
        SetLastError(kErrInvalidParameter);
        return false;
    }
    return EditIni(file, [&](IniFile& ini) {
        std::size_t header = FindSection(ini, section);
        if (Trim(key).empty()) {
            if (header == std::string::npos) return false;
            // Erases from the header up to the next one, comments and blank lines included.
            // Without such a section, the false above means no change, and the call succeeds.
            ini.lines.erase(ini.lines.begin() + static_cast<long>(header),
                            ini.lines.begin() + static_cast<long>(SectionEnd(ini, header)));
            return true;
        }
        const std::string text = Trim(key) + "=" + value;
        if (header == std::string::npos) {
            ini.endsWithEol = true;
            ini.lines.push_back(Classify("[" + Trim(section) + "]"));
            ini.lines.push_back(Classify(text));
            return true;
        }
        const std::size_t at = FindKey(ini, header, key);
        if (at != std::string::npos) {
            // Takes the place of the old line, so the entry keeps its position but loses its
            // former spacing and quotes.
            ini.lines[at] = Classify(text);
        } else {
            // After the section's last entry, so blank lines and comments before the next
            // section stay where they are.
            std::size_t insert = header + 1;
            // With the header at 0, "a=1" at 1, a blank line at 2 and the next header at 3,
            // `insert` ends at 2. A section without entries takes the new one right below its
            // header.
            for (std::size_t i = header + 1; i < SectionEnd(ini, header); ++i)
                if (ini.lines[i].kind == IniLine::kEntry) insert = i + 1;
            ini.lines.insert(ini.lines.begin() + static_cast<long>(insert), Classify(text));
        }
        return true;
    });
}

bool DeleteProfileKey(const std::string& file, const std::string& section,
                      const std::string& key) {
    // An empty key is refused here, so this call cannot remove a whole section as
    // WriteProfileString would.
    if (Trim(key).empty() || !Writable(section, key, "")) {
        SetLastError(kErrInvalidParameter);
        return false;
    }
    return EditIni(file, [&](IniFile& ini) {
        const std::size_t header = FindSection(ini, section);
        if (header == std::string::npos) return false;
        const std::size_t at = FindKey(ini, header, key);
        // A key or section that is already absent counts as deleted: the call returns true and
        // leaves the file alone.
        if (at == std::string::npos) return false;
        ini.lines.erase(ini.lines.begin() + static_cast<long>(at));
        return true;
    });
}

}  // namespace ky::platform
