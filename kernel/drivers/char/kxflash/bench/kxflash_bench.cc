// Sector reads and writes through /dev/kxflash under software sequencing (an open controller)
// and hardware sequencing (the BIOS's lock-down). Per sector: SPI cycles, register accesses,
// modelled flash busy time, virtual time and host time; then the hardware/software ratio of
// each. Each mode boots its own kernel in a child process (a kernel boots once per process).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "linux/khost_spi.h"
#include "kxflash/kxflash_call.h"

namespace {
constexpr int kReads = 16, kWrites = 2;

struct Figures {
  double cycles, accesses, flash_ms, virtual_ms, host_ms;
};
struct Mode {
  const char *name;
  bool locked;
};

long transfer(ktest::Proc &p, int fd, int sector, int rw, uint64_t buf) {
  return kxrig::request(p, fd, 0x4745, sector, rw, buf);
}

// n sector operations of kind rw, as per-sector averages; false when one failed.
bool measure(ktest::Proc &p, int fd, uint64_t buf, int rw, int n, Figures *f) {
  khost_ich9_stats_clear();
  u64 busy = khost_ich9_flash_busy_ns();
  unsigned long j = ktest::Kernel::jiffies();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++)
    if (transfer(p, fd, 8 + i, rw, buf)) return false;
  double host = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  khost_ich9_counts c = khost_ich9_stats();
  f->cycles = (double)(c.sw_cycles + c.hw_cycles) / n;
  f->accesses = (double)c.accesses / n;
  f->flash_ms = (double)(khost_ich9_flash_busy_ns() - busy) / 1e6 / n;
  f->virtual_ms = (double)(ktest::Kernel::jiffies() - j) / n;
  f->host_ms = host / n;
  return true;
}

// In the child: boots the board in one mode and measures reads, then writes.
bool run_mode(const Mode &m, Figures out[2]) {
  khost_ich9_knobs k;
  k.flash_size = 4u << 20;
  if (m.locked) {
    const u8 menu[8] = {0x03, 0x0b, 0x05, 0xd8, 0x02, 0x9f, 0x01, 0x04};
    k.flockdn = true;
    memcpy(k.opmenu, menu, 8);
    k.preop = 0x5006;
    k.optype = 0x53ca;
  }
  khost_ich9_setup(k);
  ktest::BootConfig cfg;
  cfg.console_level = 3;
  cfg.board = "appliance-ich9";
  ktest::Kernel::boot(cfg);
  ktest::Proc p = ktest::Proc::spawn("bench");
  int fd = (int)p.open("/dev/kxflash", O_RDWR);
  if (fd < 0) return false;
  uint64_t buf = p.alloc(65536);
  std::vector<uint8_t> data(65536);
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 13 + 5);
  p.write_mem(buf, data.data(), data.size());
  bool ok = measure(p, fd, buf, 0, kReads, &out[0]) && measure(p, fd, buf, 1, kWrites, &out[1]);
  p.close(fd);
  p.exit(0);
  return ok;
}

bool in_child(const Mode &m, Figures out[2]) {
  int fds[2];
  if (pipe(fds)) return false;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Figures f[2] = {};
    bool ok = run_mode(m, f);
    ssize_t w = ok ? write(fds[1], f, sizeof(f)) : 0;
    _exit(w == (ssize_t)sizeof(f) ? 0 : 1);
  }
  close(fds[1]);
  ssize_t got = read(fds[0], out, 2 * sizeof(Figures));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return got == (ssize_t)(2 * sizeof(Figures)) && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}
}  // namespace

int main() {
  const Mode modes[] = {{"software", false}, {"hardware", true}};
  Figures f[2][2];
  for (int i = 0; i < 2; i++)
    if (!in_child(modes[i], f[i])) {
      fprintf(stderr, "kxflash_bench: the %s sequencing run failed\n", modes[i].name);
      return 1;
    }
  const char *ops[] = {"read", "write"};
  printf("per 64 KiB sector (%d reads, %d writes per mode; access 100 ns, SPI byte 240 ns)\n", kReads, kWrites);
  printf("%-6s %-10s %9s %12s %12s %12s %10s\n", "op", "sequencing", "cycles", "accesses", "flash ms", "virtual ms",
         "host ms");
  for (int op = 0; op < 2; op++)
    for (int i = 0; i < 2; i++) {
      const Figures &x = f[i][op];
      printf("%-6s %-10s %9.0f %12.0f %12.2f %12.2f %10.2f\n", ops[op], modes[i].name, x.cycles, x.accesses, x.flash_ms,
             x.virtual_ms, x.host_ms);
    }
  printf("hardware/software:\n");
  for (int op = 0; op < 2; op++) {
    const Figures &h = f[1][op], &s = f[0][op];
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    printf("%-6s cycles %.2f  accesses %.2f  flash %.2f  virtual %.2f  host %.2f\n", ops[op], ratio(h.cycles, s.cycles),
           ratio(h.accesses, s.accesses), ratio(h.flash_ms, s.flash_ms), ratio(h.virtual_ms, s.virtual_ms),
           ratio(h.host_ms, s.host_ms));
  }
  return 0;
}
