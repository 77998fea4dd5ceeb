// Files, paths and INI profiles. Paths are UTF-8 on Linux.
#pragma once

#include <cstdint>
#include <string>

namespace ky::platform {

// Reads a whole file. False (and `out` cleared) when it cannot be opened or read;
// `*winError` (optional) receives the Windows error number.
bool ReadWholeFile(const std::string& path, std::string& out, int* winError = nullptr);

// Replaces `path` atomically: writes a temporary file beside it with `mode`, flushes it to disk,
// renames it over the target. On failure the previous file is untouched and the temporary file
// removed. `*winError` (optional) receives the Windows error number.
bool WriteFileAtomic(const std::string& path, const std::string& bytes, unsigned mode = 0644,
                     int* winError = nullptr);

bool FileExists(const std::string& path);
bool DeleteFileAt(const std::string& path);
// Creates every missing folder of `dir` (mode 0755 unless given).
bool CreateDirectories(const std::string& dir, unsigned mode = 0755);

// Folder for temporary files, with a trailing separator ($TMPDIR, else /tmp/).
std::string TempFolder();
// Full path of the host executable, and its folder with a trailing separator.
std::string ExecutablePath();
std::string ExecutableFolder();
// Full path of the shared library (or executable) that holds this code.
std::string ModulePath();

// INI profiles with the Windows profile semantics: section and key names compare
// case-insensitively; a missing file, section or key yields `defaultValue`; the result is cut to
// `bufferSize - 1` characters; the return value is the number of characters copied (0 when
// nothing was read and the default is empty). `*usedDefault` tells "read" from "default".
std::uint32_t GetProfileString(const std::string& file, const std::string& section,
                               const std::string& key, const std::string& defaultValue,
                               std::string& out, std::uint32_t bufferSize,
                               bool* usedDefault = nullptr);
// Integer value as GetPrivateProfileInt: leading decimal digits, else the default.
int GetProfileInt(const std::string& file, const std::string& section, const std::string& key,
                  int defaultValue);
// Writes (creating file and section as needed); an empty key name deletes the section's key.
bool WriteProfileString(const std::string& file, const std::string& section,
                        const std::string& key, const std::string& value);

}  // namespace ky::platform
