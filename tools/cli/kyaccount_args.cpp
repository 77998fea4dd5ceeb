/*
 * Turns argv into a CommandLine without acting on it. Two static tables, one of options and one of
 * steps, drive the matching, the checks and the usage text, so an entry is all the parser needs to
 * know. ParseCommandLine looks for help and version first, then lets each leading option's set
 * store its value in Options, and passes the remaining words to Plan, which splits them into steps
 * and runs their checks. Problems travel as strings, empty meaning none, and the first one found
 * ends the parse as kRefuse.
 */
#include "kyaccount_args.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace kycli {

namespace {

// strtoll over the whole text.
bool ParseInt(const std::string& text, long long& out) {
    // Three conditions make a number: no overflow, at least one digit read, and nothing left after
    // it. errno is cleared first because strtoll sets it on overflow but never resets it. Leading
    // blanks and a plus sign pass, as strtoll skips them: " 7" is accepted, "7 " and "" are not.
    // out is written before the test, so it only counts when true is returned.
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end != text.c_str() && *end == '\0';
}

// Kept as long long so that the bounds compare with parsed values without a signed/unsigned mix.
constexpr long long kDwordMax = 0xFFFFFFFFll;
// Fixed 32-bit limits, the same whether the platform's long has 32 or 64 bits.
constexpr long long kLongMin = INT32_MIN, kLongMax = INT32_MAX;

// ---- Options --------------------------------------------------------------------------------

// One option before the steps. `set` stores the value (null for a flag) and returns the
// problem with it, "" when it is fine.
struct Option {
    const char* name;
    const char* metavar;  // null for a flag
    const char* help;
    // A std::function, not a plain pointer, because the setters from Text and Integer carry
    // captures. It is empty for --version and --help.
    std::function<std::string(Options&, const char* value)> set;
};

// Builds a setter for the given string member. It takes any text, but v must not be null, so use
// it only in entries that have a metavar.
std::function<std::string(Options&, const char*)> Text(std::string Options::*field) {
    return [field](Options& o, const char* v) {
        o.*field = v;
        return std::string();
    };
}

std::function<std::string(Options&, const char*)> Integer(long long Options::*field,
                                                          long long min, long long max) {
    // The captures are copies because the setter lives on in the static table after this call has
    // returned.
    return [field, min, max](Options& o, const char* v) {
        // ParseCommandLine puts the option's name in front, giving for example "--timeout: the
        // value must lie between 1 and 86400, not 0". On a problem the field keeps its previous
        // value.
        std::string bad = CheckNumber(v, "the value", min, max);
        if (bad.empty()) o.*field = Number(v);
        return bad;
    };
}

const std::vector<Option>& OptionTable() {
    static const std::vector<Option> options = {
        {"--config", "DIR",
         "configuration folder (default: the sandbox's DIR/config when\n"
         "$KYACCOUNT_ENDPOINTS is a sandbox's endpoints file, else\n"
         "$XDG_CONFIG_HOME/kyaccount)",
         Text(&Options::config)},
        {"--business-type", "N", "business type (default 1)",
         Integer(&Options::businessType, 0, kDwordMax)},
        {"--client-version", "V", "client version (default 1.0.0)", Text(&Options::clientVersion)},
        {"--package", "NAME", "package name (default com.example.kyaccount-cli)",
         Text(&Options::package)},
        {"--vas-id", "N", "value-added-service id (default 2)",
         Integer(&Options::vasId, 0, kLongMax)},
        {"--sign-key-env", "VAR",
         "environment variable holding the sign key (default\n"
         "KYACCOUNT_SIGN_KEY); without it the key is asked for",
         Text(&Options::signKeyEnv)},
        {"--md5", nullptr, "the password given is already its MD5 digest",
         [](Options& o, const char*) {
             o.md5 = true;
             return std::string();
         }},
        {"--verify-code", "CODE", "verification code for the next login", Text(&Options::verifyCode)},
        {"--session-type", "N", "session type for session-login (default 0)",
         Integer(&Options::sessionType, 0, kDwordMax)},
        {"--origin-business", "N", "business type of the session's origin (default 0)",
         Integer(&Options::originBusiness, 0, kDwordMax)},
        {"--timeout", "SECONDS", "longest wait for the events of one step (default 30)",
         Integer(&Options::timeoutSeconds, 1, 86400)},
        {"--channel-poll", "SECONDS",
         "watch: post an urgent \"watch\" message every SECONDS, so what the\n"
         "service pushes arrives at once (default 0: the channel's own 300 s poll)",
         Integer(&Options::channelPoll, 0, 3600)},
        {"--trace", "LEVEL", "component trace level (5: everything), to standard error",
         Integer(&Options::traceLevel, 0, 5)},
        {"--trace-file", "PATH", "component trace lines appended to PATH (level 5 unless --trace)",
         Text(&Options::traceFile)},
        {"--library", "PATH",
         "the component library (default $KYACCOUNT_LIBRARY, else the one of\n"
         "the build tree or of the installed tree, else the system search path)",
         Text(&Options::library)},
        {"--version", nullptr, "print the version and exit", nullptr},
        {"--help", nullptr, "print this text and exit (anywhere on the line)", nullptr},
    };
    return options;
}

// One entry of the usage text: the name column, then the help, continued lines indented.
void PrintEntry(std::string& out, const std::string& left, const char* help) {
    constexpr std::size_t kColumn = 24;
    std::string line = "  " + left;
    // Pads to column 24: "  --md5" has 7 characters and gets 17 spaces. The test also keeps the
    // unsigned subtraction from wrapping on long entries: "  --channel-poll SECONDS" has 24
    // characters, so a single space follows and its help starts one column late.
    line += line.size() + 1 < kColumn ? std::string(kColumn - line.size(), ' ') : std::string(" ");
    for (const char* p = help; *p; ++p) {
        line += *p;
        // The indent is added here, so help texts in the tables start their continued lines
        // without any.
        if (*p == '\n') line += std::string(kColumn, ' ');
    }
    out += line + "\n";
}

}  // namespace

