// The inline commands that talk to the management controller, on the board's two BMCs: the
// in-process model (no modelled latency) and the IPMI simulator over TCP (its VM serial
// port), both in real time. Prints the OEM requests each command sends and the µs per ioctl
// on each BMC, and their ratio. Each BMC runs in a child process with its own kernel.
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include "tarnmod/ipmi_sim.h"
#include "testing/abi.h"
#include "testing/harness.h"
#include "linux/khost_bmc.h"
#include "linux/module.h"

namespace {
constexpr unsigned kGet = 0x89a4, kSet = 0x89a5;

struct Command {
  const char *name;
  unsigned ioctl;
};
// One round: intercept, read, program the time-out (of the first pair), back to bypass; the
// requests are built in run() in this order.
const std::vector<Command> kRound = {
    {"101 intercept", kSet},
    {"get 1", kGet},
    {"105", kSet},
    {"101 bypass", kSet},
};
constexpr int kCount = 4;

struct Figures {
  int requests[kCount];
  double us[kCount];
};

size_t oem_requests() {
  size_t n = 0;
  for (const khost_bmc_request &r : khost_bmc_log()) n += r.cmd != 0x03;
  return n;
}

// Boots a kernel on the board whose BMC the knobs choose and times rounds of the commands.
Figures run(const khost_bmc_knobs &knobs, int rounds) {
  khost_bmc_set_knobs(knobs);
  ktest::BootConfig cfg;
  cfg.console_level = 3;
  cfg.board = "appliance-ich9";
  cfg.cmdline = "testnic.count=16";
  cfg.time = ktest::TimeMode::Real;
  cfg.module_dir = TARNMOD_MODULE_DIR;
  ktest::Kernel::boot(cfg);
  ktest::Proc p = ktest::Proc::spawn("bench");
  int fd = (int)p.syscall(41, 2 /* AF_INET */, 2 /* SOCK_DGRAM */, 0);
  uint64_t buf = p.alloc(4096);
  const std::vector<std::vector<uint8_t>> reqs = {ktest::encode_iil2(101, {15, 1}), ktest::encode_iil2(1, {15}),
                                                  ktest::encode_iil2(105, {0, 2}), ktest::encode_iil2(101, {15, 0})};
  auto issue = [&](size_t i) {
    p.write_mem(buf, reqs[i].data(), reqs[i].size());
    if (p.ioctl(fd, kRound[i].ioctl, buf) != 0) {
      fprintf(stderr, "inline_bmc_bench: %s fails\n", kRound[i].name);
      _exit(1);
    }
  };
  issue(1);  // loads the module
  Figures f = {};
  double total_us[kCount] = {};
  for (int r = 0; r < rounds; r++) {
    for (size_t i = 0; i < kRound.size(); i++) {
      khost_bmc_clear_log();
      auto t0 = std::chrono::steady_clock::now();
      issue(i);
      auto t1 = std::chrono::steady_clock::now();
      total_us[i] += std::chrono::duration<double, std::micro>(t1 - t0).count();
      f.requests[i] = (int)oem_requests();
    }
  }
  for (int i = 0; i < kCount; i++) f.us[i] = total_us[i] / rounds;
  p.run([] { return (long)delete_module("tarnmod"); });
  p.run([] {
    khost_bmc_remove();
    return 0L;
  });
  p.close(fd);
  p.exit(0);
  ktest::Kernel::halt();
  return f;
}

// Runs fn in a child and reads its figures back; false if the child failed.
bool in_child(Figures *out, const std::function<Figures()> &fn) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    Figures f = fn();
    ssize_t n = write(pipefd[1], &f, sizeof(f));
    _exit(n == (ssize_t)sizeof(f) ? 0 : 1);
  }
  close(pipefd[1]);
  ssize_t n = read(pipefd[0], out, sizeof(*out));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return n == (ssize_t)sizeof(*out) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
}  // namespace

int main() {
  Figures local, sim;
  khost_bmc_knobs knobs;
  knobs.latency_ms = 0;
  if (!in_child(&local, [&] { return run(knobs, 100); })) {
    fprintf(stderr, "inline_bmc_bench: the run on the in-process BMC failed\n");
    return 1;
  }
  std::string why = tarnmodtest::IpmiSim::missing();
  if (!why.empty()) {
    fprintf(stderr, "inline_bmc_bench: %s\n", why.c_str());
    return 1;
  }
  if (!in_child(&sim, [&] {
        tarnmodtest::IpmiSim s;
        if (!s.running()) {
          fprintf(stderr, "inline_bmc_bench: %s\n", s.error().c_str());
          _exit(1);
        }
        khost_bmc_knobs k;
        k.sim_port = s.serial_port();
        return run(k, 20);
      })) {
    fprintf(stderr, "inline_bmc_bench: the run on ipmi_sim failed\n");
    return 1;
  }
  printf("%-14s %9s %14s %14s %8s\n", "command", "requests", "in-process us", "ipmi_sim us", "ratio");
  for (int i = 0; i < kCount; i++)
    printf("%-14s %9d %14.1f %14.1f %8.2f\n", kRound[i].name, local.requests[i], local.us[i], sim.us[i],
           sim.us[i] / local.us[i]);
  for (int i = 0; i < kCount; i++)
    if (local.requests[i] != sim.requests[i])
      printf("note: %s sent %d requests on ipmi_sim\n", kRound[i].name, sim.requests[i]);
  return 0;
}
