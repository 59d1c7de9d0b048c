// The ICH9 LPC bridge (8086:2916 at 00:1f.0) with its SPI controller: RCBA and BIOS_CNTL in
// configuration space, the SPI register window at RCBA + 0x3800 and GCS at RCBA + 0x3410.
// Accesses of any width are split into bytes; a write that reaches HSFC or SSFC with its go
// bit starts a cycle. A cycle acts on the flash at once and stays in progress until its
// virtual deadline (the SPI transfer, and for an atomic cycle with the hardware poll the
// flash's busy time).
#include <algorithm>
#include <cstring>
#include "board/spi/spi_internal.h"
#include "kernel/khost_internal.h"
#include "linux/jiffies.h"
#include "linux/khost_dev.h"
#include "linux/pci.h"

namespace {
using namespace khost_spi;

constexpr u64 kWindow = 0x3800, kWindowLen = 0xd4, kGcs = 0x3410;
enum : unsigned {
  HSFS = 0x04,
  HSFC = 0x06,
  FADDR = 0x08,
  FDATA0 = 0x10,
  PR0 = 0x74,
  SSFS = 0x90,
  SSFC = 0x91,
  PREOP = 0x94,
  OPTYPE = 0x96,
  OPMENU = 0x98,
  BBAR = 0xa0,
};
enum : u16 { HSFS_FDONE = 1, HSFS_FCERR = 2, HSFS_AEL = 4, HSFS_SCIP = 0x20, HSFS_FDV = 0x4000, HSFS_FLOCKDN = 0x8000 };
enum : u8 { SSFS_SCIP = 1, SSFS_CDS = 4, SSFS_FCERR = 8, SSFS_AEL = 0x10 };
constexpr u64 kSpiByteNs = 240;  // 8 clocks at 33 MHz

struct Ich9 {
  std::mutex m;
  khost_ich9_knobs k;
  Flash flash;
  u8 regs[kWindowLen] = {};
  u32 gcs = 0;
  u8 bios_cntl = 0;
  u64 rcba = 0;
  u64 sw_due = 0, hw_due = 0;
  bool sw_running = false, hw_running = false;
  u8 sw_result = 0;   // SSFS bits set when the cycle ends
  u16 hw_result = 0;  // HSFS bits set when the cycle ends
  khost_ich9_counts counts{};
  struct pci_dev *pdev = nullptr;
  struct khost_device dev = {};  // ends cycles at device points and gives their deadline
};
Ich9 *chip;
khost_ich9_knobs pending;

u64 get(const Ich9 *c, unsigned off, int n) {
  u64 v = 0;
  for (int i = 0; i < n && off + i < kWindowLen; i++) v |= (u64)c->regs[off + i] << (8 * i);
  return v;
}
void put(Ich9 *c, unsigned off, u64 v, int n) {
  for (int i = 0; i < n && off + i < kWindowLen; i++) c->regs[off + i] = (u8)(v >> (8 * i));
}

// Cycles whose deadline passed end now; true if one did.
bool settle(Ich9 *c, u64 now) {
  bool ended = false;
  if (c->sw_running && now >= c->sw_due && !c->k.scip_stuck) {
    c->sw_running = false;
    c->regs[SSFS] = (u8)((c->regs[SSFS] & ~SSFS_SCIP) | c->sw_result);
    ended = true;
  }
  if (c->hw_running && now >= c->hw_due && !c->k.fdone_never) {
    c->hw_running = false;
    put(c, HSFS, (get(c, HSFS, 2) & ~HSFS_SCIP) | c->hw_result, 2);
    ended = true;
  }
  return ended;
}

bool device_step(struct khost_device *d) {
  auto *c = (Ich9 *)d->ctx;
  std::lock_guard lk(c->m);
  return settle(c, khost::clock_fine_ns());
}

// The jiffy in which the earliest cycle in progress ends (a stuck one has none).
bool device_deadline(struct khost_device *d, unsigned long *due) {
  auto *c = (Ich9 *)d->ctx;
  std::lock_guard lk(c->m);
  bool sw = c->sw_running && !c->k.scip_stuck, hw = c->hw_running && !c->k.fdone_never;
  if (!sw && !hw) return false;
  u64 ns = sw && hw ? std::min(c->sw_due, c->hw_due) : sw ? c->sw_due : c->hw_due;
  *due = INITIAL_JIFFIES + (unsigned long)((ns + NSEC_PER_MSEC - 1) / NSEC_PER_MSEC);
  return true;
}

bool protected_range(const Ich9 *c, u32 addr) {
  for (unsigned i = 0; i < 5; i++) {
    u32 pr = (u32)get(c, PR0 + 4 * i, 4);
    if (!(pr & 0x80000000u)) continue;
    u32 base = (pr & 0x1fff) << 12, limit = ((pr >> 16) & 0x1fff) << 12 | 0xfff;
    if (addr >= base && addr <= limit) return true;
  }
  return false;
}

// Whether a write-kind opcode at addr is refused by the chipset (BIOSWE, ranges, the knob).
bool refused(const Ich9 *c, u8 op, u32 addr, int n) {
  if (c->k.fcerr_addr >= 0 && (long long)addr <= c->k.fcerr_addr && c->k.fcerr_addr < (long long)addr + (n ? n : 1))
    return true;
  if (!Flash::is_write(op)) return false;
  return !(c->bios_cntl & 1) || (op != OP_WRSR && protected_range(c, addr));
}

void sw_cycle(Ich9 *c, u64 now) {
  u32 ssfc = (u32)get(c, SSFC, 2);
  put(c, SSFC, ssfc & ~2u, 2);  // SCGO reads back clear
  unsigned cop = (ssfc >> 4) & 7, spop = (ssfc >> 3) & 1;
  u8 op = c->regs[OPMENU + cop];
  unsigned type = (get(c, OPTYPE, 2) >> (2 * cop)) & 3;
  bool with_addr = type & 2, is_write = type & 1, atomic = ssfc & 4;
  int n = (ssfc & 0x4000) ? (int)((ssfc >> 8) & 0x3f) + 1 : 0;
  u32 addr = with_addr ? (u32)get(c, FADDR, 4) & 0xffffff : 0;
  c->counts.sw_cycles++;
  c->counts.sw_count[n]++;
  c->counts.by_opcode[op]++;
  c->counts.last_addr[op] = with_addr ? addr : -1;
  c->regs[SSFS] |= SSFS_SCIP;
  c->sw_running = true;
  u64 spi = (1 + (with_addr ? 3 : 0) + (op == OP_FAST_READ ? 1 : 0) + n) * kSpiByteNs;
  if (refused(c, op, addr, n)) {
    c->sw_result = SSFS_FCERR;
    c->sw_due = now + spi;
    return;
  }
  if (atomic) {
    u8 pre = c->regs[PREOP + spop];
    c->counts.by_opcode[pre]++;
    c->counts.last_prefix[op] = pre;
    c->flash.command(pre, 0, nullptr, 0, now, c->k);
    spi += kSpiByteNs;
  } else {
    c->counts.last_prefix[op] = 0;
  }
  c->flash.command(op, addr, &c->regs[FDATA0], n, now, c->k);
  (void)is_write;
  c->sw_result = SSFS_CDS;
  c->sw_due = now + spi;
  if (atomic && c->k.hw_poll && c->flash.busy_until > c->sw_due) c->sw_due = c->flash.busy_until;
}

void hw_cycle(Ich9 *c, u64 now) {
  u16 hsfc = (u16)get(c, HSFC, 2);
  put(c, HSFC, hsfc & ~1u, 2);
  unsigned kind = (hsfc >> 1) & 3;
  int n = ((hsfc >> 8) & 0x3f) + 1;
  u32 addr = (u32)get(c, FADDR, 4) & 0xffffff;
  c->counts.hw_cycles++;
  put(c, HSFS, get(c, HSFS, 2) | HSFS_SCIP, 2);
  c->hw_running = true;
  c->hw_due = now + (4 + n) * kSpiByteNs;
  u8 op = kind == 0 ? OP_READ : kind == 2 ? OP_PP : OP_SE;
  if (kind == 1 || addr >= c->flash.size) {
    c->hw_result = HSFS_FDONE | HSFS_AEL;
    return;
  }
  if (refused(c, op, addr, kind == 3 ? 0 : n)) {
    c->hw_result = HSFS_FDONE | HSFS_FCERR;
    return;
  }
  if (kind == 0) c->counts.hw_read++;
  if (kind == 2) c->counts.hw_write++;
  if (kind == 3) c->counts.hw_erase++;
  if (op != OP_READ) c->flash.command(OP_WREN, 0, nullptr, 0, now, c->k);
  c->flash.command(op, addr, &c->regs[FDATA0], kind == 3 ? 0 : n, now, c->k);
  if (op != OP_READ && c->flash.busy_until > c->hw_due) c->hw_due = c->flash.busy_until;
  c->hw_result = HSFS_FDONE;
}

u64 window_read(void *ctx, u64 off, int size) {
  auto *c = (Ich9 *)ctx;
  std::lock_guard lk(c->m);
  c->counts.accesses++;
  settle(c, khost::clock_fine_ns());
  return get(c, (unsigned)off, size);
}

bool locked_reg(unsigned off) { return (off >= PREOP && off < OPMENU + 8) || (off >= PR0 && off < PR0 + 20); }

void window_write(void *ctx, u64 off, u64 v, int size) {
  auto *c = (Ich9 *)ctx;
  std::lock_guard lk(c->m);
  c->counts.accesses++;
  u64 now = khost::clock_fine_ns();
  settle(c, now);
  bool locked = get(c, HSFS, 2) & HSFS_FLOCKDN;
  bool go_sw = false, go_hw = false;
  for (int i = 0; i < size; i++) {
    unsigned o = (unsigned)off + i;
    u8 b = (u8)(v >> (8 * i));
    if (o >= kWindowLen) break;
    if (locked && locked_reg(o)) continue;
    if (o == HSFS) {  // FDONE, FCERR, AEL: write 1 to clear
      c->regs[o] &= ~(b & 7);
    } else if (o == HSFS + 1) {
      c->regs[o] |= b & 0x80;  // FLOCKDN locks until reset
    } else if (o == SSFS) {
      c->regs[o] &= ~(b & (SSFS_CDS | SSFS_FCERR | SSFS_AEL));
    } else {
      c->regs[o] = b;
      if (o == SSFC && (b & 2)) go_sw = true;
      if (o == HSFC && (b & 1)) go_hw = true;
    }
  }
  if (go_sw && !c->sw_running) sw_cycle(c, now);
  if (go_hw && !c->hw_running) hw_cycle(c, now);
}

u64 gcs_read(void *ctx, u64, int size) {
  auto *c = (Ich9 *)ctx;
  std::lock_guard lk(c->m);
  c->counts.accesses++;
  return size == 4 ? c->gcs : c->gcs & ((1u << (8 * size)) - 1);
}

void gcs_write(void *ctx, u64, u64 v, int) {
  auto *c = (Ich9 *)ctx;
  std::lock_guard lk(c->m);
  c->counts.accesses++;
  c->gcs = (u32)v;
  if (!c->k.gcs_sticks) c->gcs &= ~0xc00u;
}

const khost_io_ops window_ops = {window_read, window_write};
const khost_io_ops gcs_ops = {gcs_read, gcs_write};

int bios_cntl_read(struct pci_dev *dev, int, int, u32 *val) {
  auto *c = (Ich9 *)dev->model;
  std::lock_guard lk(c->m);
  c->counts.accesses++;
  *val = c->bios_cntl;
  return 0;
}

int bios_cntl_write(struct pci_dev *dev, int, int, u32 val) {
  auto *c = (Ich9 *)dev->model;
  std::lock_guard lk(c->m);
  c->counts.accesses++;
  u8 b = (u8)val;
  b |= c->bios_cntl & 2;                        // BLE sticks once set
  if ((b & 2) && !(c->bios_cntl & 1)) b &= ~1;  // with BLE set, BIOSWE cannot be set
  c->bios_cntl = b;
  return 0;
}
}  // namespace