// Both bounds are inclusive.
std::string CheckNumber(const std::string& text, const char* what, long long min, long long max) {
    long long v = 0;
    // A number too big for long long also ends here, since ParseInt fails on it before the range
    // is looked at.
    if (!ParseInt(text, v)) return std::string(what) + " must be a whole number, not \"" + text + "\"";
    if (v < min || v > max)
        return std::string(what) + " must lie between " + std::to_string(min) + " and " +
               std::to_string(max) + ", not " + text;
    return "";
}

long long Number(const std::string& text) {
    long long v = 0;
    // The result is dropped: callers have already had the text accepted by CheckNumber.
    ParseInt(text, v);
    return v;
}

const std::vector<Step>& Steps() {
    // Built on the first call and never changed afterwards, so the pointers FindStep hands out,
    // which planned steps keep, stay valid for the whole run.
    static const std::vector<Step> steps = {
        {"login", "USER", 1, 1,
         "password login (password: $KYACCOUNT_PASSWORD or a prompt)", nullptr,
         StepId::kLogin},
        {"key-login", "NAME", 1, 1, "login with the key saved for NAME by an earlier login",
         nullptr, StepId::kKeyLogin},
        {"session-login", "USERID", 1, 1,
         "login with an existing session ($KYACCOUNT_SESSION_ID or a prompt)",
         [](const Args& a) { return CheckNumber(a[0], "USERID", 0, LLONG_MAX); },
         StepId::kSessionLogin},
        {"token-login", "TYPE ID", 2, 2,
         "login with an external account's token ($KYACCOUNT_THIRD_TOKEN or a\n"
         "prompt; signature $KYACCOUNT_THIRD_SIG, may be empty)",
         nullptr, StepId::kTokenLogin},
        {"userinfo", "[VASID...]", 0, kMany,
         "print the identity, the profile and the VIP entries (default: the\n"
         "VAS id of --vas-id); needs a login step before it",
         [](const Args& a) {
             // Stops at the first bad word; no words at all is fine. Negative ids are in range and
             // reach this check, because Plan only turns away words starting with two dashes.
             for (const std::string& w : a)
                 if (auto bad = CheckNumber(w, "VASID", kLongMin, kLongMax); !bad.empty())
                     return bad;
             return std::string();
         },
         StepId::kUserInfo},
        {"captcha", "", 0, 0,
         "after a login answered with a verification demand: fetch the picture,\n"
         "print its path, read the code (--verify-code or the terminal) and\n"
         "repeat that login with it",
         nullptr, StepId::kCaptcha, true},
        {"logout", "", 0, 0, "log out and wait for the answer", nullptr, StepId::kLogout},
        {"wait", "SECONDS", 1, 1, "keep pumping (channel messages, kick-outs) for SECONDS",
         [](const Args& a) { return CheckNumber(a[0], "SECONDS", 0, 86400); },
         StepId::kWait},
        {"jumpkey", "[N]", 0, 1,
         "make a jump key with argument N (default 0); the key and the\n"
         "sandbox's jump address go to CONFIG/jumpkey (0600), never to the output",
         [](const Args& a) {
             // The argument is optional, so a[0] may only be read once the list is known not to be
             // empty.
             return a.empty() ? std::string() : CheckNumber(a[0], "N", 0, kDwordMax);
         },
         StepId::kJumpKey},
        {"watch", "[SECONDS]", 0, 1,
         "stay logged in and print every channel event until a kick-out (exit\n"
         "7), a session end (8), the channel's loss (9) or SECONDS (default 600)",
         [](const Args& a) {
             return a.empty() ? std::string() : CheckNumber(a[0], "SECONDS", 1, 86400);
         },
         StepId::kWatch},
        {"post", "TYPE JSON [--urgent]", 2, 3,
         "queue a channel message (sent with the next poll, or at once with\n"
         "--urgent) and print its sequence number",
         [](const Args& a) {
             // a[0] and a[1] exist because minArgs is 2. The JSON word is not examined here.
             if (a[0].empty()) return std::string("TYPE must not be empty");
             if (a.size() > 2 && a[2] != "--urgent")
                 return "the third word may only be --urgent, not \"" + a[2] + "\"";
             return std::string();
         },
         StepId::kPost, false, "--urgent"},
    };
    return steps;
}

