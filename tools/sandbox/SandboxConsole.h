// The web console of the sandbox: plain HTML, CSS and JavaScript served by the control server
// at "/console", driving the control API from the browser.
#pragma once

#include <string>

namespace ky::sandbox {

// The console's file at `path` ("/console", "/console/console.js", ...); false for any other.
bool ConsoleAsset(const std::string& path, std::string& body, std::string& contentType);

}  // namespace ky::sandbox
