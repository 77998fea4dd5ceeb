// The command line of kyaccount-sandbox: its options with their checks and help, in one table
// that --help, the manual page and the shell completion are all made from.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Sandbox.h"

namespace ky::sandbox {

struct SandboxCommandLine {
    enum Action { kRun, kHelp, kVersion, kRefuse };
    Action action = kRun;
    SandboxOptions options;
    std::string updateDir;  // files the update host serves
    std::string problem;    // kRefuse: what is wrong, naming the word
};

struct SandboxOption {
    const char* name;
    const char* metavar;  // null for --help and --version
    const char* help;     // may span lines ('\n')
    // Stores the value; the problem with it, "" when it is fine. Null for --help and --version.
    std::function<std::string(SandboxCommandLine&, const std::string& value)> set;
};
// The options, in the order --help lists them.
const std::vector<SandboxOption>& SandboxOptionTable();

SandboxCommandLine ParseSandboxCommandLine(int argc, const char* const* argv);

// The synopsis and the options, as --help starts.
std::string SandboxUsageText();

}  // namespace ky::sandbox
