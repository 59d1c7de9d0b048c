// The runner and summary of the drive-operation benchmarks: one API
// operation in process on the model drives, log closed and log open; the
// summary prints µs and commands per operation and the log-on/log-off ratio.
#pragma once

#include "api/api.h"
#include "log/log.h"
#include "models/sgmodel.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace opsbench {

struct Figures {
    double us[2] = {};
    double commands = 0;
};
inline std::map<std::string, Figures> figures;

// populate() installs the drives before the timed loop; prepare() fills the
// request beyond its target.
template <class Args, class Result>
void operation(benchmark::State& state, const char* name, OperationResult (*api)(const Args*, Result*),
               const char* target, bool logOpen, void (*populate)(), void (*prepare)(Args*) = nullptr)
{
    populate();
    char dir[] = "/tmp/qrmcmd-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string path = std::string(dir) + "/qrmlogfile.txt";
    if (logOpen)
        qrmLogOpen(path.c_str());
    auto request = std::make_unique<Args>();
    Args& args = *request;
    std::snprintf(args.target, sizeof args.target, "%s", target);
    if (prepare)
        prepare(&args);
    auto result = std::make_unique<Result>();
    for (auto _ : state) {
        sgModel().transcript.clear();
        api(&args, result.get());
        benchmark::DoNotOptimize(result->operationResult);
    }
    qrmLogClose();
    const auto& t = sgModel().transcript;
    figures[name].commands = static_cast<double>(
        std::count_if(t.begin(), t.end(), [](const std::string& s) { return s.rfind("sg_io", 0) == 0; }));
    unlink(path.c_str());
    rmdir(dir);
}

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    SummaryReporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            std::string n = r.benchmark_name();
            std::string op = n.substr(3, n.find('/') - 3);
            figures[op].us[n.find("LogOpen") != std::string::npos] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// An operation of the summary, and the fewest commands it can take (0: not shown).
struct Row {
    const char* op;
    int minimum;
};

inline int runAndSummarise(int argc, char** argv, const std::vector<Row>& rows)
{
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const Row& row : rows) {
        const Figures& f = figures[row.op];
        char minimum[32] = "";
        if (row.minimum)
            std::snprintf(minimum, sizeof minimum, " (minimum %d)", row.minimum);
        std::printf("%-10s %4.0f commands%s; us per operation: log closed %.1f, log open %.1f (log-on/log-off %.1fx)\n",
                    row.op, f.commands, minimum, f.us[0], f.us[1], f.us[0] > 0 ? f.us[1] / f.us[0] : 0.0);
    }
    return 0;
}

} // namespace opsbench

// BM_<Op> with the log closed and open, on target after populate().
#define OPSBENCH_OPERATION(Op, target, populate) \
    void BM_##Op(benchmark::State& s, bool open) { opsbench::operation(s, #Op, qrmApi##Op, target, open, populate); } \
    BENCHMARK_CAPTURE(BM_##Op, LogClosed, false)->Unit(benchmark::kMicrosecond); \
    BENCHMARK_CAPTURE(BM_##Op, LogOpen, true)->Unit(benchmark::kMicrosecond);

// The same with a request that prepare(qrm<Op>Args*) fills.
#define OPSBENCH_OPERATION_WITH(Op, target, populate, prepare) \
    void BM_##Op(benchmark::State& s, bool open) \
    { \
        opsbench::operation(s, #Op, qrmApi##Op, target, open, populate, prepare); \
    } \
    BENCHMARK_CAPTURE(BM_##Op, LogClosed, false)->Unit(benchmark::kMicrosecond); \
    BENCHMARK_CAPTURE(BM_##Op, LogOpen, true)->Unit(benchmark::kMicrosecond);
