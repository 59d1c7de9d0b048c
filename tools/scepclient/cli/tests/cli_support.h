// Runs the built scepclient as a subprocess and captures its exit status and output.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace clitest {

struct Result {
  int status = -1;
  std::string out, err;
};

// stdin from /dev/null; standard output and error each to a file of their own.
inline Result run_client(const std::vector<std::string>& args, const std::string& cwd = {}) {
  sceptest::TempDir dir;
  const std::string out = dir.file("out"), err = dir.file("err");
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    std::string bin = SCEPCLIENT_BIN;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  Result r;
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = sceptest::read_file(out);
  r.err = sceptest::read_file(err);
  return r;
}

// Calls fn(argc, argv) in this process with "scepclient" and the arguments, capturing what it
// prints on standard output and standard error.
template <typename Fn>
auto run_in_process(std::vector<std::string> args, Fn fn, std::string& out, std::string& err) {
  args.insert(args.begin(), "scepclient");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto result = fn(static_cast<int>(args.size()), argv.data());
  out = testing::internal::GetCapturedStdout();
  err = testing::internal::GetCapturedStderr();
  return result;
}

inline std::string version_line() {
  Result r = run_client({"--version"});
  return r.out;
}

inline mode_t file_mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace clitest
