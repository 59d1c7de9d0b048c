// GetInfo, GetState and TestUnit in process on one model SCSI drive, with the
// log closed and open. Prints µs and commands per operation and the cost of
// the transaction dumps (log open / log closed); TestUnit writes none of its
// own, being the polling probe.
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

namespace {

void populate()
{
    SgModel& m = sgModel();
    m.nodes.clear();
    auto d = std::make_unique<ScsiDriveModel>();
    d->vpdPages = {0x00, 0x83, 0xDB};
    d->naa = 0x5000a72b3000123full;
    d->protect = 1;
    d->db = {{"firmware_type", 0x4105}, {"protection_type", 0x18}, {"sector_sizes", 0x0F}};
    d->page34 = {{6, 2}, {38, 0x2c}, {42, 1}, {126, 98}};
    d->mode0 = {{18, 5}, {22, 70}};
    m.nodes["/dev/sg0"] = std::move(d);
}

struct Figures {
    double us[2] = {};
    double commands = 0;
};
std::map<std::string, Figures> figures;

template <class Args, class Result>
void operation(benchmark::State& state, const char* name, OperationResult (*api)(const Args*, Result*), bool logOpen)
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
    Args args{};
    std::strcpy(args.target, "gen4sas:Drive0");
    auto result = std::make_unique<Result>();
    for (auto _ : state) {
        sgModel().transcript.clear();
        api(&args, result.get());
        benchmark::DoNotOptimize(result->operationResult);
    }
    qrmLogClose();
    const auto& t = sgModel().transcript;
    figures[name].commands =
        static_cast<double>(std::count_if(t.begin(), t.end(), [](const std::string& s) { return s.rfind("sg_io", 0) == 0; }));
    unlink(path.c_str());
    rmdir(dir);
}

void BM_GetInfo(benchmark::State& s, bool open) { operation(s, "GetInfo", qrmApiGetInfo, open); }
void BM_GetState(benchmark::State& s, bool open) { operation(s, "GetState", qrmApiGetState, open); }
void BM_TestUnit(benchmark::State& s, bool open) { operation(s, "TestUnit", qrmApiTestUnit, open); }
BENCHMARK_CAPTURE(BM_GetInfo, LogClosed, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GetInfo, LogOpen, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GetState, LogClosed, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GetState, LogOpen, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TestUnit, LogClosed, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TestUnit, LogOpen, true)->Unit(benchmark::kMicrosecond);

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

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const char* op : {"GetInfo", "GetState", "TestUnit"}) {
        const Figures& f = figures[op];
        std::printf("%-8s %4.0f commands; us per operation: log closed %.1f, log open %.1f (log-on/log-off %.1fx)\n", op,
                    f.commands, f.us[0], f.us[1], f.us[0] > 0 ? f.us[1] / f.us[0] : 0.0);
    }
    return 0;
}
