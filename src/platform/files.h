// Files, paths and INI profiles. Paths are UTF-8 on Linux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ky::platform {

// Reads a whole file. False (and `out` cleared) when it cannot be opened or read, or when it
// holds more than `maxBytes` (error 223, nothing read); `*winError` (optional) receives the
// Windows error number.
bool ReadWholeFile(const std::string& path, std::string& out, int* winError = nullptr,
                   std::size_t maxBytes = SIZE_MAX);

// Replaces `path` atomically: writes a temporary file beside it with exactly `mode` (no umask),
// flushes it to disk, renames it over the target and flushes the folder. The temporary file is
// unnamed while it is written (O_TMPFILE) and gets its name, TemporaryPathFor(path, own pid,
// six random letters or digits), just before the rename; where the file system lacks unnamed
// files it is named from the start. On failure the previous file is untouched and the
// temporary file removed. Readers see the old or the new bytes, never a mix. `*winError`
// (optional) receives the Windows error number.
bool WriteFileAtomic(const std::string& path, const std::string& bytes, unsigned mode = 0644,
                     int* winError = nullptr);
// The name a writer with process id `pid` gives its temporary file beside `path`:
// "<path>.~kytmp-<pid>-<unique>".
std::string TemporaryPathFor(const std::string& path, long pid, const std::string& unique);
// Removes what killed writers left beside `path`: regular files named exactly as
// TemporaryPathFor names them (decimal pid, six letters or digits) whose process no longer runs.
// Nothing else is touched, whatever its name or age: "<path>.backup", "<path>.tmp-1-before" and
// the forms of earlier versions stay. Returns how many were removed.
int RemoveStaleTemporaries(const std::string& path);

// True when `path` names something other than a folder.
bool FileExists(const std::string& path);
// False (last error set) when it cannot be removed.
bool DeleteFileAt(const std::string& path);
// Creates every missing folder of `dir` (mode 0755 unless given). True when it exists afterwards.
bool CreateDirectories(const std::string& dir, unsigned mode = 0755);

// Folder for temporary files, with a trailing separator ($TMPDIR, else /tmp/; the variable is
// ignored in a set-user-ID or set-group-ID process).
std::string TempFolder();
// A folder of the calling user's own below TempFolder(), "kyaccount-<uid>/", created with mode
// 0700 when missing. Empty when it cannot be made, or when what is there is not a folder (a link
// included), belongs to someone else or grants any right to group or others: another local user
// could have created it first.
std::string PrivateTempFolder();
// Full path of the host executable, and its folder with a trailing separator.
std::string ExecutablePath();
std::string ExecutableFolder();
// Full path of the shared library (or executable) that holds this code (dladdr).
std::string ModulePath();

// INI profiles with the Windows profile semantics: section and key names compare
// case-insensitively (ASCII) and without surrounding blanks; the first matching section and key
// win; lines starting with ';' are comments; blanks around a value are dropped, and so is one
// pair of matching quotes ('...' or "...") around it. A missing file, section or key yields
// `defaultValue` without its trailing blanks. The result is cut to `bufferSize - 1` bytes (never
// inside a UTF-8 sequence); the return value is the number of bytes copied (0 for an empty value
// or default; bufferSize 0 copies nothing). `*usedDefault` tells "read" from "default".
std::uint32_t GetProfileString(const std::string& file, const std::string& section,
                               const std::string& key, const std::string& defaultValue,
                               std::string& out, std::uint32_t bufferSize,
                               bool* usedDefault = nullptr);
// GetProfileString with an empty default for several keys of one section, from a single read of
// `file`: values[i] holds the value of keys[i]. False, with every value empty, when the file is
// larger than `maxBytes` (kErrFileTooLarge in `*winError`) or cannot be read; a missing file
// reads as empty.
bool GetProfileStrings(const std::string& file, const std::string& section,
                       const std::vector<std::string>& keys, std::vector<std::string>& values,
                       std::uint32_t bufferSize, std::size_t maxBytes, int* winError = nullptr);
// Integer value as GetPrivateProfileInt: the default when the key is missing or its value empty;
// otherwise the leading decimal number (blanks and a sign allowed), 0 when there is none.
int GetProfileInt(const std::string& file, const std::string& section, const std::string& key,
                  int defaultValue);
// Writes "key=value" (creating file and section as needed, replacing the key's first entry,
// keeping every other line). An empty key name deletes the whole section, as a null key does on
// Windows. Refused (false, error 87) when a name or the value holds a line break, the section
// name ']' or is empty, or the key '=' or a leading ';' (they would change the file's structure).
// The file is replaced atomically and keeps its mode (0644 when new).
bool WriteProfileString(const std::string& file, const std::string& section,
                        const std::string& key, const std::string& value);
// Deletes the key's first entry in the section (true when it is gone afterwards).
bool DeleteProfileKey(const std::string& file, const std::string& section, const std::string& key);

}  // namespace ky::platform
