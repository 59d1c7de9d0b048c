/*
 * Each run gets a temporary directory of its own: run_sim writes the configuration and the key
 * script there, forks, executes the simulator with paths into that directory, polls it against a
 * host deadline, then reads the outputs back and removes the directory. Files carry all data
 * between the two processes, so they are read only after the child has been reaped. Tests then
 * query the result by key with report_value and check transcripts with lines_in_order.
 */
#include "sim_run.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "fixture.h"

namespace ldrtest {

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void spit(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary);
    f << data;
}

}  // namespace

std::string sim_result::report_value(const std::string &key) const
{
    // rfind at position 0 matches a prefix only. The first matching line wins, and an absent key
    // reads the same as an empty value.
    for (const auto &line : split_lines(report))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "";
}

sim_result run_sim(const std::string &config, const std::string &keys, int timeout_s,
                   const std::vector<std::string> &extra_args)
{
    char dir_template[] = "/tmp/loader-sim-XXXXXX";
    std::string dir = mkdtemp(dir_template);
    std::string cfg = dir + "/config", key = dir + "/keys", tr = dir + "/transcript", rep = dir + "/report",
                trc = dir + "/trace", err = dir + "/stderr", ser = dir + "/serial";
    spit(cfg, config);
    spit(key, keys);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        std::vector<std::string> args = {"loader-sim", "--config", cfg, "--keys",  key, "--transcript",
                                         tr,           "--report", rep, "--trace", trc, "--serial-transcript",
                                         ser};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        // These pointers lead into the strings of args, so args must not change between here and
        // execv.
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(LOADER_SIM_PATH, argv.data());
        // Reached only when execv fails. _exit skips the atexit handlers and stdio buffers
        // inherited from the test process.
        _exit(127);
    }
    sim_result r;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            // Marks the timeout, so that exit_code keeps its default of -1.
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (status != -1 && WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    r.transcript = slurp(tr);
    r.report = slurp(rep);
    r.trace = slurp(trc);
    r.serial = slurp(ser);
    r.stderr_text = slurp(err);
    for (const char *f : {"config", "keys", "transcript", "report", "trace", "stderr", "serial"})
        unlink((dir + "/" + f).c_str());
    rmdir(dir.c_str());
    return r;
}

bool lines_in_order(const std::string &text, const std::vector<std::string> &patterns, std::string *why)
{
    auto lines = split_lines(text);
    size_t at = 0;
    for (const auto &p : patterns) {
        std::regex re(p);
        while (at < lines.size() && !std::regex_match(lines[at], re))
            ++at;
        if (at == lines.size()) {
            if (why)
                *why = "no line matching '" + p + "' (in order) in:\n" + text;
            return false;
        }
        // Step past the matched line, so that one line cannot satisfy two patterns.
        ++at;
    }
    return true;
}

}  // namespace ldrtest
