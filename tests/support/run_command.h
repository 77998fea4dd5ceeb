// The standard output of a shell command, for tests that run helper programs. Header only.
#pragma once

#include <stdio.h>

#include <string>

namespace ky::testing {

// Runs `command` through the shell and returns what it wrote to standard output; `*status`
// (optional) receives pclose's status.
inline std::string RunCommand(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int rc = pclose(pipe);
    if (status) *status = rc;
    return out;
}

}  // namespace ky::testing
