// The command line of kyaccount: its options, its steps and their checks, read into what the
// run needs before anything is loaded or sent. Parsing touches no file, no network, no
// environment and no terminal, and prints nothing.
#pragma once

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace kycli {

using Args = std::vector<std::string>;

// The problem with `text` as the number `what` in [min, max], or "" when it is one.
std::string CheckNumber(const std::string& text, const char* what, long long min, long long max);
// `text` as a number; 0 when it is none (use after CheckNumber).
long long Number(const std::string& text);
// The problem with `text` as one JSON text (RFC 8259: any value, no comments, nothing after it,
// no unpaired surrogate escape, at most 256 levels deep), or "" when it is one.
std::string CheckJson(const std::string& text);

struct Options {
    std::string library, config;
    long long businessType = 1, vasId = 2, sessionType = 0, originBusiness = 0;
    std::string clientVersion = "1.0.0", package = "com.example.kyaccount-cli";
    std::string signKeyEnv = "KYACCOUNT_SIGN_KEY";
    bool md5 = false;
    std::string verifyCode;
    long long timeoutSeconds = 30;
    long long channelPoll = 0;  // watch: seconds between urgent "watch" posts (0: none)
    long long traceLevel = -1;
    std::string traceFile;
    bool json = false;  // one JSON object per line instead of text
};

// One option before the steps. `set` stores the value (null for a flag) and returns the
// problem with it, "" when it is fine; null for --help and --version, which the parser handles.
struct Option {
    const char* name;
    const char* metavar;  // null for a flag
    const char* help;     // may span lines ('\n')
    std::function<std::string(Options&, const char* value)> set;
};
// The options, in the order --help lists them.
const std::vector<Option>& OptionTable();

// An exit status and what it means.
struct ExitStatus {
    int code;
    const char* meaning;
};
const std::vector<ExitStatus>& ExitStatuses();
// The words of an exit status ("usage", "service error", ...), "" for an unknown one.
std::string ExitReason(int code);

// An environment variable the client reads, and what for.
struct EnvironmentVariable {
    const char* name;
    const char* help;  // may span lines ('\n')
};
const std::vector<EnvironmentVariable>& EnvironmentVariables();

enum class StepId {
    kLogin,
    kKeyLogin,
    kSessionLogin,
    kTokenLogin,
    kUserInfo,
    kCaptcha,
    kLogout,
    kWait,
    kJumpKey,
    kWatch,
    kPost,
};

// One step of the command line. To add a step, add its id, one entry to the table in Steps()
// and its handler to the session in kyaccount.cpp (the compiler asks for the last); the usage
// text, the argument counts and the checks all come from the entry.
struct Step {
    const char* name;
    const char* synopsis;  // the arguments as --help shows them, e.g. "USER" or "[VASID...]"
    int minArgs, maxArgs;  // maxArgs kMany: as many as follow, up to the next step's name
    const char* help;      // may span lines ('\n')
    // The problem with the arguments (counts are already right), "" when they are fine; null
    // accepts any words. Runs before anything is sent.
    std::string (*check)(const Args& args);
    StepId id;
    // The step still runs after the previous step's login was answered with an error (the
    // step acts on that answer, as a verification picture does).
    bool afterFailedLogin = false;
    // One "--word" the step takes among its arguments (other "--" words are misplaced options).
    const char* flag = nullptr;
};
constexpr int kMany = INT_MAX;

// The steps, in the order --help lists them.
const std::vector<Step>& Steps();
const Step* FindStep(const std::string& name);

struct PlannedStep {
    const Step* step;
    Args args;
};

// The command line's steps with their arguments, or the problem (naming the word) in `problem`.
std::vector<PlannedStep> Plan(const Args& words, std::string& problem);

std::string UsageText();
// What the output holds and where it goes, as --help ends with it.
extern const char kOutputText[];

// What the command line asks for.
struct CommandLine {
    enum Action {
        kRun,      // run `plan` with `options`
        kHelp,     // print UsageText()
        kVersion,  // print the version
        kRefuse,   // a usage error, said by `problem`
    };
    Action action = kRun;
    Options options;
    std::vector<PlannedStep> plan;
    std::string problem;
};

// `argv[1..argc-1]`: the options, then the steps.
CommandLine ParseCommandLine(int argc, const char* const* argv);

}  // namespace kycli
