/*
 * Drives a child program against a private state directory and returns what it printed and how it
 * ended. The constructor must succeed first, because it prepares the state and work directories
 * that both kinds of run hand to the child. A plain run uses three pipes and keeps stdout and
 * stderr apart, while a pty run plays scripted steps against one mixed stream. State files and the
 * work directory outlive a run, so later runs on the same object see what earlier ones left.
 */
#include "model_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fw::testkit {

namespace {

using Clock = std::chrono::steady_clock;

// Called only in the forked child and never returns. The chdir comes before execv, so a relative
// program path would resolve against the work directory. Exit status 126 means the chdir failed
// and 127 that the program could not be started.
[[noreturn]] void Exec(const std::string& prog, const std::string& dir, const std::string& work,
                       const std::vector<std::string>& args, const std::vector<std::string>& env) {
  ::setenv("FWMODEL_DIR", dir.c_str(), 1);
  ::unsetenv("FWMODEL_FAIL_ALLOC");
  // Applied after the unsetenv, so a caller can still set FWMODEL_FAIL_ALLOC for one run. putenv
  // keeps the pointer, which holds because the strings live until execv.
  for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
  if (::chdir(work.c_str()) != 0) ::_exit(126);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(prog.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(prog.c_str(), argv.data());
  ::_exit(127);
}

int Status(int ws) { return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1; }

// Drops a CR only when LF follows it, so a lone CR that a tool uses to redraw a line stays in the
// text.
std::string Crlf(std::string s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) o.push_back(s[i]);
  return o;
}

// Reads what is there within ms milliseconds; false at end of output.
bool Drain(int fd, std::string* out, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout counts as still open, so callers must keep their own deadline.
  if (::poll(&p, 1, ms) <= 0) return true;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  out->append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

std::string FwModel() { return FWMODEL; }

ModelMachine::ModelMachine(std::string program, const std::vector<std::string>& knobs) : program_(std::move(program)) {
  dir_ = scratch_.sub("state");
  work_ = scratch_.sub("work");
  std::string cmd = FwModel() + " init " + dir_;
  // Each knob is quoted so that the shell passes it as one word, even with spaces in it.
  for (const auto& k : knobs) cmd += " '" + k + "'";
  cmd += " > /dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("fwmodel init failed: " + cmd);
}

Outcome ModelMachine::run(const std::vector<std::string>& args, const std::string* stdinText,
                          const std::vector<std::string>& env) {
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    Exec(program_, dir_, work_, args, env);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // With no text the pipe is closed at once and the child reads end of file.
  if (stdinText != nullptr) {
    // A child that exits without reading its input would otherwise kill the test process with
    // SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    (void)!::write(in[1], stdinText->data(), stdinText->size());
  }
  ::close(in[1]);
  Outcome r;
  // Both pipes are read as output arrives, so neither can fill up and stall the child.
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    // poll ignores an entry whose fd is -1, so a finished stream no longer wakes the loop.
    pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    // The 20 seconds restart with each arrival, so they limit silence and not the total run time.
    if (::poll(p, 2, 20000) <= 0) break;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0)
        (i == 0 ? outOpen : errOpen) = false;
      else
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  r.status = Status(ws);
  return r;
}

Outcome ModelMachine::runPty(const std::vector<std::string>& args, const std::vector<PtyStep>& steps) {
  int master = -1;
  // The child gets the pty as its controlling terminal and as stdin, stdout and stderr.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) Exec(program_, dir_, work_, args, {});
  std::string raw;
  // Offset in raw just past the last match. A prompt printed twice therefore needs two steps, and
  // the second cannot match the first printing again.
  size_t seen = 0;
  bool open = true;
  for (const auto& st : steps) {
    auto limit = Clock::now() + std::chrono::seconds(20);
    size_t at;
    // The search runs before the open test, so text that arrived just before the terminal closed
    // is still matched.
    while ((at = raw.find(st.after, seen)) == std::string::npos && open && Clock::now() < limit)
      open = Drain(master, &raw, 50);
    // A prompt that never came ends the script: later keys and signals are not sent, and the child
    // is left to finish or be killed below.
    if (at == std::string::npos) break;
    seen = at + st.after.size();
    // The keys must not arrive before the entry has turned the echo off.
    termios t{};
    while (Clock::now() < limit && ::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO)) Drain(master, &raw, 2);
    for (char k : st.keys) {
      (void)!::write(master, &k, 1);
      if (st.gapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(st.gapMs));
    }
    // Goes to the child process alone, not to its process group.
    if (st.signal != 0) ::kill(pid, st.signal);
  }
  // The master reads EIO once the child and its descendants are gone.
  auto limit = Clock::now() + std::chrono::seconds(20);
  int ws = 0;
  pid_t done = 0;
  // Both conditions are needed: output can remain after the child has ended, and a descendant can
  // hold the terminal open. Reading goes on while waiting, so a child blocked on a full terminal
  // can finish.
  while (Clock::now() < limit && (open || done == 0)) {
    if (open) open = Drain(master, &raw, 50);
    if (done == 0) done = ::waitpid(pid, &ws, WNOHANG);
  }
  Outcome r;
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &ws, 0);
  }
  termios t{};
  // Must be read before the master is closed, as the terminal settings are reached through it.
  r.echoAfter = ::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO);
  ::close(master);
  r.out = Crlf(raw);
  r.status = done == 0 ? -1 : Status(ws);
  return r;
}

// A file that does not exist reads as an empty string.
std::string ModelMachine::state(const std::string& name) const {
  std::ifstream in(dir_ + "/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void ModelMachine::write(const std::string& name, const std::string& data) const {
  // The temporary stream closes at the end of the statement, so the data is in the file before the
  // next run starts.
  std::ofstream(path(name), std::ios::binary | std::ios::trunc) << data;
}

std::string ModelMachine::read(const std::string& name) const {
  std::ifstream in(path(name), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> ModelMachine::journal() const {
  std::vector<std::string> lines;
  std::istringstream in(state("journal.txt"));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

}  // namespace fw::testkit
