#pragma once
// A booted "appliance-ich9" kernel with the boot-flash device, a process that opened it,
// and the fixture flash image.
#include <string>
#include <vector>
#include "kxflash/kxflash_call.h"
#include "testing/fixture.h"
#include "linux/khost_spi.h"

namespace kxrig {
// 4 MiB: a flash descriptor (signature 0x0FF0A55A at 0x10, its region table) and regions
// filled from a fixed seed.
std::vector<uint8_t> fixture_image();
std::string write_fixture_image();  // into a temporary file; its path
khost_ich9_knobs fixture_knobs();   // a 4 MiB chip backed by the fixture image, BIOSWE clear
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed);
// The BIOS's lock-down: FLOCKDN with FDV, this OPMENU and PREOP.
inline constexpr u8 kLockedMenu[8] = {0x03, 0x0b, 0x05, 0xd8, 0x02, 0x9f, 0x01, 0x04};
khost_ich9_knobs locked(khost_ich9_knobs k, const u8 *menu = kLockedMenu, u16 preop = 0x5006);
}  // namespace kxrig

class FlashTest : public ProcessTest {
 protected:
  ktest::BootConfig boot_config() override;
  virtual khost_ich9_knobs knobs() { return kxrig::fixture_knobs(); }
  void SetUp() override;
  long req(unsigned cmd, int sector, int rw, uint64_t buf) { return kxrig::request(p, fd, cmd, sector, rw, buf); }
  long read_sector(int sector, std::vector<uint8_t> *out);
  long write_sector(int sector, const std::vector<uint8_t> &data);
  int fd = -1;
  uint64_t ubuf = 0;  // 64 KiB of user memory
};
