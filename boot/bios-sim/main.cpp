// loader-sim: runs the loader on the BIOS stand-in; --help-config lists the configuration keys.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "sim.h"

namespace {

// Turns a command line into one simulator run: it scans the options, reads the configuration and
// key files whole, builds the machine and starts the loader. reset replaces the machine state, so
// keys are queued and the terminal is attached after it, and the outputs are set before
// run_loader. A failure on the way prints to standard error and returns EXIT_CONFIG_ERROR.
bool read_file(const char *path, std::string *out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::ostringstream ss;
    // An empty file inserts nothing and still counts as read, so an empty keys file is valid and
    // queues no keys.
    ss << f.rdbuf();
    *out = ss.str();
    return true;
}

constexpr const char usage_text[] =
    "usage: loader-sim --config F [--keys K] [--transcript T] [--report R] [--trace X]\n"
    "                  [--serial-transcript S] [--serial pty] [--interactive]\n"
    "                  [--dump PHYS:LEN:FILE]...\n"
    "       loader-sim --help-config | --help | --version\n";

// Returns the error code so that main can end with "return usage()". help prints the same text to
// standard output and returns 0, since there it was asked for.
int usage()
{
    fputs(usage_text, stderr);
    return bsim::EXIT_CONFIG_ERROR;
}

int help()
{
    fputs(usage_text, stdout);
    // The codes are written out as numbers here and must be kept in step with exit_codes.h.
    fputs("Runs the boot loader on a simulated PC. Without --transcript the screen goes to standard\n"
          "output. Keys come from the --keys script, the terminal (--interactive) or COM1 on a pty\n"
          "(--serial pty). --help-config lists the configuration keys. Exit status: the loader's\n"
          "own code, or 201 (left to real mode), 202 (input exhausted), 203 (seam violation),\n"
          "204 (bad configuration, keys file or command line).\n",
          stdout);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *config_path = nullptr, *keys_path = nullptr;
    bsim::outputs out;
    out.in_process = false;
    bool interactive = false;
    std::vector<bsim::dump_request> dumps;
    const char *serial_mode = nullptr;
    // Arguments are handled strictly from left to right, so --help returns 0 even if a bad option
    // follows it, but not if one comes before. A repeated option keeps its last value, while
    // --dump adds a request each time.
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--help-config")) {
            fputs(bsim::config_help().c_str(), stdout);
            return 0;
        }
        if (!strcmp(argv[i], "--help"))
            return help();
        if (!strcmp(argv[i], "--version")) {
            puts("loader-sim (Zent platform) " ZENT_VERSION);
            return 0;
        }
        if (!strcmp(argv[i], "--interactive")) {
            interactive = true;
            continue;
        }
        // The options without a value were handled above; whatever is left needs one, so a last
        // argument standing alone is an error.
        if (i + 1 >= argc)
            return usage();
        const char *opt = argv[i], *val = argv[++i];
        if (!strcmp(opt, "--config"))
            config_path = val;
        else if (!strcmp(opt, "--keys"))
            keys_path = val;
        else if (!strcmp(opt, "--transcript"))
            out.transcript = val;
        else if (!strcmp(opt, "--report"))
            out.report = val;
        else if (!strcmp(opt, "--serial-transcript"))
            out.serial = val;
        else if (!strcmp(opt, "--serial"))
            serial_mode = val;
        else if (!strcmp(opt, "--trace"))
            out.trace = val;
        else if (!strcmp(opt, "--dump")) {
            bsim::dump_request d;
            if (!bsim::parse_dump(val, &d)) {
                fprintf(stderr, "loader-sim: --dump takes PHYS:LEN:FILE\n");
                return bsim::EXIT_CONFIG_ERROR;
            }
            dumps.push_back(d);
        } else
            return usage();
    }
    if (!config_path)
        return usage();
    std::string config, keys, err;
    if (!read_file(config_path, &config)) {
        fprintf(stderr, "loader-sim: cannot read config '%s'\n", config_path);
        return bsim::EXIT_CONFIG_ERROR;
    }
    if (keys_path && !read_file(keys_path, &keys)) {
        fprintf(stderr, "loader-sim: cannot read keys '%s'\n", keys_path);
        return bsim::EXIT_CONFIG_ERROR;
    }
    if (!bsim::reset(config, &err)) {
        fprintf(stderr, "loader-sim: %s\n", err.c_str());
        return bsim::EXIT_CONFIG_ERROR;
    }
    // Without --keys the text is empty, which parses as no keys at all.
    if (!bsim::parse_keys(keys, &err)) {
        fprintf(stderr, "loader-sim: %s\n", err.c_str());
        return bsim::EXIT_CONFIG_ERROR;
    }
    if (serial_mode) {
        if (strcmp(serial_mode, "pty") != 0)
            return usage();
        std::string name;
        if (!bsim::attach_serial_pty(&name, &err)) {
            fprintf(stderr, "loader-sim: %s\n", err.c_str());
            return bsim::EXIT_CONFIG_ERROR;
        }
        fprintf(stderr, "loader-sim: COM1 is %s\n", name.c_str());
    }
    // Switches the machine to real time, so it has to follow reset, which would otherwise put the
    // configured time base back.
    if (interactive && !bsim::attach_terminal(&err)) {
        fprintf(stderr, "loader-sim: %s\n", err.c_str());
        return bsim::EXIT_CONFIG_ERROR;
    }
    // The screen: the terminal when interactive, else a transcript file or standard output.
    out.video_stdout = !interactive && out.transcript.empty();
    bsim::set_outputs(out);
    bsim::set_dumps(dumps);
    bsim::run_loader();
}
