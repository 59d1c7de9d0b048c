/*
 * Models the flash chip that the controller code drives: command() carries out one opcode at the
 * time the caller passes in, and a later call finds the chip busy for as long as its own time is
 * below busy_until.
 */
#pragma once
// Internal to the ICH9 SPI model: the flash chip and the controller's register file.
#include <mutex>
#include <vector>
#include "linux/khost_spi.h"

namespace khost_spi {

enum : u8 {
  OP_WRSR = 0x01,
  OP_PP = 0x02,
  OP_READ = 0x03,
  OP_WRDI = 0x04,
  OP_RDSR = 0x05,
  OP_WREN = 0x06,
  OP_FAST_READ = 0x0b,
  OP_SE = 0x20,
  OP_BE32 = 0x52,
  OP_CE = 0x60,
  OP_RDID = 0x9f,
  OP_CE2 = 0xc7,
  OP_BE64 = 0xd8,
};
enum : u8 { SR_WIP = 0x01, SR_WEL = 0x02, SR_BP = 0x1c };

struct Flash {
  std::vector<u8> bytes;
  u32 size = 0;
  // The WIP bit is not kept here; read_status() works it out from busy_until.
  u8 status = 0;
  u8 jedec[3] = {};
  u64 busy_until = 0, busy_total = 0;

  bool load(const khost_ich9_knobs &k);
  bool busy(u64 now) const;
  u8 read_status(u64 now) const;
  bool writes_blocked() const;
  static bool is_write(u8 op);
  void command(u8 op, u32 addr, u8 *data, int n, u64 now, const khost_ich9_knobs &k);

 private:
  void set_busy(u64 now, u64 ns);
  void erase(u32 addr, u32 len, u64 now, u64 ns);
};

}  // namespace khost_spi
