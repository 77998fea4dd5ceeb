#include "kyaccount_args.h"

#include <cerrno>
#include <cmath>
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

// Every line of the component is written at level 4: a level from 1 to 3 would show nothing.
std::string CheckTraceLevel(Options& o, const char* v) {
    std::string bad = CheckNumber(v, "the level", 0, 5);
    if (!bad.empty()) return bad;
    const long long level = Number(v);
    if (level >= 1 && level <= 3)
        return "level " + std::to_string(level) +
               " would show nothing: the component writes every line at level 4 (use 4 or 5; "
               "0 turns tracing off)";
    o.traceLevel = level;
    return "";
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

// A strict reader that only says whether the text is JSON, and if not, what is wrong where.
class JsonChecker {
public:
    explicit JsonChecker(const std::string& text) : m_text(text) {}

    std::string Problem() {
        Space();
        if (!Value(0)) return m_problem;
        Space();
        if (m_at != m_text.size()) Fail("text after the JSON value");
        return m_problem;
    }

private:
    static constexpr int kMaxDepth = 256;

    bool Fail(const std::string& what) {
        if (m_problem.empty()) m_problem = what + " at byte " + std::to_string(m_at + 1);
        return false;
    }
    bool End() const { return m_at >= m_text.size(); }
    char Peek() const { return End() ? '\0' : m_text[m_at]; }
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
    void Space() {
        while (!End() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r'))
            ++m_at;
    }
    bool Literal(const char* word) {
        const std::size_t n = std::strlen(word);
        if (m_text.compare(m_at, n, word) != 0) return Fail("not a JSON value");
        m_at += n;
        return true;
    }
    bool Digits() {
        if (!IsDigit(Peek())) return Fail("a digit expected");
        while (IsDigit(Peek())) ++m_at;
        return true;
    }
    bool NumberValue() {
        const std::size_t start = m_at;
        if (!NumberGrammar()) return false;
        // The channel's reader refuses a number past the range of a double.
        const std::string number = m_text.substr(start, m_at - start);
        if (std::isinf(std::strtod(number.c_str(), nullptr))) return Fail("number out of range");
        return true;
    }
    bool NumberGrammar() {
        if (Peek() == '-') ++m_at;
        if (Peek() == '0')
            ++m_at;
        else if (!Digits())
            return false;
        if (Peek() == '.') {
            ++m_at;
            if (!Digits()) return false;
        }
        if (Peek() == 'e' || Peek() == 'E') {
            ++m_at;
            if (Peek() == '+' || Peek() == '-') ++m_at;
            if (!Digits()) return false;
        }
        return true;
    }
    // The four hex digits after "\u"; -1 when they are not.
    long Hex4() {
        if (m_text.size() - m_at < 4) return -1;
        long v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_at + static_cast<std::size_t>(i)];
            int d = -1;
            if (IsDigit(c)) d = c - '0';
            if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        m_at += 4;
        return v;
    }
    bool StringValue() {
        ++m_at;  // the opening quote
        while (true) {
            if (End()) return Fail("unterminated string");
            const unsigned char c = static_cast<unsigned char>(m_text[m_at]);
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (c < 0x20) return Fail("control character in a string");
            ++m_at;
            if (c != '\\') continue;
            const char e = Peek();
            ++m_at;
            if (e != '\0' && std::strchr("\"\\/bfnrt", e)) continue;
            if (e != 'u') return Fail("bad escape in a string");
            const long unit = Hex4();
            if (unit < 0) return Fail("bad \\u escape");
            // The channel's reader refuses a lone surrogate, so the check does too.
            if (unit >= 0xDC00 && unit <= 0xDFFF) return Fail("unpaired surrogate escape");
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (m_text.compare(m_at, 2, "\\u") != 0) return Fail("unpaired surrogate escape");
                m_at += 2;
                const long low = Hex4();
                if (low < 0xDC00 || low > 0xDFFF) return Fail("unpaired surrogate escape");
            }
        }
    }
    bool Value(int depth) {
        if (depth >= kMaxDepth)
            return Fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
        const char c = Peek();
        if (c == '{' || c == '[') return Container(depth, c == '{' ? '}' : ']');
        if (c == '"') return StringValue();
        if (c == 't') return Literal("true");
        if (c == 'f') return Literal("false");
        if (c == 'n') return Literal("null");
        if (c == '-' || IsDigit(c)) return NumberValue();
        return Fail(End() ? "no JSON value" : "not a JSON value");
    }
    bool Container(int depth, char close) {
        ++m_at;
        Space();
        if (Peek() == close) {
            ++m_at;
            return true;
        }
        while (true) {
            if (close == '}') {
                if (Peek() != '"') return Fail("a member name expected");
                if (!StringValue()) return false;
                Space();
                if (Peek() != ':') return Fail("':' expected");
                ++m_at;
                Space();
            }
            if (!Value(depth + 1)) return false;
            Space();
            if (Peek() == ',') {
                ++m_at;
                Space();
                continue;
            }
            if (Peek() == close) {
                ++m_at;
                return true;
            }
            return Fail(std::string("',' or '") + close + "' expected");
        }
    }

    const std::string& m_text;
    std::size_t m_at = 0;
    std::string m_problem;
};

