// The sandbox's update host: the configuration file the component's self-update fetches from
// "/7.9/normal/KyAccount.ini", and the library files it points at, from one folder.
//
//   GET /7.9/normal/KyAccount.ini   the announcement made through the control API, else the
//                                   folder's own KyAccount.ini, else 404
//   GET /files/NAME                 the folder's file NAME (a plain file name), read per request
//
// Control calls (under /control/update): the state, announcing a version (with a file of the
// folder, or a configuration text of the caller's own) and withdrawing it. See README.md.
#pragma once

#include <string>

namespace ky::sandbox {

class Sandbox;

// `folder` (may be empty: nothing to serve until an announcement names its own text) is read
// when a file is asked for, so files may be put there while the sandbox runs.
void RegisterUpdate(Sandbox& sandbox, const std::string& folder);

}  // namespace ky::sandbox