void khost_ich9_setup(const khost_ich9_knobs &k) { pending = k; }
khost_ich9_knobs &khost_ich9_knobs_now(void) { return chip ? chip->k : pending; }

khost_ich9_counts khost_ich9_stats(void) {
  if (!chip) return {};  // a board without the bridge
  std::lock_guard lk(chip->m);
  return chip->counts;
}
void khost_ich9_stats_clear(void) {
  if (!chip) return;
  std::lock_guard lk(chip->m);
  chip->counts = khost_ich9_counts{};
}
u8 *khost_ich9_flash(void) { return chip->flash.bytes.data(); }
u8 khost_ich9_flash_status(void) {
  std::lock_guard lk(chip->m);
  return chip->flash.read_status(khost::clock_fine_ns());
}
u8 khost_ich9_bios_cntl(void) { return chip->bios_cntl; }
u32 khost_ich9_gcs(void) { return chip->gcs; }
u64 khost_ich9_flash_busy_ns(void) { return chip->flash.busy_total; }
u64 khost_ich9_rcba(void) { return chip ? chip->rcba : 0; }

namespace khost {
// Makes the bridge, its registers and the chip from the knobs set before boot.
int board_ich9(void) {
  auto *c = new Ich9;
  c->k = pending;
  if (!c->flash.load(c->k)) {
    delete c;
    return -EIO;
  }
  c->bios_cntl = c->k.bios_cntl;
  u16 hsfs = c->k.flockdn ? HSFS_FLOCKDN : 0;
  if (c->k.fdv) hsfs |= HSFS_FDV;
  put(c, HSFS, hsfs, 2);
  if (c->k.flockdn) {
    memcpy(&c->regs[OPMENU], c->k.opmenu, 8);
    put(c, PREOP, c->k.preop, 2);
    put(c, OPTYPE, c->k.optype, 2);
  }
  c->rcba = khost_mmio_alloc(0x4000);
  if (!c->rcba || khost_mmio_register(c->rcba + kWindow, kWindowLen, &window_ops, c, c->k.access_ns) ||
      khost_mmio_register(c->rcba + kGcs, 4, &gcs_ops, c, c->k.access_ns)) {
    delete c;
    return -ENOMEM;
  }
  khost_pci_desc d{};
  d.bus = 0;
  d.devfn = PCI_DEVFN(0x1f, 0);
  d.vendor = 0x8086;
  d.device = 0x2916;
  d.class_ = 0x060100;  // ISA bridge
  d.revision = 2;
  d.model = c;
  c->pdev = khost_pci_add(&d);
  if (!c->pdev) return -ENOMEM;
  u32 rcba = (u32)c->rcba | 1;  // the enable bit
  memcpy(&c->pdev->config[0xf0], &rcba, 4);
  c->pdev->cfg_read[0xdc] = bios_cntl_read;
  c->pdev->cfg_write[0xdc] = bios_cntl_write;
  if (int err = board_ich9_gpio(c->pdev)) return err;
  c->dev.name = "ich9-spi";
  c->dev.step = device_step;
  c->dev.deadline = device_deadline;
  c->dev.ctx = c;
  khost_device_add(&c->dev);
  chip = c;
  return 0;
}
}  // namespace khost