const std::vector<Option>& BuildOptionTable() {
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
        {"--verify-code", "CODE",
         "the code the captcha step logs in with (else it is read from\n"
         "standard input)",
         Text(&Options::verifyCode)},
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
        {"--trace", "LEVEL",
         "component trace level, to standard error: 4 or 5 shows every\n"
         "line, 0 none (overrides $KYACCOUNT_TRACE)",
         CheckTraceLevel},
        {"--trace-file", "PATH", "component trace lines appended to PATH (level 5 unless --trace)",
         Text(&Options::traceFile)},
        {"--json", nullptr,
         "print one JSON object per line for every step, event, result and\n"
         "failure, and the exit status with its reason",
         [](Options& o, const char*) {
             o.json = true;
             return std::string();
         }},
        {"--library", "PATH",
         "the component library (default $KYACCOUNT_LIBRARY, else the one of\n"
         "the build tree or of the installed tree, else the system search path)",
         Text(&Options::library)},
        {"--version", nullptr, "print the version and exit", nullptr},
        {"--help", nullptr, "print this text and exit (anywhere on the line)", nullptr},
    };
    return options;
}

}  // namespace

const std::vector<Option>& OptionTable() { return BuildOptionTable(); }

std::string NonEmpty(const std::string& text, const char* what) {
    return text.empty() ? std::string(what) + " must not be empty" : std::string();
}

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

std::string CheckJson(const std::string& text) { return JsonChecker(text).Problem(); }

const std::vector<ExitStatus>& ExitStatuses() {
    static const std::vector<ExitStatus> statuses = {
        {0, "success"},
        {1, "usage: the command line, a prompt or a local file (nothing was sent)"},
        {2, "library or object not available"},
        {3, "call refused or nothing to act on (no session, no saved key)"},
        {4, "the service answered with an error"},
        {5, "HTTP or transport failure"},
        {6, "no answer in time"},
        {7, "kicked out (watch)"},
        {8, "session ended by the service (watch)"},
        {9, "message channel lost (watch)"},
        {129, "after SIGHUP"},
        {130, "after SIGINT (Ctrl-C)"},
        {131, "after SIGQUIT"},
        {143, "after SIGTERM"},
    };
    return statuses;
}

std::string ExitReason(int code) {
    for (const ExitStatus& s : ExitStatuses())
        if (s.code == code) return s.meaning;
    return "";
}

const std::vector<EnvironmentVariable>& EnvironmentVariables() {
    static const std::vector<EnvironmentVariable> variables = {
        {"KYACCOUNT_PASSWORD", "the password of the login steps (else a prompt)"},
        {"KYACCOUNT_SIGN_KEY", "the sign key (else a prompt; --sign-key-env names another)"},
        {"KYACCOUNT_SESSION_ID", "the session of session-login (else a prompt)"},
        {"KYACCOUNT_THIRD_TOKEN", "the token of token-login (else a prompt)"},
        {"KYACCOUNT_THIRD_SIG", "the signature of token-login (may be empty)"},
        {"KYACCOUNT_ENDPOINTS", "the endpoints file (servers, CA bundle) the component reads"},
        {"KYACCOUNT_LIBRARY", "the component library, unless --library names one"},
        {"KYACCOUNT_TRACE",
         "LEVEL[:FILE]: the component's trace (4 or 5 shows every line),\n"
         "unless --trace or --trace-file is given"},
        {"KYACCOUNT_JUMP_URL", "the jump page of the jumpkey step (else the sandbox's)"},
        {"XDG_CONFIG_HOME", "the default configuration folder is its kyaccount folder"},
    };
    return variables;
}

