// ScanLocal over 100 model SCSI nodes, in process, with the log closed and
// open. Prints commands, log lines and log bytes per node, and ms per node.
#include "api/api.h"
#include "log/log.h"
#include "models/sgmodel.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <chrono>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Two benchmarks time the same in-process scan, one with the log closed and one with it open. The
// scan function and the reporter leave their figures in file-level variables, which main prints
// once the benchmarks have run. Afterwards main times the real program in child processes over an
// equal population, so that figure also includes process start and exit.
constexpr int NODES = 100;

// Clearing first gives each benchmark run the same fresh nodes, whatever an earlier run left
// behind.
void populate()
{
    SgModel& m = sgModel();
    m.nodes.clear();
    for (int i = 0; i < NODES; ++i) {
        auto d = std::make_unique<ScsiDriveModel>();
        // These pages and the firmware type must match the population text written in
        // shimMsPerNode, or the two timings would compare different drives.
        d->vpdPages = {0x00, 0x83, 0xDB};
        d->db["firmware_type"] = 0x4105;
        m.nodes["/dev/sg" + std::to_string(i)] = std::move(d);
    }
}

// Index 0 is the run with the log closed, 1 the run with it open.
double msPerNode[2];
double commandsPerNode, linesPerNode, bytesPerNode;

void scan(benchmark::State& state, bool logOpen)
{
    populate();
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char dir[] = "/tmp/qrmcmd-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string path = std::string(dir) + "/qrmlogfile.txt";
    if (logOpen)
        qrmLogOpen(path.c_str());
    auto result = std::make_unique<qrmScanLocalResult>();
    qrmScanLocalArgs args{};
    int scans = 0;
    for (auto _ : state) {
        // Emptying the transcript on each pass leaves just the last scan in it. The command count
        // below is therefore divided by the nodes alone: 300 "sg_io" entries over 100 nodes give
        // 3.0.
        sgModel().transcript.clear();
        qrmApiScanLocal(&args, result.get());
        ++scans;
    }
    qrmLogClose();
    commandsPerNode =
        static_cast<double>(std::count_if(sgModel().transcript.begin(), sgModel().transcript.end(),
                                          [](const std::string& s) { return s.rfind("sg_io", 0) == 0; })) /
        NODES;
    if (logOpen) {
        std::ifstream in(path);
        std::string line;
        size_t lines = 0, bytes = 0;
        while (std::getline(in, line)) {
            ++lines;
            // getline drops the newline, so one byte is added back for each line.
            bytes += line.size() + 1;
        }
        // The log file grows over all passes, unlike the transcript, so the number of scans
        // divides too: 5000 lines after 10 scans of 100 nodes are 5 per node.
        linesPerNode = static_cast<double>(lines) / scans / NODES;
        bytesPerNode = static_cast<double>(bytes) / scans / NODES;
    }
    unlink(path.c_str());
    rmdir(dir);
}

void BM_ScanLogClosed(benchmark::State& state) { scan(state, false); }
void BM_ScanLogOpen(benchmark::State& state) { scan(state, true); }
BENCHMARK(BM_ScanLogClosed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanLogOpen)->Unit(benchmark::kMillisecond);

// The production qrmcmd under the LD_PRELOAD stand-in, over the same 100 nodes.
double shimMsPerNode()
{
    char dir[] = "/tmp/qrmcmd-bench-shim-XXXXXX";
    if (!mkdtemp(dir))
        return 0;
    std::string d = dir;
    {
        // The enclosing braces close the stream, so the file is fully written before a child
        // starts.
        std::ofstream pop(d + "/population");
        for (int i = 0; i < NODES; ++i)
            pop << "[sg" << i << "]\nkind = scsi\nvpd = 00 83 DB\ndb.firmware_type = 0x4105\n";
    }
    const int runs = 5;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            std::string home = "HOME=" + d, fsg = "QRM_FAKESG_DIR=" + d,
                        pre = std::string("LD_PRELOAD=") + QRMFAKESG_LIBRARY;
            std::string settings = "QRMCMD_SETTINGS=" + d + "/absent.conf";
            // The child gets these four variables and nothing else, so settings in the caller's
            // environment do not affect the timing. The array points into the strings above, which
            // must stay alive until execve.
            char* envp[] = {home.data(), fsg.data(), pre.data(), settings.data(), nullptr};
            char prog[] = "qrmcmd", cmd[] = "ScanLocal";
            char* argv[] = {prog, cmd, nullptr};
            if (!freopen("/dev/null", "w", stdout))
                _exit(127);
            execve(QRMCMD_BINARY, argv, envp);
            // Reached only when execve fails. _exit leaves the parent's buffered output, copied by
            // fork, unprinted.
            _exit(127);
        }
        int status;
        waitpid(pid, &status, 0);
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::string cleanup = "rm -rf " + d;
    int rc = std::system(cleanup.c_str());
    (void)rc;
    return ms / runs / NODES;
}

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    SummaryReporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // The comparison serves as the index, so a name with LogOpen goes to 1. Times are in
        // milliseconds, the unit set at registration: 25 ms for a scan gives 0.25 per node.
        for (const Run& r : runs)
            msPerNode[r.benchmark_name().find("LogOpen") != std::string::npos] = r.GetAdjustedRealTime() / NODES;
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
    std::printf("ScanLocal over %d model nodes: %.1f commands per node; log %.1f lines and %.0f bytes per node\n",
                NODES, commandsPerNode, linesPerNode, bytesPerNode);
    // A benchmark filtered out on the command line leaves its time at 0, so the ratio prints 0.0
    // instead of dividing by zero.
    std::printf("  ms per node: log closed %.4f, log open %.4f (log cost %.1fx)\n", msPerNode[0], msPerNode[1],
                msPerNode[0] > 0 ? msPerNode[1] / msPerNode[0] : 0.0);
    double shim = shimMsPerNode();
    std::printf("  production qrmcmd under the LD_PRELOAD stand-in (log open): %.4f ms per node, %.1fx in-process\n",
                shim, msPerNode[1] > 0 ? shim / msPerNode[1] : 0.0);
    return 0;
}
