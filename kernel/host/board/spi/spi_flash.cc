// The serial NOR flash chip behind the ICH9 SPI controller: JEDEC id, status register with
// WEL, WIP and BP bits, reads, page program, sector/block/chip erase and the status write,
// each busy for its modelled duration. The per-command path neither logs nor allocates.
#include <cstdio>
#include <cstring>
#include "board/spi/spi_internal.h"

namespace khost_spi {

bool Flash::load(const khost_ich9_knobs &k) {
  size = k.flash_size;
  bytes.assign(size, 0xff);
  status = k.status & ~(SR_WIP | SR_WEL);
  busy_until = 0;
  busy_total = 0;
  jedec[0] = k.jedec_vendor;
  jedec[1] = k.jedec_type;
  jedec[2] = 0;
  for (u32 s = size; s > 1; s >>= 1) jedec[2]++;
  if (k.image.empty()) return true;
  FILE *f = fopen(k.image.c_str(), "rb");
  if (!f) return false;
  size_t got = fread(bytes.data(), 1, size, f);
  fclose(f);
  return got == size;
}

bool Flash::busy(u64 now) const { return now < busy_until; }

void Flash::set_busy(u64 now, u64 ns) {
  busy_until = now + ns;
  busy_total += ns;
}

bool Flash::writes_blocked() const { return (status & SR_BP) != 0; }

u8 Flash::read_status(u64 now) const { return (u8)((status & ~SR_WIP) | (busy(now) ? SR_WIP : 0)); }

bool Flash::is_write(u8 op) {
  switch (op) {
    case OP_PP:
    case OP_SE:
    case OP_BE32:
    case OP_BE64:
    case OP_CE:
    case OP_CE2:
    case OP_WRSR:
      return true;
    default:
      return false;
  }
}

void Flash::erase(u32 addr, u32 len, u64 now, u64 ns) {
  if (!(status & SR_WEL) || writes_blocked()) return;
  addr &= ~(len - 1) & (size - 1);
  memset(&bytes[addr], 0xff, len);
  status &= ~SR_WEL;
  set_busy(now, ns);
}

// One command: op, its address, and data in (writes) or out (reads) of n bytes.
void Flash::command(u8 op, u32 addr, u8 *data, int n, u64 now, const khost_ich9_knobs &k) {
  if (busy(now) && op != OP_RDSR) return;  // a busy chip only answers the status read
  addr &= size - 1;
  switch (op) {
    case OP_RDID:
      for (int i = 0; i < n; i++) data[i] = i < 3 ? jedec[i] : 0;
      break;
    case OP_RDSR:
      for (int i = 0; i < n; i++) data[i] = read_status(now);
      break;
    case OP_WREN:
      status |= SR_WEL;
      break;
    case OP_WRDI:
      status &= ~SR_WEL;
      break;
    case OP_WRSR:
      if (!(status & SR_WEL)) break;
      if (n > 0) status = (u8)((status & (SR_WIP | SR_WEL)) | (data[0] & ~(SR_WIP | SR_WEL)));
      status &= ~SR_WEL;
      set_busy(now, k.wrsr_ns);
      break;
    case OP_READ:
    case OP_FAST_READ:  // the controller supplies the dummy byte of the fast read
      for (int i = 0; i < n; i++) data[i] = bytes[(addr + i) & (size - 1)];
      break;
    case OP_PP:
      if (!(status & SR_WEL) || writes_blocked()) break;
      for (int i = 0; i < n; i++) {
        u32 a = (addr & ~0xffu) | ((addr + i) & 0xffu);  // wraps inside its 256-byte page
        bytes[a] &= data[i];
      }
      status &= ~SR_WEL;
      set_busy(now, k.program_ns);
      break;
    case OP_SE:
      erase(addr, 4096, now, k.erase4_ns);
      break;
    case OP_BE32:
      erase(addr, 32768, now, k.erase32_ns);
      break;
    case OP_BE64:
      erase(addr, 65536, now, k.erase64_ns);
      break;
    case OP_CE:
    case OP_CE2:
      erase(0, size, now, k.chip_erase_ns);
      break;
    default:
      break;
  }
}

}  // namespace khost_spi
