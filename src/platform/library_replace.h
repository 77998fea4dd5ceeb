// Putting a new library file in place of the loaded one, so that the path always holds a whole
// library: the old one until the last step, the new one after it.
#pragma once

#include <string>

namespace ky::platform {

// 1. `backup` is made the old file: a second name (hard link) of `target`, or, where the file
//    system has none, a synced copy put in place by rename. An older backup is replaced.
// 2. `bytes` are written and synced to a temporary file beside `target`, with the mode of
//    `target`, and renamed over it; the folder is synced.
// A crash at any point leaves `target` holding the old or the new bytes; processes that have
// the old file mapped keep their mapping. False, with `target` untouched and the failed step
// in `*step` (optional) and the Windows error in `*winError` (optional), when a step fails.
// REQUIRES: `target` is a regular file; `backup` and `target` are in the same folder.
bool ReplaceLibraryFile(const std::string& target, const std::string& backup,
                        const std::string& bytes, int* winError = nullptr,
                        const char** step = nullptr);

// True when both paths name one existing file (the same inode), or are the same text.
bool IsSameFile(const std::string& a, const std::string& b);

}  // namespace ky::platform
