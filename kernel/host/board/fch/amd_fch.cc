// The AMD FCH of "amd-fch": the SMBus controller 1022:790B (00:14.0), the LPC bridge
// 1022:790E (00:14.3), whose configuration word 0xA4 holds the IMC's configuration port with
// bit 0 set, the strap status dword at 0xFED80E80 (bit 2: the IMC runs), the configuration
// port (index, data: 0x5A enters, 0xA5 leaves, register 0x07 selects the logical device,
// registers 0x60/0x61 of device 9 hold the mailbox base) and the IMC mailbox (index, data).
// A scratch-RAM message (0x82 = 0, 0x83 = 0xB4, then 0x80 = 0x96) is answered in 0x82 after
// a few milliseconds of virtual time.
#include <cstdio>
#include <cstring>
#include <mutex>
#include "kernel/khost_internal.h"
#include "linux/khost_board.h"
#include "linux/khost_dev.h"
#include "linux/pci.h"

namespace {
constexpr unsigned kConfigPort = 0x3e, kMailbox = 0x0e80;
constexpr u64 kStrap = 0xFED80E80ULL;

struct Fch {
  std::mutex m;
  khost_fch_knobs k;
  bool in_config = false;
  u8 index = 0, ldn = 0;
  u8 mbox_index = 0, mbox[256] = {};
  bool answer_pending = false;
  u64 answer_due = 0;
  std::vector<std::string> accesses;
};
Fch *fch;
khost_fch_knobs pending;

void record(Fch *f, const char *dir, unsigned port, u64 v) {
  char line[48];
  snprintf(line, sizeof(line), "%s 0x%x 0x%02x", dir, port, (unsigned)v & 0xff);
  f->accesses.push_back(line);
}

u64 config_read(void *ctx, u64 off, int) {
  auto *f = (Fch *)ctx;
  std::lock_guard lk(f->m);
  u8 v = 0xff;
  if (off == 0) {
    v = f->index;
  } else if (f->in_config) {
    if (f->index == 0x07) v = f->ldn;
    if (f->ldn == 9 && f->index == 0x60) v = kMailbox >> 8;
    if (f->ldn == 9 && f->index == 0x61) v = kMailbox & 0xff;
  }
  record(f, "inb", kConfigPort + (unsigned)off, v);
  return v;
}

void config_write(void *ctx, u64 off, u64 v, int) {
  auto *f = (Fch *)ctx;
  std::lock_guard lk(f->m);
  record(f, "outb", kConfigPort + (unsigned)off, v);
  if (off == 0) {
    if (!f->in_config)
      f->in_config = v == 0x5a;
    else if (v == 0xa5)
      f->in_config = false;
    else
      f->index = (u8)v;
  } else if (f->in_config && f->index == 0x07) {
    f->ldn = (u8)v;
  }
}

u64 mbox_read(void *ctx, u64 off, int) {
  auto *f = (Fch *)ctx;
  std::lock_guard lk(f->m);
  if (f->answer_pending && khost::clock_fine_ns() >= f->answer_due) {
    f->mbox[0x82] = f->k.answer;
    f->answer_pending = false;
  }
  u8 v = off == 0 ? f->mbox_index : f->mbox[f->mbox_index];
  record(f, "inb", kMailbox + (unsigned)off, v);
  return v;
}

void mbox_write(void *ctx, u64 off, u64 v, int) {
  auto *f = (Fch *)ctx;
  std::lock_guard lk(f->m);
  record(f, "outb", kMailbox + (unsigned)off, v);
  if (off == 0) {
    f->mbox_index = (u8)v;
    return;
  }
  f->mbox[f->mbox_index] = (u8)v;
  if (f->mbox_index == 0x80 && v == 0x96 && f->mbox[0x82] == 0x00 && f->mbox[0x83] == 0xb4) {
    f->answer_pending = true;
    f->answer_due = khost::clock_fine_ns() + (u64)f->k.answer_ms * NSEC_PER_MSEC;
  }
}

u64 strap_read(void *ctx, u64, int) {
  auto *f = (Fch *)ctx;
  return 0x0f000001u | (f->k.imc_strap ? 1u << 2 : 0);
}
void strap_write(void *, u64, u64, int) {}

const khost_io_ops config_ops = {config_read, config_write};
const khost_io_ops mbox_ops = {mbox_read, mbox_write};
const khost_io_ops strap_ops = {strap_read, strap_write};

struct pci_dev *add_function(unsigned fn, u16 device, u32 class_) {
  khost_pci_desc d{};
  d.devfn = PCI_DEVFN(0x14, fn);
  d.vendor = 0x1022;
  d.device = device;
  d.class_ = class_;
  d.revision = 0x3a;
  return khost_pci_add(&d);
}
}  // namespace

void khost_fch_setup(const khost_fch_knobs &k) { pending = k; }

std::vector<std::string> khost_fch_accesses(void) {
  if (!fch) return {};
  std::lock_guard lk(fch->m);
  return fch->accesses;
}

namespace khost {
int board_amd_fch(void) {
  auto *f = new Fch;
  f->k = pending;
  if (khost_ioport_register(kConfigPort, 2, &config_ops, f, 100) ||
      khost_ioport_register(kMailbox, 2, &mbox_ops, f, 100) || khost_mmio_register(kStrap, 4, &strap_ops, f, 100)) {
    delete f;
    return -EBUSY;
  }
  fch = f;
  if (f->k.smbus && !add_function(0, 0x790b, 0x0c0500)) return -ENOMEM;
  if (f->k.lpc) {
    struct pci_dev *lpc = add_function(3, 0x790e, 0x060100);
    if (!lpc) return -ENOMEM;
    u16 port = kConfigPort | 1;  // the enable bit
    memcpy(&lpc->config[0xa4], &port, 2);
  }
  return 0;
}
}  // namespace khost
