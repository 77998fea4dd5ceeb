// Shared by the benchmark programs: runs the registered benchmarks with the console output and
// prints, per pair, the ratio of a measured case against its baseline from the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace ky::bench {

struct RatioCheck {
    std::string measured;
    std::string baseline;
    bool throughput;  // true: baseline time / measured time (higher is better), else the inverse
    double bound;     // pass when >= bound (throughput) or <= bound (cost)
};

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median stands for the case; without, its single run.
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                m_times[name] = run.GetAdjustedCPUTime();
                m_fromMedian[name] = true;
            } else if (run.run_type == Run::RT_Iteration && !m_fromMedian[name]) {
                m_times[name] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    const std::map<std::string, double>& Times() const { return m_times; }

private:
    std::map<std::string, double> m_times;
    std::map<std::string, bool> m_fromMedian;
};

// Returns the process exit code: 0 when every ratio holds.
inline int RunAndCheck(int argc, char** argv, const std::vector<RatioCheck>& checks) {
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    int failures = 0;
    std::printf("\n");
    for (const RatioCheck& c : checks) {
        const auto m = reporter.Times().find(c.measured);
        const auto b = reporter.Times().find(c.baseline);
        if (m == reporter.Times().end() || b == reporter.Times().end() || m->second <= 0 ||
            b->second <= 0)
            continue;  // filtered out
        const double ratio = c.throughput ? b->second / m->second : m->second / b->second;
        const bool ok = c.throughput ? ratio >= c.bound : ratio <= c.bound;
        std::printf("%-40s vs %-36s %s %.2f (%s %.2f) %s\n", c.measured.c_str(), c.baseline.c_str(),
                    c.throughput ? "throughput" : "cost", ratio,
                    c.throughput ? ">=" : "<=", c.bound, ok ? "ok" : "MISSED");
        if (!ok) ++failures;
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace ky::bench
