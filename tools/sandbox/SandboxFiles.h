// The sandbox's own folder and files. The folder must belong to this user with no write access
// for others; files are created new (O_EXCL, O_NOFOLLOW, mode 0600) and renamed into place, so a
// planted link is replaced, never followed; a file is read back only when it is a regular file
// of this user that nobody else may write.
#pragma once

#include <string>

namespace ky::sandbox {

// Makes `path` (mode 0700) or accepts it when it exists as a folder of this user that group and
// others cannot write; a link is refused. `created`: whether it was made here. False with
// `error` saying why the folder was refused.
bool OwnFolder(const std::string& path, bool& created, std::string& error);

// Replaces `path` by a new file holding `text`.
bool WriteOwnFile(const std::string& path, const std::string& text, std::string& error);

enum class ReadOutcome { kRead, kMissing, kRefused };
// kRefused with `error` for a link, a file of another user, one others may write, or one that
// cannot be read.
ReadOutcome ReadOwnFile(const std::string& path, std::string& out, std::string& error);

// Removes a folder the sandbox made and everything in it (links are removed, not followed).
void RemoveTree(const std::string& path);

}  // namespace ky::sandbox
