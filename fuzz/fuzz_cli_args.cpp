// The command-line client's parser on arbitrary words (the input split at zero bytes). Parsing
// loads, sends and prints nothing, so the whole of it runs here.
//
// Invariants: help and version win wherever they stand; a refusal says why and plans nothing;
// a plan covers every word after the options, each step's arguments within its counts and
// accepted by its check; option values within their ranges; a word the JSON check of post
// accepts is accepted by the reader the message channel parses it with.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "data/KyJson.h"
#include "kyaccount_args.h"

namespace {

constexpr std::size_t kMaxWords = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kycli;
    std::vector<std::string> words{"kyaccount"};
    if (size > 0) {
        words.emplace_back();
        for (std::size_t i = 0; i < size && words.size() <= kMaxWords; ++i) {
            if (data[i] == 0)
                words.emplace_back();
            else
                words.back() += static_cast<char>(data[i]);
        }
    }
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);

    const CommandLine line = ParseCommandLine(argc, argv.data());

    for (std::size_t i = 1; i < words.size(); ++i) {
        Json::Value value;
        if (CheckJson(words[i]).empty() && !ky::ParseJsonAnswer(words[i], value)) __builtin_trap();
    }

    CommandLine::Action first = CommandLine::kRun;
    for (std::size_t i = 1; i < words.size() && first == CommandLine::kRun; ++i) {
        if (words[i] == "-h" || words[i] == "--help") first = CommandLine::kHelp;
        if (words[i] == "--version") first = CommandLine::kVersion;
    }
    if (first != CommandLine::kRun) {
        if (line.action != first) __builtin_trap();
        return 0;
    }
    if (line.action == CommandLine::kRefuse) {
        if (line.problem.empty() || !line.plan.empty()) __builtin_trap();
        return 0;
    }
    if (line.action != CommandLine::kRun || !line.problem.empty() || line.plan.empty())
        __builtin_trap();

    // The plan's words are exactly the words after the options, in order.
    std::vector<std::string> planned;
    for (const PlannedStep& p : line.plan) {
        if (!p.step || FindStep(p.step->name) != p.step) __builtin_trap();
        const int n = static_cast<int>(p.args.size());
        if (n < p.step->minArgs || n > p.step->maxArgs) __builtin_trap();
        if (p.step->check && !p.step->check(p.args).empty()) __builtin_trap();
        planned.push_back(p.step->name);
        planned.insert(planned.end(), p.args.begin(), p.args.end());
    }
    if (planned.size() >= words.size()) __builtin_trap();
    if (!std::equal(planned.begin(), planned.end(), words.end() - static_cast<long>(planned.size())))
        __builtin_trap();
    for (std::size_t i = 1; i < words.size() - planned.size(); ++i)
        if (words[i].rfind("--", 0) != 0 && (i == 1 || words[i - 1].rfind("--", 0) != 0))
            __builtin_trap();  // a word before the steps is an option or an option's value

    const Options& o = line.options;
    if (o.timeoutSeconds < 1 || o.timeoutSeconds > 86400 || o.channelPoll < 0 ||
        o.channelPoll > 3600 || o.traceLevel < -1 || o.traceLevel > 5 || o.vasId < 0 ||
        o.businessType < 0 || o.businessType > 0xFFFFFFFFll)
        __builtin_trap();
    if (!o.traceFile.empty() && o.traceLevel < 0) __builtin_trap();
    return 0;
}