// Exact match, null when there is none. Plan uses it both to start a step and to see where
// optional arguments end.
const Step* FindStep(const std::string& name) {
    for (const Step& s : Steps())
        if (name == s.name) return &s;
    return nullptr;
}

// problem is written only on failure and never cleared, so pass it in empty.
std::vector<PlannedStep> Plan(const Args& words, std::string& problem) {
    std::vector<PlannedStep> plan;
    // No increment here: the body moves i past the step's name and past each argument it takes.
    for (std::size_t i = 0; i < words.size();) {
        const std::string& name = words[i];
        const Step* step = FindStep(name);
        if (!step) {
            // One leading dash is enough for this message. In "login bob --md5" the login is full
            // after bob, so --md5 is looked up as a step and lands here.
            problem = name.rfind("-", 0) == 0
                          ? "options go before the first step: \"" + name + "\""
                          : "unknown step \"" + name + "\"";
            return {};
        }
        PlannedStep p{step, {}};
        // "userinfo 3 5 logout" gives userinfo two arguments and then starts logout, while "login
        // logout" logs in a user called logout, because a required argument is taken even if it is
        // a step's name.
        ++i;
        // Required arguments are taken as they come; optional ones stop at a step's name.
        while (i < words.size() && static_cast<int>(p.args.size()) < step->maxArgs &&
               (static_cast<int>(p.args.size()) < step->minArgs || !FindStep(words[i]))) {
            // Applies to required arguments too, so "login --md5" is reported as a misplaced
            // option instead of becoming a user name.
            if (words[i].rfind("--", 0) == 0 && !(step->flag && words[i] == step->flag)) {
                problem = std::string(step->name) + ": options go before the first step: \"" +
                          words[i] + "\"";
                return {};
            }
            p.args.push_back(words[i++]);
        }
        // Reached only when the words ran out, as the loop goes on while required arguments are
        // missing.
        if (static_cast<int>(p.args.size()) < step->minArgs) {
            problem = std::string(step->name) + " needs " + step->synopsis;
            return {};
        }
        // Runs after the count test, which is what lets the checks index their required arguments
        // directly.
        if (step->check) {
            const std::string bad = step->check(p.args);
            if (!bad.empty()) {
                problem = std::string(step->name) + ": " + bad;
                return {};
            }
        }
        plan.push_back(std::move(p));
    }
    if (plan.empty()) problem = "no step given";
    return plan;
}

