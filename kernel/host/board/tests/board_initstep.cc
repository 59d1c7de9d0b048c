// The board step: the platform flags, the recorded boot CPU, and on the sm platform of the ICH9
// board the power button's status file before and after a modelled press.
#include <fcntl.h>
#include "testing/init_steps.h"
#include "linux/kexec.h"
#include "linux/khost_board.h"
#include "linux/reboot.h"

namespace {
std::string read_status(ktest::Proc &init) {
  int fd = (int)init.open("/proc/pwr_button/status", O_RDONLY);
  if (fd < 0) return "";
  uint64_t buf = init.alloc(16);
  long n = init.read(fd, buf, 16);
  std::string s(n > 0 ? (size_t)n : 0, '\0');
  if (n > 0) init.read_mem(buf, s.data(), s.size());
  init.close(fd);
  return s;
}

ktest::InitStepRegistrar board("board", [](ktest::Proc &init, const auto &say) -> std::string {
  say("platform_is_azure " + std::to_string(platform_is_azure) + ", platform_is_pelto " +
      std::to_string(platform_is_pelto) + ", platform_is_sm " + std::to_string(platform_is_sm));
  say("boot cpu " + std::to_string(kexec_boot_cpu));
  if (!platform_is_sm || khost_board_name() != "appliance-ich9") {
    say("no plat=sm on the appliance-ich9 board: the power button is skipped");
    return "";
  }
  std::string before = read_status(init);
  say("/proc/pwr_button/status before a press: " + before.substr(0, before.find('\n')));
  auto results = khost_ich9_button(true);
  khost_ich9_button(false);
  for (auto &r : results) say("irq 16 " + r.name + ": " + (r.ret == IRQ_HANDLED ? "handled" : "not its own"));
  std::string after = read_status(init);
  say("/proc/pwr_button/status after a press and release: " + after.substr(0, after.find('\n')));
  return before == "0\n" && after == "1\n" ? "" : "the status did not latch";
});
}  // namespace
