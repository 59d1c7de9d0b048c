// The kxflash step: sector 0 read through /dev/kxflash (its first bytes and the cycles it
// took), then a pattern written to the last sector and read back.
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <vector>
#include "kxflash/kxflash_call.h"
#include "testing/init_steps.h"
#include "linux/khost_board.h"
#include "linux/khost_spi.h"

namespace {
long transfer(ktest::Proc &init, int fd, int sector, int rw, uint64_t buf) {
  return kxrig::request(init, fd, 0x4745, sector, rw, buf);
}

// A failed open or a failed transfer before the read-back ends the step at once, with text that
// names the operation and its error. The write goes to the last sector, away from the one just
// read.
ktest::InitStepRegistrar step("kxflash", [](ktest::Proc &init, const auto &say) -> std::string {
  if (khost_board_name() != "appliance-ich9") {
    say("no ICH9 board: skipped");
    return "";
  }
  int fd = (int)init.open("/dev/kxflash", O_RDWR);
  if (fd < 0) return "open /dev/kxflash: " + std::to_string(fd);
  uint64_t buf = init.alloc(65536);
  // Cleared here so that the cycles reported below belong to the read of sector 0 alone.
  khost_ich9_stats_clear();
  long r = transfer(init, fd, 0, 0, buf);
  if (r) return "read of sector 0: " + std::to_string(r);
  std::vector<uint8_t> got(65536);
  init.read_mem(buf, got.data(), got.size());
  char line[128];
  int n = snprintf(line, sizeof(line), "sector 0:");
  for (int i = 0; i < 16; i++) n += snprintf(line + n, sizeof(line) - n, " %02x", got[i]);
  say(line);
  say("cycles: " + std::to_string(khost_ich9_stats().sw_cycles + khost_ich9_stats().hw_cycles));
  // A 4 MiB chip has 4194304 / 65536 = 64 sectors, so the last one is 63.
  int last = (int)(khost_ich9_knobs_now().flash_size / 65536) - 1;
  std::vector<uint8_t> pattern(65536);
  // Seven is odd, so the bytes 1, 8, 15 and so on take all 256 values before they repeat.
  for (size_t i = 0; i < pattern.size(); i++) pattern[i] = (uint8_t)(i * 7 + 1);
  init.write_mem(buf, pattern.data(), pattern.size());
  r = transfer(init, fd, last, 1, buf);
  if (r) return "write of sector " + std::to_string(last) + ": " + std::to_string(r);
  // Zeroes replace the pattern in user memory, so a read that copies nothing can't pass as a
  // match.
  std::fill(got.begin(), got.end(), 0);
  init.write_mem(buf, got.data(), got.size());
  r = transfer(init, fd, last, 0, buf);
  init.read_mem(buf, got.data(), got.size());
  say("sector " + std::to_string(last) +
      " written and read back: " + (r == 0 && got == pattern ? "same" : "different"));
  init.close(fd);
  return r == 0 && got == pattern ? "" : "read-back differs";
});
}  // namespace
