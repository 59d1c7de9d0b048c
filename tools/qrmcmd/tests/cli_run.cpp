/*
 * Each case runs in a fresh temporary folder that serves as its HOME. runCli fills the folder,
 * starts the program with an environment built from nothing, and reads back its exit status and
 * captured output. transcript then reads the log and the reported files from the same folder and
 * deletes it at the end, so it must be called once, after runCli, even when its text is not
 * wanted. expectGolden checks the joined text, and resultFields picks values out of the captured
 * stdout.
 */
#include "cli_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A file that cannot be opened gives an empty string, so a missing log shows as an empty section.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to)
{
    // An empty pattern matches at every position, so the loop below would never end.
    if (from.empty())
        return s;
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not replaced again.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Each log line starts with a 21-character local timestamp; buffer
// addresses in request-block dumps change from run to run.
std::string maskLog(const std::string& log)
{
    std::istringstream in(log);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        // A line shorter than 21 characters stays whole, because substr(21) would throw on it.
        line = line.size() >= 21 ? "<time>  " + line.substr(21) : line;
        size_t at = line.find("DataBuffer      : ");
        if (at != std::string::npos)
            line = line.substr(0, at) + "DataBuffer      : <address>";
        out += line + "\n";
    }
    return out;
}

std::string printable(const std::string& bytes)
{
    std::string out;
    // The unsigned type keeps bytes from 0x80 up positive, so they print as two hex digits; a
    // newline becomes \x0a.
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

} // namespace

// The status stays -1 when the setup fails before the fork, and is 127 when the child cannot
// redirect, change folder or start the program.
CliRun runCli(const std::string& binary, const CliCase& c)
{
    CliRun r;
    char tmpl[] = "/tmp/qrmcmd-cli-XXXXXX";
    if (!mkdtemp(tmpl))
        return r;
    r.home = tmpl;
    for (auto& [name, content] : c.files) {
        // A name may hold folders: "fsg/population" needs fsg made first.
        std::filesystem::create_directories(std::filesystem::path(r.home + "/" + name).parent_path());
        std::ofstream(r.home + "/" + name, std::ios::binary) << content;
    }
    for (auto& [name, target] : c.symlinks)
        if (symlink(target.c_str(), (r.home + "/" + name).c_str()) != 0)
            return r;
    if (c.homeOwner >= 0 && chown(r.home.c_str(), static_cast<uid_t>(c.homeOwner), static_cast<gid_t>(-1)) != 0)
        return r;
    std::string cwd = c.cwd.empty() ? r.home : r.home + "/" + c.cwd;
    std::filesystem::create_directories(cwd);
    std::string outPath = r.home + "/.stdout";
    std::string errPath = r.home + "/.stderr";

    // The child gets this list and nothing else from the parent, so the caller's shell cannot
    // change a result.
    std::vector<std::string> env;
    if (c.homeSet)
        env.push_back("HOME=" + r.home);
    env.push_back("PATH=/usr/bin:/bin");
    if (!c.env.count("QRMCMD_SETTINGS"))
        env.push_back("QRMCMD_SETTINGS=" + r.home + "/absent.conf");
    if (c.devstubCount)
        env.push_back("QRMDEVSTUB_COUNT=" + *c.devstubCount);
    // The model build runs on an empty population unless the case names one.
    if (!c.env.count("QRMCMD_MODEL_POPULATION"))
        env.push_back("QRMCMD_MODEL_POPULATION=/dev/null");
    for (auto& [name, value] : c.env)
        env.push_back(name + "=" + replaceAll(value, "$HOME", r.home));
    // A preloaded library comes ahead of the sanitizer's runtime, which its link order check would
    // reject.
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* v = std::getenv(pass))
            env.push_back(std::string(pass) + "=" + v + (c.env.count("LD_PRELOAD") ? ":verify_asan_link_order=0" : ""));

    std::vector<std::string> argv{"qrmcmd"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<char*> argvp, envp;
    // Pointers are taken once the strings are complete; a later push_back could move them and
    // leave the pointers dangling.
    for (auto& a : argv)
        argvp.push_back(a.data());
    argvp.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(cwd.c_str()) != 0)
            _exit(127);
        execve(binary.c_str(), argvp.data(), envp.data());
        // Reached only if execve fails. _exit skips the exit handlers and stream buffers inherited
        // from the test program.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by signal 11 is reported as 139.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    return r;
}

// The variables in c.env are not shown, so runs that differ only there can give equal text.
std::string transcript(const CliCase& c, const CliRun& r)
{
    std::string t = "==== " + c.name + "\n$";
    if (c.devstubCount)
        t += " QRMDEVSTUB_COUNT=" + *c.devstubCount;
    if (!c.homeSet)
        t += " (HOME unset)";
    t += " qrmcmd";
    // A 135-character argument shows its first 40 characters and "...(135 chars)"; one of up to 80
    // is shown whole.
    for (auto& a : c.args)
        t += " " + (a.size() > 80 ? a.substr(0, 40) + "...(" + std::to_string(a.size()) + " chars)" : a);
    t += "\nexit " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
    if (!c.outputs.empty()) {
        t += "--- files\n";
        for (auto& name : c.outputs) {
            std::string path = r.home + "/" + name;
            struct stat st;
            // lstat describes a symbolic link itself instead of following it.
            if (lstat(path.c_str(), &st) != 0) {
                t += name + ": absent\n";
                continue;
            }
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            t += name + ": mode " + mode + ", " + std::to_string(st.st_size) + " bytes";
            // A log file is shown as its lines, timestamps masked.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0)
                t += "\n" + maskLog(slurp(path));
            else
                t += " '" + printable(slurp(path)) + "'\n";
        }
    }
    t += "--- log\n" + maskLog(slurp(r.home + "/qrmlogfile.txt"));
    t = replaceAll(t, r.home, "$HOME");
    std::error_code ec;
    std::filesystem::remove_all(r.home, ec);
    return t;
}

void expectGolden(const std::string& file, const std::string& actual)
{
    std::string path = std::string(QRMCMD_GOLDEN_DIR) + "/" + file;
    const char* update = std::getenv("QRM_UPDATE_GOLDEN");
    if (update && std::strcmp(update, "1") == 0) {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::string golden = slurp(path);
    // An empty golden file counts as missing.
    ASSERT_FALSE(golden.empty()) << "missing golden file " << path << " (QRM_UPDATE_GOLDEN=1 writes it)";
    EXPECT_EQ(actual, golden) << "differs from " << path;
}

// "    a = 'x y'" gives x y, and "    b = -1 0xffffffff" gives -1. A repeated name keeps its last
// value.
std::map<std::string, std::string> resultFields(const std::string& out)
{
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find(" = ");
        if (eq == std::string::npos)
            continue;
        size_t b = line.find_first_not_of(' ');
        std::string value = line.substr(eq + 3);
        if (value.size() >= 2 && value.front() == '\'')
            value = value.substr(1, value.size() - 2);
        else if (value.find(' ') != std::string::npos)
            value = value.substr(0, value.find(' '));
        m[line.substr(b, eq - b)] = value;
    }
    return m;
}
