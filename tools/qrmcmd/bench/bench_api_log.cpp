// Cost of the diagnostic log on an API call: GetState on a simulated drive
// with the log closed and with it open. Prints microseconds per call and the ratio.
#include "api/api.h"
#include "log/log.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

double microsPerCall[2];

void runGetState(benchmark::State& state, bool logOpen)
{
    char dir[] = "/tmp/qrmcmd-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string path = std::string(dir) + "/qrmlogfile.txt";
    if (logOpen)
        qrmLogOpen(path.c_str());
    qrmGetStateArgs args{};
    std::strcpy(args.target, "devstub:unit0");
    auto result = std::make_unique<qrmGetStateResult>();
    for (auto _ : state) {
        qrmApiGetState(&args, result.get());
        benchmark::DoNotOptimize(result->operationResult);
    }
    qrmLogClose();
    unlink(path.c_str());
    rmdir(dir);
}

void BM_GetStateLogClosed(benchmark::State& state) { runGetState(state, false); }
void BM_GetStateLogOpen(benchmark::State& state) { runGetState(state, true); }

BENCHMARK(BM_GetStateLogClosed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetStateLogOpen)->Unit(benchmark::kMicrosecond);

// Records each run's real time per call for the summary line.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    SummaryReporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            double us = r.GetAdjustedRealTime(); // in the run's unit, microseconds here
            if (r.benchmark_name().find("LogClosed") != std::string::npos)
                microsPerCall[0] = us;
            else
                microsPerCall[1] = us;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("GetState on devstub: log closed %.3f us/call, log open %.3f us/call", microsPerCall[0],
                microsPerCall[1]);
    if (microsPerCall[0] > 0)
        std::printf(", log cost ratio %.1fx", microsPerCall[1] / microsPerCall[0]);
    std::printf("\n");
    return 0;
}