const std::vector<Step>& Steps() {
    static const std::vector<Step> steps = {
        {"login", "USER", 1, 1,
         "password login (password: $KYACCOUNT_PASSWORD or a prompt)",
         [](const Args& a) { return NonEmpty(a[0], "USER"); }, StepId::kLogin},
        {"key-login", "NAME", 1, 1, "login with the key saved for NAME by an earlier login",
         [](const Args& a) { return NonEmpty(a[0], "NAME"); }, StepId::kKeyLogin},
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
         "--urgent) and print its sequence number; a logout posts what is\n"
         "queued first, a message still queued when the session ends\n"
         "otherwise is never sent, and the client says so",
         [](const Args& a) {
             if (a[0].empty()) return std::string("TYPE must not be empty");
             if (const std::string bad = CheckJson(a[1]); !bad.empty())
                 return "JSON is not valid JSON: " + bad;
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

namespace {

bool LooksLikeOption(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

const Option* FindOption(const std::string& name) {
    for (const Option& o : OptionTable())
        if (name == o.name) return &o;
    return nullptr;
}

std::string UnknownOption(const std::string& word) {
    std::string problem = "unknown option " + word;
    if (word == "-v" || word == "-V") problem += " (the version is --version)";
    return problem;
}

// An option word among the steps: a known one stands in the wrong place.
std::string MisplacedOption(const std::string& word) {
    if (!FindOption(word)) return UnknownOption(word);
    return "options go before the first step: \"" + word + "\"";
}

}  // namespace

std::vector<PlannedStep> Plan(const Args& words, std::string& problem) {
    std::vector<PlannedStep> plan;
    for (std::size_t i = 0; i < words.size();) {
        const std::string& name = words[i];
        const Step* step = FindStep(name);
        if (!step) {
            problem = LooksLikeOption(name) ? MisplacedOption(name) : "unknown step \"" + name + "\"";
            return {};
        }
        PlannedStep p{step, {}};
        ++i;
        // Required arguments are taken as they come; optional ones stop at a step's name.
        while (i < words.size() && static_cast<int>(p.args.size()) < step->maxArgs &&
               (static_cast<int>(p.args.size()) < step->minArgs || !FindStep(words[i]))) {
            if (words[i].rfind("--", 0) == 0 && !(step->flag && words[i] == step->flag)) {
                problem = std::string(step->name) + ": " + MisplacedOption(words[i]);
                return {};
            }
            p.args.push_back(words[i++]);
        }
        if (static_cast<int>(p.args.size()) < step->minArgs) {
            problem = std::string(step->name) + " needs " + step->synopsis;
            return {};
        }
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

const char kOutputText[] =
    "results and events go to standard output, failures and hints to standard error.\n"
    "Events are printed as they arrive, for example\n"
    "  event OnLoginResult: errorCode=3 errorDesc=\"...\" errorUrl=\"...\" retry=1\n"
    "errorCode 0 is success; retry=1 means the service says the same request may succeed\n"
    "when tried again (a corrected password, a verification code), retry=0 that it will not.\n"
    "Secrets (password, sign key, session ID, tokens, jump key, verification codes) and the\n"
    "content of channel messages are never printed.";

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
    out += "\nenvironment:\n";
    for (const EnvironmentVariable& v : EnvironmentVariables()) PrintEntry(out, v.name, v.help);
    out += "\n" + std::string(kOutputText) + "\n\nexit status:\n";
    for (const ExitStatus& e : ExitStatuses()) PrintEntry(out, std::to_string(e.code), e.meaning);
    return out;
}

CommandLine ParseCommandLine(int argc, const char* const* argv) {
    CommandLine line;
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
    const auto refuse = [&line](std::string problem) {
        line.action = CommandLine::kRefuse;
        line.problem = std::move(problem);
        line.plan.clear();
        return line;
    };
    Options& opt = line.options;
    int i = 1;
    for (; i < argc && LooksLikeOption(argv[i]); ++i) {
        const Option* option = FindOption(argv[i]);
        if (!option || !option->set) return refuse(UnknownOption(argv[i]));
        const char* value = nullptr;
        if (option->metavar) {
            if (i + 1 >= argc) return refuse(std::string(option->name) + " needs " + option->metavar);
            value = argv[++i];
        }
        if (const std::string bad = option->set(opt, value); !bad.empty())
            return refuse(std::string(option->name) + ": " + bad);
    }
    std::string problem;
    line.plan = Plan(Args(argv + i, argv + argc), problem);
    if (!problem.empty()) return refuse(problem);
    if (!opt.traceFile.empty() && opt.traceLevel < 0) opt.traceLevel = 5;
    return line;
}

}  // namespace kycli
