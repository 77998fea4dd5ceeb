#include "sandbox_options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace ky::sandbox {

namespace {

// The problem with `text` as a whole number in [min, max], "" when it is one.
std::string Integer(const std::string& text, const char* what, long min, long max, int& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || errno != 0)
        return std::string(what) + " must be a whole number, not \"" + text + "\"";
    if (v < min || v > max)
        return std::string(what) + " must lie between " + std::to_string(min) + " and " +
               std::to_string(max) + ", not " + text;
    out = static_cast<int>(v);
    return "";
}

}  // namespace

const std::vector<SandboxOption>& SandboxOptionTable() {
    static const std::vector<SandboxOption> options = {
        {"--dir", "DIR",
         "where the endpoints file, the CA bundle, the data folder and the\n"
         "client's configuration folder go (default: a new folder under\n"
         "$TMPDIR or /tmp); one sandbox per folder",
         [](SandboxCommandLine& c, const std::string& v) {
             c.options.dir = v;
             return std::string();
         }},
        {"--port", "BASE",
         "first of the fixed loopback ports (default 28700): control and\n"
         "console BASE, login servers BASE+1..3, portal +4, statistics +5,\n"
         "channel +6..8, pictures +9, update +10, avatars +11, daytime +12;\n"
         "0 takes free ephemeral ports (tests)",
         [](SandboxCommandLine& c, const std::string& v) {
             // The last host sits 12 ports above the base.
             return Integer(v, "BASE", 0, 65535 - 12, c.options.basePort);
         }},
        {"--accounts", "FILE", "accounts as JSON (default: the demo accounts, see README.md)",
         [](SandboxCommandLine& c, const std::string& v) {
             c.options.accountsFile = v;
             return std::string();
         }},
        {"--verify-after", "N",
         "wrong passwords in a row before a verification code is demanded (3)",
         [](SandboxCommandLine& c, const std::string& v) {
             return Integer(v, "N", 0, 1000000, c.options.verifyAfter);
         }},
        {"--update-dir", "DIR", "files the update host serves (KyAccount.ini, libraries)",
         [](SandboxCommandLine& c, const std::string& v) {
             c.updateDir = v;
             return std::string();
         }},
        {"--help", nullptr, "print this text with the control API and exit", nullptr},
        {"--version", nullptr, "print the version and exit", nullptr},
    };
    return options;
}

SandboxCommandLine ParseSandboxCommandLine(int argc, const char* const* argv) {
    SandboxCommandLine line;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--version") {
            line.action = SandboxCommandLine::kVersion;
            return line;
        }
        if (a == "-h" || a == "--help") {
            line.action = SandboxCommandLine::kHelp;
            continue;
        }
        const SandboxOption* option = nullptr;
        for (const SandboxOption& o : SandboxOptionTable())
            if (a == o.name && o.set) option = &o;
        std::string problem;
        if (!option)
            problem = "unknown option \"" + a + "\"";
        else if (i + 1 >= argc)
            problem = a + " needs " + option->metavar;
        else if (std::string bad = option->set(line, argv[++i]); !bad.empty())
            problem = a + ": " + bad;
        if (!problem.empty()) {
            line.action = SandboxCommandLine::kRefuse;
            line.problem = problem;
            return line;
        }
    }
    return line;
}

std::string SandboxUsageText() {
    // The synopsis names every option with a value, wrapped under the first.
    const std::string head = "usage: kyaccount-sandbox";
    std::string out = head, row = head;
    for (const SandboxOption& o : SandboxOptionTable()) {
        if (!o.set) continue;
        const std::string word = std::string(" [") + o.name + " " + o.metavar + "]";
        if (row.size() + word.size() > 90) {
            out += "\n" + std::string(head.size(), ' ');
            row = std::string(head.size(), ' ');
        }
        out += word;
        row += word;
    }
    out += "\n       kyaccount-sandbox --help | --version\n";
    for (const SandboxOption& o : SandboxOptionTable()) {
        if (!o.set) continue;  // --help and --version: the synopsis names them
        std::string left = std::string("  ") + o.name + " " + o.metavar;
        left.resize(std::max<std::size_t>(left.size() + 1, 21), ' ');
        out += left;
        for (const char* p = o.help; *p; ++p) {
            out += *p;
            if (*p == '\n') out += std::string(21, ' ');
        }
        out += "\n";
    }
    return out;
}

}  // namespace ky::sandbox
