#include "sandbox_options.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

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
         "client's configuration folder go, kept for the next run (default: a\n"
         "new folder under $TMPDIR or /tmp, removed at the end); one sandbox\n"
         "per folder, of your own and not writable by others",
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
        {"--session-lifetime", "SECONDS", "how long a session lives on the server clock (86400)",
         [](SandboxCommandLine& c, const std::string& v) {
             int seconds = 0;
             std::string bad = Integer(v, "SECONDS", 1, 100000000, seconds);
             c.options.sessionLifetime = seconds;
             return bad;
         }},
        {"--seed", "N",
         "session IDs, keys and codes from a fixed sequence of N, the same\n"
         "from run to run",
         [](SandboxCommandLine& c, const std::string& v) {
             char* end = nullptr;
             errno = 0;
             const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
             if (v.empty() || v[0] == '-' || *end || errno != 0)
                 return "N must be a whole number from 0 to " +
                        std::to_string(std::numeric_limits<std::uint64_t>::max()) + ", not \"" + v + "\"";
             c.options.seeded = true;
             c.options.seed = n;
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
