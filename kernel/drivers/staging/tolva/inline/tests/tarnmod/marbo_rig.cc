/*
 * Boots the test kernel with the fixture's board, command line and module directory, then gives
 * tests their way to the loaded module and its BMC. Module functions and the operation vector are
 * found by symbol and run in process p, so load() has to come first. The /proc helpers use p's own
 * system calls and pass data through its buffer ubuf.
 */
#include "tarnmod/marbo_rig.h"
#include <fcntl.h>
#include <ostream>
#include "iom_vector.h"

namespace tarnmodtest {

std::ostream &operator<<(std::ostream &os, const Oem &o) {
  os << "cmd " << std::hex << o.cmd << " {";
  for (uint8_t b : o.data) os << " " << (int)b;
  os << " } -> {";
  for (uint8_t b : o.answer) os << " " << (int)b;
  return os << " }" << std::dec;
}

ktest::BootConfig Marbo::boot_config() {
  ktest::BootConfig cfg = KernelTest::boot_config();
  cfg.cmdline = cmdline();
  cfg.board = board();
  cfg.module_dir = TARNMOD_MODULE_DIR;
  return cfg;
}

// Resets (0x03) are left out because a timer sends them, which would upset exact comparisons.
// Clearing the log drops them too, so count them before calling this.
std::vector<Oem> Marbo::oem() {
  std::vector<Oem> out;
  for (const khost_bmc_request &r : khost_bmc_log())
    if (r.cmd != 0x03) out.push_back({r.cmd, r.data, r.answer});
  khost_bmc_clear_log();
  return out;
}

// The hook is read afresh on each call, as loading, failing to set up or reloading can change
// which vector it points to.
const struct iom_vector *Marbo::vec() { return *(const struct iom_vector **)module_symbol("iom_hook"); }

int Marbo::set_watchdog_timeout(int ms, int enabled) {
  auto *f = sym<int(int, int)>("_Z20set_watchdog_timeoutii");
  return (int)in_proc([&] { return (long)f(ms, enabled); });
}

std::vector<std::string> Marbo::read_wd_timeout(size_t n) {
  int fd = (int)p.open("/proc/net/iom/wd_timeout", O_RDONLY);
  EXPECT_GE(fd, 0);
  std::vector<std::string> chunks;
  for (;;) {
    long r = p.read(fd, ubuf, n);
    if (r <= 0) break;
    std::string s(r, '\0');
    p.read_mem(ubuf, s.data(), (size_t)r);
    chunks.push_back(s);
  }
  p.close(fd);
  return chunks;
}

long Marbo::write_wd_timeout(const std::string &text) {
  int fd = (int)p.open("/proc/net/iom/wd_timeout", O_WRONLY);
  if (fd < 0) return fd;
  p.write_mem(ubuf, text.data(), text.size());
  long r = p.write(fd, ubuf, text.size());
  p.close(fd);
  return r;
}

}  // namespace tarnmodtest