std::string UsageText() {
    std::string out =
        "usage: kyaccount [options] STEP [ARG...] [STEP [ARG...]...]\n"
        "\n"
        "steps (run in order, in one session; the whole line is checked first):\n";
    for (const Step& s : Steps())
        PrintEntry(out, std::string(s.name) + (*s.synopsis ? " " : "") + s.synopsis, s.help);
    out += "\noptions (before the first step):\n";
    for (const Option& o : OptionTable())
        PrintEntry(out, std::string(o.name) + (o.metavar ? std::string(" ") + o.metavar : ""),
                   o.help);
    // Unlike the lists above, this part is written by hand and must be kept in line with the exit
    // codes and event output by whoever changes them.
    out +=
        "\n"
        "events are printed as they arrive, for example\n"
        "  event OnLoginResult: errorCode=3 errorDesc=\"...\" errorUrl=\"...\" retry=1\n"
        "errorCode 0 is success; retry=1 means the service says the same request may succeed\n"
        "when tried again (a corrected password, a verification code), retry=0 that it will not.\n"
        "\n"
        "exit status: 0 success, 1 usage, 2 library or object not available, 3 call refused or\n"
        "nothing to act on (no session, no saved key), 4 the service answered with an error,\n"
        "5 HTTP or transport failure, 6 no answer in time, 7 kicked out, 8 session ended by the\n"
        "service, 9 message channel lost (7 to 9: watch), 130 after SIGINT, 143 after SIGTERM\n";
    return out;
}

CommandLine ParseCommandLine(int argc, const char* const* argv) {
    CommandLine line;
    // A pass of its own, so help and version win over any error elsewhere on the line, and even
    // when the word stands as an option's value or a step's argument. Whichever comes first
    // decides.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            line.action = CommandLine::kHelp;
            return line;
        }
        if (a == "--version") {
            line.action = CommandLine::kVersion;
            return line;
        }
    }
    // Clears the plan so that a refused line carries no steps; options stored before the problem
    // remain in the returned copy.
    const auto refuse = [&line](std::string problem) {
        line.action = CommandLine::kRefuse;
        line.problem = std::move(problem);
        line.plan.clear();
        return line;
    };
    Options& opt = line.options;
    int i = 1;
    // Ends at the first word without two dashes, leaving i at the first step. The whole word must
    // equal a table name, so "--timeout=5" is unknown. A repeated option overwrites the earlier
    // value.
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const Option* option = nullptr;
        for (const Option& o : OptionTable())
            if (argv[i] == std::string(o.name)) option = &o;
        // The second test keeps an empty set from being called, which would throw.
        if (!option || !option->set) return refuse(std::string("unknown option ") + argv[i]);
        const char* value = nullptr;
        if (option->metavar) {
            if (i + 1 >= argc) return refuse(std::string(option->name) + " needs " + option->metavar);
            // The next word is taken as the value whatever it looks like, and the extra increment
            // keeps the loop from reading it as an option.
            value = argv[++i];
        }
        if (const std::string bad = option->set(opt, value); !bad.empty())
            return refuse(std::string(option->name) + ": " + bad);
    }
    std::string problem;
    // With no words left the range is empty and Plan answers "no step given".
    line.plan = Plan(Args(argv + i, argv + argc), problem);
    if (!problem.empty()) return refuse(problem);
    // A negative level means --trace was not given, as its range starts at 0; an explicit "--trace
    // 0" is therefore kept. Doing this after the option loop makes the order of the two options
    // irrelevant.
    if (!opt.traceFile.empty() && opt.traceLevel < 0) opt.traceLevel = 5;
    return line;
}

}  // namespace kycli
