/*
 * Prepares the flash contents, the controller settings and the opened device that the flash tests
 * start from. The image is generated from fixed seeds, goes into a temporary file and reaches the
 * board model through the knobs, which boot_config hands over. SetUp then opens the device and
 * allocates one user buffer. The sector helpers share that buffer, so each transfer overwrites the
 * data of the one before.
 */
#include "kxflash/kxflash_rig.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include "drivers/char/kxflash/kxflash_internal.h"

namespace kxrig {
// A 32-bit xorshift generator. A zero state would stay zero for good, so seed 0 becomes 1.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed ? seed : 1;
  for (auto &b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = (uint8_t)x;
  }
  return v;
}

std::vector<uint8_t> fixture_image() {
  std::vector<uint8_t> img(4u << 20, 0xff);
  const uint32_t sig = 0x0FF0A55A;
  memcpy(&img[0x10], &sig, 4);
  // FLMAP0 at 0x14: region base 0x40 (FRBA = 4 in 16-byte units); regions in 4 KiB units.
  const uint32_t flmap0 = 0x04 << 16;
  memcpy(&img[0x14], &flmap0, 4);
  // The low half of a word is the first block and the high half the last: 0x03ff0200 covers
  // 0x200000 to 0x3fffff, as filled below.
  const uint32_t regions[] = {0x00000000, 0x03ff0200, 0x01ff0001, 0x00000000};  // desc, BIOS, ME, GbE
  memcpy(&img[0x40], regions, sizeof(regions));
  auto me = random_bytes(0x1ff000, 7), bios = random_bytes(0x200000, 11);
  memcpy(&img[0x1000], me.data(), me.size());
  memcpy(&img[0x200000], bios.data(), bios.size());
  return img;
}

std::string write_fixture_image() {
  char path[] = "/tmp/kxflash-image-XXXXXX";
  int fd = mkstemp(path);
  auto img = fixture_image();
  bool ok = fd >= 0 && write(fd, img.data(), img.size()) == (ssize_t)img.size();
  if (fd >= 0) close(fd);
  return ok ? path : "";
}

khost_ich9_knobs fixture_knobs() {
  // Static, so the file is written once per process and later calls reuse its path.
  static std::string image = write_fixture_image();
  khost_ich9_knobs k;
  k.flash_size = 4u << 20;
  k.image = image;
  k.access_ns = 2000;  // fewer polls per cycle in virtual time
  return k;
}

khost_ich9_knobs locked(khost_ich9_knobs k, const u8 *menu, u16 preop) {
  k.flockdn = true;
  memcpy(k.opmenu, menu, 8);
  k.preop = preop;
  k.optype = 0x53ca;  // reads with address, status read, erase and program with address, ...
  return k;
}
}  // namespace kxrig

ktest::BootConfig FlashTest::boot_config() {
  ktest::BootConfig cfg = ProcessTest::boot_config();
  cfg.board = "appliance-ich9";
  khost_ich9_setup(knobs());
  return cfg;
}

void FlashTest::SetUp() {
  ProcessTest::SetUp();
  fd = (int)p.open("/dev/kxflash", O_RDWR);
  ASSERT_GE(fd, 0);
  ubuf = p.alloc(65536);
}

long FlashTest::read_sector(int sector, std::vector<uint8_t> *out) {
  long r = req(0x4745, sector, 0, ubuf);
  // The buffer is copied out even after a failed request, so callers must check the result before
  // the bytes.
  out->assign(65536, 0);
  p.read_mem(ubuf, out->data(), 65536);
  return r;
}

long FlashTest::write_sector(int sector, const std::vector<uint8_t> &data) {
  p.write_mem(ubuf, data.data(), data.size());
  return req(0x4745, sector, 1, ubuf);
}
