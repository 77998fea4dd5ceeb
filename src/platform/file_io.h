// File handles and file times for streaming downloads, with Windows error numbers. Paths are
// UTF-8. Every failing call returns false (or -1) with the number in `*winError` and the
// thread's last error (GetLastError) set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ky::platform {

// Creates or truncates `path` for writing, private to the user (0600; a symbolic link at `path`
// is not followed). Returns the descriptor or -1.
int CreateFileForWrite(const std::string& path, int* winError);
// Creates `path` only when nothing exists there (O_EXCL), with `mode`. -1 otherwise.
int CreateNewFile(const std::string& path, unsigned mode, int* winError);
// Writes all of `data`; false on a short or failed write.
bool WriteAll(int fd, const char* data, std::size_t len, int* winError);
// Flushes the file's data to disk.
bool FlushFile(int fd, int* winError);
void CloseFile(int fd);
// Renames `from` over `to` in one step: `to` holds its old or its new content, never nothing.
// The folder is synced afterwards, so the rename outlasts a crash.
bool ReplaceFile(const std::string& from, const std::string& to, int* winError);
// Last-write time (seconds since 1970, UTC) of a file that can be opened for reading.
bool FileLastWriteTime(const std::string& path, std::int64_t& unixSeconds);
// Sets the last-write time of an existing file (the access time stays).
bool SetFileLastWriteTime(const std::string& path, std::int64_t unixSeconds);
// Creates `dir` as a folder only the user can enter (0700), or checks that the existing one is
// such a folder of the user's own and no symbolic link. True when it is fit for private files.
bool EnsurePrivateFolder(const std::string& dir);

}  // namespace ky::platform
