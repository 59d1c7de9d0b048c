// The loader-sim program as a person meets it: help and version, the screen on standard
// output, a bounded trace, and COM1 on a pty typed into through the pty pair.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "fixture.h"
#include "sim_run.h"

namespace {

// Screen and serial text end lines in CR LF; the carriage return would otherwise count as part of
// a line when patterns are matched.
std::string without_cr(std::string text)
{
    std::erase(text, '\r');
    return text;
}

// Runs cmd through the shell and returns its standard output. *status receives the raw wait status
// from pclose(), so an exit code other than 0 has to be taken out with WEXITSTATUS.
std::string output_of(const std::string &cmd, int *status)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    *status = pclose(p);
    return out;
}

// A temporary directory that lasts as long as the object. The destructor removes it with all its
// files, also when an ASSERT leaves the test early.
struct scratch {
    std::string dir;
    scratch()
    {
        // mkdtemp() writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char t[] = "/tmp/loader-sim-prog-XXXXXX";
        dir = mkdtemp(t);
    }
    ~scratch() { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string file(const std::string &name, const std::string &text) const
    {
        // The unnamed stream is closed at the end of the statement, so the file is complete before
        // its path is handed out.
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
        return dir + "/" + name;
    }
};

TEST(SimProgram, HelpAndVersionOnStandardOutput)
{
    int status;
    std::string help = output_of(LOADER_SIM_PATH " --help 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(help.find("usage: loader-sim --config F"), std::string::npos) << help;
    EXPECT_NE(help.find("--help-config"), std::string::npos) << help;
    std::string version = output_of(LOADER_SIM_PATH " --version 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    // rfind() with position 0 tests for a prefix; what follows the platform name is left open.
    EXPECT_EQ(version.rfind("loader-sim (Zent platform) ", 0), 0u) << version;
}

TEST(SimProgram, ScreenOnStandardOutputWithoutTranscript)
{
    scratch s;
    std::string cfg = s.file("config", ""), keys = s.file("keys", "@wait 1\nheap\nreboot\n");
    int status;
    std::string out =
        output_of(std::string(LOADER_SIM_PATH) + " --config " + cfg + " --keys " + keys, &status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string why;
    EXPECT_TRUE(ldrtest::lines_in_order(
        without_cr(out), {"Tolva/x86 bootstrap loader, Revision 1.1", "heap base at .*", "Rebooting..."},
        &why))
        << why;
}

TEST(SimProgram, IdleTraceIsCutOnce)
{
    scratch s;
    // No keys are given, so the loader sits idle until the limit ends the run with
    // EXIT_INPUT_EXHAUSTED.
    std::string cfg = s.file("config", "idle_limit_s 600\n"), trace = s.dir + "/trace";
    int status;
    output_of(std::string(LOADER_SIM_PATH) + " --config " + cfg + " --transcript " + s.dir +
                  "/screen --trace " + trace,
              &status);
    EXPECT_EQ(WEXITSTATUS(status), bsim::EXIT_INPUT_EXHAUSTED);
    std::ifstream f(trace, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    // 5u << 20 is 5,242,880 bytes, the bound that ten idle minutes of trace must stay under.
    EXPECT_LT(text.size(), 5u << 20);
    size_t cut = text.find("trace cut at ");
    ASSERT_NE(cut, std::string::npos);
    // The first newline after the mark must be the file's last byte, which rules out both a second
    // cut line and any trace written after the first.
    EXPECT_EQ(text.find('\n', cut), text.size() - 1) << "the cut line ends the trace";
}

// Reads from fd until `want` has arrived (or the deadline passes); returns what came.
std::string read_until(int fd, std::string *seen, const std::string &want, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // `seen` grows across calls and is searched from its start, so text that came with an earlier
    // read ends the wait at once.
    while (seen->find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waits in steps of 100 ms, so the deadline is looked at even when nothing arrives.
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        // End of file or a read error: the other side is gone, so waiting for the deadline would
        // gain nothing.
        if (n <= 0)
            break;
        seen->append(buf, static_cast<size_t>(n));
    }
    return *seen;
}

TEST(SimProgram, SerialPtyTakesTypedCommandsAndEchoesNothingBack)
{
    scratch s;
    std::string cfg = s.file("config", "flags 0x1000\n");
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The simulator announces the pty's name on standard error, which the parent reads through
        // this pipe.
        dup2(err[1], 2);
        close(err[0]);
        execl(LOADER_SIM_PATH, "loader-sim", "--config", cfg.c_str(), "--serial", "pty", "--transcript",
              (s.dir + "/screen").c_str(), static_cast<char *>(nullptr));
        // Reached only if execl() fails. _exit() skips the exit handlers and buffers copied from
        // the test process.
        _exit(127);
    }
    // With the parent's write end closed, a child that dies early gives end of file instead of a
    // 20-second wait.
    close(err[1]);
    std::string said;
    read_until(err[0], &said, "\n", 20);
    const std::string lead = "loader-sim: COM1 is ";
    ASSERT_EQ(said.rfind(lead, 0), 0u) << said;
    std::string name = said.substr(lead.size(), said.find('\n') - lead.size());
    // The far end as a terminal program would open it, its settings untouched.
    int tty = open(name.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0) << name;
    std::string wire;
    read_until(tty, &wire, "defaulting to disk0:", 20);
    usleep(200 * 1000);  // anything echoed back would be read as a command by now
    ASSERT_EQ(write(tty, "heap\r", 5), 5);
    read_until(tty, &wire, "upper limit at", 20);
    ASSERT_EQ(write(tty, "reboot\r", 7), 7);
    read_until(tty, &wire, "Rebooting...", 20);
    // -1 does not count as a normal exit, so a child still running after the loop is recognised
    // below.
    int status = -1;
    // At most 200 waits of 50 ms, ten seconds, for the child to end by itself.
    for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        usleep(50 * 1000);
    // Kills a simulator that did not finish and collects it, so that no process outlives the test;
    // the exit check below then fails.
    if (!WIFEXITED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(tty);
    close(err[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << wire;
    std::string why;
    EXPECT_TRUE(ldrtest::lines_in_order(without_cr(wire),
                                        {"Tolva/x86 bootstrap loader, Revision 1.1", "OK heap",
                                         "Active Allocations: .*", "heap base at 0x[0-9a-f]+, top at .*",
                                         "OK reboot", "Rebooting..."},
                                        &why))
        << why;
    // Had the terminal echoed the loader's output back, the loader would have run it as commands
    // and complained.
    EXPECT_EQ(wire.find("unknown command"), std::string::npos) << wire;
}

}  // namespace
