/*
 * Runs ipmi_sim as a child process on loopback ports and talks to it for a test. The constructor
 * writes the configuration into a fresh directory, forks the simulator and waits for its serial
 * greeting and its console prompt; a failure leaves a text in error_ and no running pid. After
 * that, raw starts one ipmitool process per request, while console sends commands over a single
 * connection kept open for the object's life, and state parses what console returns. The
 * destructor closes that connection, ends the child and removes the directory.
 */
#include "tarnmod/ipmi_sim.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace tarnmodtest {
namespace {
using Clock = std::chrono::steady_clock;

// Looks for an executable in each PATH directory, as execvp will later; empty PATH entries are
// skipped.
bool on_path(const char *tool) {
  const char *path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && access((d + "/" + tool).c_str(), X_OK) == 0) return true;
  return false;
}

// A port the kernel gave a socket bound to 127.0.0.1:0, then freed.
unsigned short free_port(int type) {
  // The type matters because UDP and TCP ports are separate: the LAN channel needs a datagram
  // port, the others stream ports. A failure at any step gives 0.
  int fd = socket(AF_INET, type, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  unsigned short port = 0;
  if (fd >= 0 && bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0 && getsockname(fd, (struct sockaddr *)&a, &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// The caller owns the returned descriptor; -1 means no connection. Close-on-exec keeps it out of
// the ipmitool children that raw starts.
int connect_to(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, (struct sockaddr *)&a, sizeof(a)) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Reads until the text so far ends with tail, for at most ms; telnet negotiation (IAC and two
// bytes) is dropped.
bool read_until(int fd, const std::string &tail, std::string *text, int ms) {
  // The deadline is fixed once, so a peer that keeps sending small pieces cannot stretch the wait
  // beyond ms.
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  // Counts the negotiation bytes still to drop. It lives outside the read loop, so a sequence
  // split between two reads is still removed whole: 0xFF sets it to 2 and the next two bytes take
  // it to 0.
  int iac = 0;
  // The size test comes first because the subtraction would wrap on a shorter text. The tail must
  // be the very end: "ok\n> " matches "> ", but "> ok" reads on.
  while (text->size() < tail.size() || text->compare(text->size() - tail.size(), tail.size(), tail) != 0) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    struct pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; i++) {
      if (iac) {
        iac--;
      } else if ((unsigned char)buf[i] == 0xFF) {
        // Carriage returns are dropped as well, so lines end in a bare newline; console relies on
        // that to find its echo.
        iac = 2;
      } else if (buf[i] != '\r') {
        text->push_back(buf[i]);
      }
    }
  }
  return true;
}

// Runs argv with stdout and stderr into *out; its exit status (-1 if it did not run).
int run(const std::vector<std::string> &args, std::string *out) {
  int pipefd[2];
  // Both pipe ends close on exec, while the copies made by dup2 stay open, so the tool holds the
  // pipe only as its stdout and stderr.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    execvp(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers inherited from the test process.
    _exit(127);
  }
  // The parent's write end must go before the loop, or read would never see the end of the output.
  close(pipefd[1]);
  char buf[512];
  // The output is drained before waitpid: a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof(buf))) > 0;) out->append(buf, (size_t)n);
  close(pipefd[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

std::string IpmiSim::missing() {
  if (!on_path("ipmi_sim")) return "missing: ipmi_sim (openipmi; run scripts/install-deps)";
  if (!on_path("ipmitool")) return "missing: ipmitool (ipmitool; run scripts/install-deps)";
  if (!*BMC_SIM_PLUGIN || access(BMC_SIM_PLUGIN, R_OK) != 0)
    return "missing: the BMC plugin of ipmi_sim (libopenipmi-dev; run scripts/install-deps and configure again)";
  return "";
}

// The constructor does not report failure by itself: callers check running() and then error().
IpmiSim::IpmiSim() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/zent-ipmi-sim-XXXXXX";
  if (!mkdtemp(tmpl)) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  mkdir((dir_ + "/state").c_str(), 0700);
  lan_ = free_port(SOCK_DGRAM);
  serial_ = free_port(SOCK_STREAM);
  console_ = free_port(SOCK_STREAM);
  std::random_device rd;
  // Two 32-bit values at eight hex digits each make 16 characters, which with the terminator fill
  // the array exactly.
  char pw[17];
  snprintf(pw, sizeof(pw), "%08x%08x", rd(), rd());
  password_ = pw;
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // simulator is forked.
  std::ofstream(dir_ + "/lan.conf") << "name \"zentbmc\"\n"
                                    << "set_working_mc 0x20\n"
                                    << "  startlan 1\n"
                                    << "    addr 127.0.0.1 " << lan_ << "\n"
                                    << "    priv_limit admin\n"
                                    << "    allowed_auths_admin md5\n"
                                    << "    guid a123456789abcdefa123456789abcdef\n"
                                    << "  endlan\n"
                                    << "  serial 15 127.0.0.1 " << serial_ << " codec VM\n"
                                    << "  user 2 true \"zent\" \"" << password_ << "\" admin 10 md5\n"
                                    << "console 127.0.0.1 " << console_ << "\n"
                                    << "loadlib \"" << BMC_SIM_PLUGIN << "\" \"\"\n";
  std::ofstream(dir_ + "/cmds") << "mc_setbmc 0x20\n"
                                << "mc_add 0x20 0 no-device-sdrs 0x23 9 8 0x9f 0x1291 0xf02\n"
                                << "mc_enable 0x20\n";
  std::vector<std::string> args = {"ipmi_sim", "-n",           "-c", dir_ + "/lan.conf",
                                   "-f",       dir_ + "/cmds", "-s", dir_ + "/state"};
  std::vector<char *> argv;
  // argv points into args, which must stay alive and unchanged until the fork.
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string log = dir_ + "/ipmi_sim.log";
  pid_ = fork();
  if (pid_ == 0) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execvp("ipmi_sim", argv.data());
    _exit(127);
  }
  // The serial port takes a client once the simulator is up: it greets, and the client goes
  // (the port takes one at a time; the kernel's is the next).
  auto end = Clock::now() + std::chrono::seconds(5);
  int fd = -1;
  while (fd < 0 && Clock::now() < end) {
    int status;
    // Checking for an exit on each turn reports an early death at once, with the log as the
    // reason, instead of after five seconds. The child is reaped here, so pid_ is cleared to keep
    // the destructor from signalling a reused pid.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::ifstream in(log);
      error_ = "ipmi_sim exited: " + std::string(std::istreambuf_iterator<char>(in), {});
      return;
    }
    fd = connect_to(serial_);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string greeting;
  // The greeting counts as complete once the text ends in byte 0xa1.
  if (fd < 0 || !read_until(fd, "\xa1", &greeting, 2000)) error_ = "ipmi_sim's serial port did not answer";
  if (fd >= 0) close(fd);
  console_fd_ = connect_to(console_);
  std::string prompt;
  // The first prompt must be consumed here; left unread, it would end the first console call
  // before the command's echo arrived.
  if (error_.empty() && (console_fd_ < 0 || !read_until(console_fd_, "> ", &prompt, 2000)))
    error_ = "ipmi_sim's console did not answer";
  // A simulator that runs but does not answer is killed and reaped, so running() is false whenever
  // error_ is set.
  if (!error_.empty()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

IpmiSim::~IpmiSim() {
  if (console_fd_ >= 0) close(console_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    auto end = Clock::now() + std::chrono::seconds(2);
    int status;
    // 0 means the child is still running. It gets two seconds to leave after SIGTERM, then SIGKILL
    // and a blocking wait, so no zombie remains.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (!dir_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Returns the exit status from run, so -1 also covers a tool that was ended by a signal. answer
// must not be null; out may be, and gets the full text, including error messages.
int IpmiSim::raw(uint8_t cmd, const std::vector<uint8_t> &data, std::vector<uint8_t> *answer, std::string *out) {
  char port[8];
  snprintf(port, sizeof(port), "%u", (unsigned)lan_);
  std::vector<std::string> args = {"ipmitool", "-I", "lanplus", "-C", "3",       "-H",  "127.0.0.1", "-p",
                                   port,       "-U", "zent",    "-P", password_, "raw", "0x3a"};
  auto hex = [](uint8_t b) {
    char t[8];
    snprintf(t, sizeof(t), "0x%02x", b);
    return std::string(t);
  };
  args.push_back(hex(cmd));
  for (uint8_t b : data) args.push_back(hex(b));
  std::string text;
  int status = run(args, &text);
  if (out) *out = text;
  answer->clear();
  std::istringstream in(text);
  // Only a successful run is parsed, since error text is not hex and stoul would throw on it.
  // Output " 01 0a ff" gives the bytes 1, 10 and 255.
  for (std::string tok; status == 0 && in >> tok;) answer->push_back((uint8_t)std::stoul(tok, nullptr, 16));
  return status;
}

// Returns "" on a failed write, a timeout or a missing echo, which a caller cannot tell from a
// command that prints nothing.
std::string IpmiSim::console(const std::string &command) {
  std::string line = command + "\n", text;
  if (write(console_fd_, line.data(), line.size()) != (ssize_t)line.size()) return "";
  if (!read_until(console_fd_, "> ", &text, 3000)) return "";
  // The simulator's log lines (LAN sessions), the echo of the command, its output, the
  // prompt.
  size_t echo = text.rfind(line);
  if (echo == std::string::npos) return "";
  size_t start = echo + line.size();
  // The 2 is the length of the "> " prompt that read_until stopped on.
  return text.substr(start, text.size() - start - 2);
}

bool IpmiSim::state(bmc::State *s, std::string *text) {
  unsigned mask, mode, status, index, enabled, expiries;
  *text = console("bmc_state");
  // Parsing starts at the mask, so text before it does no harm. All six values must convert,
  // otherwise *s stays untouched; the 0 stored before expiries is a field this line of output does
  // not carry.
  size_t at = text->find("mask 0x");
  if (at == std::string::npos ||
      sscanf(text->c_str() + at, "mask 0x%x mode 0x%x status %u wd_index %u wd_enabled %u expiries %u", &mask, &mode,
             &status, &index, &enabled, &expiries) != 6)
    return false;
  *s = {(uint8_t)mask, (uint8_t)mode, (uint8_t)status, (uint8_t)index, enabled != 0, 0, expiries};
  return true;
}

}  // namespace tarnmodtest
