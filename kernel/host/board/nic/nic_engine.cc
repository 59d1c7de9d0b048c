// The NIC engine: one register file, per-queue rings, a bounded receive FIFO per queue, an
// interrupt block and link state per port; the families differ in their descriptor codec,
// FCS handling, buffer-size register and queue-enable bits. Work runs at device points.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include "board/nic/nic_codecs.h"
#include "board/nic/nic_internal.h"
#include "board/nic/nic_regs.h"
#include "linux/khost_dev.h"
#include "linux/khost_dma.h"
#include "linux/khost_nic.h"
#include "linux/khost_wire.h"
#include "linux/pci.h"

using namespace nic;

namespace {
// e1000 never strips the FCS; e1000e strips it when RCTL.SECRC is set; the advanced families
// always strip. Indexed by khost_nic_family.
const family families[] = {
    {"e1000", &legacy_tx_legacy_rx, 1, false, false, false, false, nullptr, nullptr, nullptr},
    {"e1000e", &legacy_tx_ext_rx, 1, false, true, false, false, nullptr, nullptr, nullptr},
    {"igb", &advanced, 8, true, false, true, true, nullptr, nullptr, nullptr},
    {"ixgbe", &advanced, 8, true, false, true, true, nullptr, nullptr, nullptr},
    {"ixgbe-82598", &advanced, 8, true, false, true, true, nullptr, nullptr, nullptr},
    {"ixgbevf", &advanced, 2, true, false, true, true, nullptr, nullptr, nullptr},
};

// bnx2_family has read, write and step hooks of its own and is defined apart from this table. For
// the other families the enum value is the array index, so the order of families must follow
// khost_nic_family.
const family *family_of(khost_nic_family f) { return f == KHOST_NIC_BNX2 ? &bnx2_family : &families[f]; }
}  // namespace

namespace nic {
// Without a PCI function there is no line, so the interrupt is neither raised nor counted. Vector
// -1 stands for INTx or MSI.
void raise_line(struct khost_nic *n, int vector) {
  if (!n->pdev) return;
  n->counters.interrupts++;
  khost_irq_raise(khost_pci_irq(n->pdev, vector));
}

// Bitwise CRC-32 as Ethernet uses it, low bit first: start from all ones, invert at the end. Zero
// bytes of input give 0, and the ASCII digits "123456789" give 0xCBF43926.
u32 fcs32(const u8 *p, size_t n) {
  u32 crc = 0xFFFFFFFF;
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    // -(crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320 & -(crc & 1));
  }
  return ~crc;
}
}  // namespace nic

namespace {
// The queue register at off: which ring, which field; false if it is no queue register.
bool decode_queue(khost_nic *n, u32 off, bool *tx, int *q, u32 *field) {
  // Only configured queues decode, so a register of a higher queue reads as 0 and ignores writes.
  // For example 0x3918 lies in the transmit block of queue 1 at 0x3900, which gives field 0x18,
  // Q_TAIL. The outputs are untouched when the result is false.
  for (int t = 0; t < 2; t++)
    for (int i = 0; i < n->cfg.queues; i++) {
      u32 b = queue_block(t, i);
      if (off >= b && off < b + 0x40) {
        *tx = t;
        *q = i;
        *field = off - b;
        return true;
      }
    }
  return false;
}

// The vector a cause goes to under MSI-X (-1: none programmed).
int vector_of(u32 ivar_byte) { return (ivar_byte & IVAR_VALID) ? (int)(ivar_byte & 0x3F) : -1; }

// A cause of queue q (or of the port when q < 0): ICR for INTx and MSI; under MSI-X also the
// programmed vector's bit in EICR.
void cause(khost_nic *n, u32 bit, int q, bool tx) {
  n->icr |= bit;
  // Byte 0 of a queue's IVAR is for receive and byte 1 for transmit. With ivar[q] = 0x8584 a
  // receive cause sets EICR bit 4 and a transmit cause bit 5. The bits above the selected byte do
  // no harm because vector_of masks them off.
  int v = q < 0 ? vector_of(n->ivar_misc) : vector_of(n->ivar[q] >> (tx ? 8 : 0));
  if (v >= 0) n->eicr |= 1u << v;
}

// INTx or MSI: the line rises once for an unmasked cause and again only after ICR is read.
// MSI-X: each vector with a cause fires once and masks itself until the driver sets it in EIMS.
void raise_if_due(khost_nic *n) {
  if (n->pdev && n->pdev->msix_enabled) {
    // due &= due - 1 drops the lowest set bit, so 0b101 fires vector 0 and then vector 2. EICR
    // keeps its bit after firing: unless the driver clears it, setting the vector in EIMS again
    // fires at once.
    for (u32 due = n->eicr & n->eims; due; due &= due - 1) {
      int v = __builtin_ctz(due);
      n->eims &= ~(1u << v);
      raise_line(n, v);
    }
    // Under MSI-X, ICR still collects causes, but ICR and IMS play no part in raising a vector.
    return;
  }
  if ((n->icr & n->ims) && !n->asserted) {
    n->asserted = true;
    raise_line(n, -1);
  }
}

// The caller holds the port's lock, except in khost_nic_create, where nobody else knows the port
// yet. Queued receive frames, frames waiting for the wire, link state, counters, MDIO registers
// and the fault-injection settings all survive a reset.
void reset_locked(khost_nic *n) {
  n->ctrl = 0;
  n->icr = n->ims = n->rctl = n->tctl = 0;
  n->eicr = n->eims = n->ivar_misc = 0;
  for (u32 &v : n->ivar) v = 0;
  n->asserted = false;
  for (int q = 0; q < 8; q++) {
    n->rx[q] = ring{};
    n->tx[q] = ring{};
    n->tx_scheduled[q] = false;
    n->partial[q].clear();
  }
  // The address is packed with its first byte lowest: 02:11:22:33:44:55 gives RAL 0x33221102 and
  // RAH 0x80005544.
  n->ral = (u32)n->cfg.mac[0] | n->cfg.mac[1] << 8 | n->cfg.mac[2] << 16 | (u32)n->cfg.mac[3] << 24;
  n->rah = (u32)n->cfg.mac[4] | n->cfg.mac[5] << 8 | 0x80000000u;  // address valid
}

// The check for a nonzero count also protects tx_step and rx_step, which take indices modulo
// r.count(). Families without enable bits run a ring as soon as it has a length. A ring stopped by
// a DMA fault stays off until reset_locked replaces it.
bool queue_on(khost_nic *n, const ring &r) {
  if (r.stopped || !r.count()) return false;
  return !n->fam->queue_enable_bits || (r.dctl & DCTL_ENABLE);
}

u32 rx_buffer_size(khost_nic *n, const ring &r) {
  // The per-queue size is in KiB and a zero field counts as 2, giving 2048 bytes.
  if (n->fam->per_queue_bsize) return ((r.srrctl & SRRCTL_BSIZE_MASK) ? (r.srrctl & SRRCTL_BSIZE_MASK) : 2) * 1024;
  static const u32 sizes[] = {2048, 1024, 512, 256};
  // RCTL bits 17:16 are the index, so 0x20000 selects 512 bytes.
  return sizes[(n->rctl & RCTL_BSIZE_MASK) >> 16];
}

// An MDIO command of the ixgbe families, done at once. Only port 0 answers (reads of others
// give 0xFFFF); its PMA/PMD identifier registers hold 0x0141 and 0x0CC0.
void mdio_command(khost_nic *n, u32 v) {
  u32 port = (v >> 21) & 0x1F, dev = (v >> 16) & 0x1F;
  // The selected register is kept per port and device, so address cycles to different devices do
  // not disturb each other.
  u32 &reg = n->mdio_addr[port << 5 | dev];
  switch (v & MSCA_OPCODE) {
    case MSCA_ADDR_CYCLE:
      reg = v & 0xFFFF;
      break;
    case MSCA_WRITE:
      if (port == 0) n->mdio_regs[dev << 16 | reg] = (u16)n->msrwd;
      break;
    case MSCA_READ: {
      u16 value = 0xFFFF;
      if (port == 0) {
        auto it = n->mdio_regs.find(dev << 16 | reg);
        value = it != n->mdio_regs.end() ? it->second
                : dev == 1 && reg == 2   ? 0x0141
                : dev == 1 && reg == 3   ? 0x0CC0
                                         : 0;
      }
      n->msrwd = (n->msrwd & 0xFFFF) | (u32)value << 16;
      break;
    }
  }
  // The command bit is cleared before the register write returns, so a driver polling MSCA sees
  // the command finished on its first read.
  n->msca = v & ~MSCA_MDI_COMMAND;
}
bool has_mdio(const khost_nic *n) { return n->cfg.family == KHOST_NIC_IXGBE || n->cfg.family == KHOST_NIC_IXGBE_82598; }

u64 reg_read(void *ctx, u64 off, int) {
  auto *n = (khost_nic *)ctx;
  std::lock_guard lk(n->mu);
  n->counters.reads++;
  // Accesses are counted before decoding, so offsets that mean nothing to the model are counted
  // too.
  n->reads[(u32)off]++;
  // A family with its own register file takes over here, still under the port's lock.
  if (n->fam->read) return n->fam->read(n, (u32)off);
  bool tx;
  int q;
  u32 field;
  if (decode_queue(n, (u32)off, &tx, &q, &field)) {
    ring &r = tx ? n->tx[q] : n->rx[q];
    switch (field) {
      case Q_BAL:
        return r.bal;
      case Q_BAH:
        return r.bah;
      case Q_LEN:
        return r.len;
      case Q_SRRCTL:
        return r.srrctl;
      case Q_HEAD:
        // The skew changes only what the driver reads; the engine goes on from the true head.
        return r.head + (tx ? n->tx_head_skew[q] : 0);
      case Q_TAIL:
        return r.tail;
      case Q_DCTL:
        // With enable_polls at 3, three reads show the enable bit clear and the fourth shows it
        // set. A negative value is never counted down, so the bit never shows. queue_on looks at
        // the stored dctl, so the queue can already work meanwhile.
        if (!(r.dctl & DCTL_ENABLE) || r.enable_polls == 0) return r.dctl;
        if (r.enable_polls > 0) r.enable_polls--;
        return r.dctl & ~DCTL_ENABLE;
    }
    return 0;
  }
  if (off >= IVAR0 && off < IVAR0 + 4 * 8) return n->ivar[(off - IVAR0) / 4];
  switch ((u32)off) {
    case CTRL:
      return n->ctrl;
    case STATUS:
      return n->status;
    case ICR: {  // read clears, and lowers the line
      u32 v = n->icr;
      n->icr = 0;
      // Lowering the line here is what lets raise_if_due raise it for the next cause.
      n->asserted = false;
      return v;
    }
    case IMS:
      return n->ims;
    case EICR:
      return std::exchange(n->eicr, 0u);
    case EIMS:
      return n->eims;
    case IVAR_MISC:
      return n->ivar_misc;
    case RCTL:
      return n->rctl;
    case TCTL:
      return n->tctl;
    case RAL0:
      return n->ral;
    case RAH0:
      return n->rah;
    case MSCA:
      return has_mdio(n) ? n->msca : 0;
    case MSRWD:
      return has_mdio(n) ? n->msrwd : 0;
  }
  return 0;
}

void reg_write(void *ctx, u64 off64, u64 v64, int) {
  auto *n = (khost_nic *)ctx;
  u32 off = (u32)off64, v = (u32)v64;
  std::unique_lock lk(n->mu);
  // The write is parked before it is counted or has any effect. The wait gives up the port's lock,
  // so device steps and other register accesses carry on until khost_nic_release_write, or a block
  // on another offset, lets it go.
  if (n->block_offset == (long)off) {
    n->writer_blocked = true;
    n->blocked_cv.notify_all();
    n->blocked_cv.wait(lk, [&] { return n->block_offset != (long)off; });
    n->writer_blocked = false;
  }
  n->counters.writes++;
  n->writes[off]++;
  if (n->fam->write) {
    n->fam->write(n, off, v);
    return;
  }
  bool tx;
  int q;
  u32 field;
  if (decode_queue(n, off, &tx, &q, &field)) {
    ring &r = tx ? n->tx[q] : n->rx[q];
    switch (field) {
      case Q_BAL:
        // Ring bases are aligned to 16 bytes, the size of a descriptor.
        r.bal = v & ~0xFu;
        break;
      case Q_BAH:
        r.bah = v;
        break;
      case Q_LEN:
        // Lengths are cut to multiples of 128 bytes, or eight descriptors: 0x1050 becomes 0x1000,
        // which is 256 descriptors. Anything below 0x80 becomes 0 and turns the queue off.
        r.len = v & ~0x7Fu;
        break;
      case Q_SRRCTL:
        r.srrctl = v;
        break;
      case Q_HEAD:
        r.head = v;
        break;
      case Q_TAIL:
        r.tail = v;
        // The doorbell only marks the queue; tx_step does the sending from a device step.
        if (tx) n->tx_scheduled[q] = true;
        break;
      case Q_DCTL:
        // Only a change from off to on restarts the countdown, so rewriting DCTL on an enabled
        // queue does not hide the bit again.
        if ((v & DCTL_ENABLE) && !(r.dctl & DCTL_ENABLE)) r.enable_polls = n->cfg.enable_polls;
        r.dctl = v;
        break;
    }
    return;
  }
  if (off >= IVAR0 && off < IVAR0 + 4 * 8) {
    n->ivar[(off - IVAR0) / 4] = v;
    return;
  }
  switch (off) {
    case CTRL:
      // The other bits written along with reset are dropped and CTRL stays 0, so the reset reads
      // back as finished at once.
      if (v & CTRL_RST) {
        reset_locked(n);
        return;
      }
      n->ctrl = v;
      break;
    case ICS:  // software-set causes go to the other causes' vector under MSI-X
      cause(n, v, -1, false);
      raise_if_due(n);
      break;
    case IMS:
      // Counts writes that unmask at least one masked bit, not the bits themselves.
      if (v & ~n->ims) n->counters.reenables++;
      n->ims |= v;
      raise_if_due(n);  // a cause that waited masked
      break;
    case IMC:
      n->ims &= ~v;
      break;
    case EIMS:
      if (v & ~n->eims) n->counters.reenables++;
      n->eims |= v;
      raise_if_due(n);
      break;
    case EIMC:
      n->eims &= ~v;
      break;
    case EICR:
      n->eicr &= ~v;
      break;  // write one to clear
    case IVAR_MISC:
      n->ivar_misc = v;
      break;
    case RCTL:
      n->rctl = v;
      break;
    case TCTL:
      n->tctl = v;
      // Every queue is looked at again, so descriptors already waiting go out without another tail
      // write.
      for (bool &s : n->tx_scheduled) s = true;
      break;
    case RAL0:
      n->ral = v;
      break;
    case RAH0:
      n->rah = v;
      break;
    case MSCA:
      // A write without the command bit is ignored and leaves MSCA as it was.
      if (has_mdio(n) && (v & MSCA_MDI_COMMAND)) mdio_command(n, v);
      break;
    case MSRWD:
      // The upper half holds data from the last MDIO read, which a driver's write must not change.
      if (has_mdio(n)) n->msrwd = (n->msrwd & 0xFFFF0000) | (v & 0xFFFF);
      break;
  }
}
const khost_io_ops nic_ops = {reg_read, reg_write};

// Transmit: descriptors from head to tail; pieces join up to end of packet into one frame.
bool tx_step(khost_nic *n, int q) {
  ring &r = n->tx[q];
  // These returns come before the mark is cleared, so a tail written while transmit is still off
  // is remembered.
  if (!n->tx_scheduled[q] || !(n->tctl & TCTL_EN) || !queue_on(n, r)) return false;
  n->tx_scheduled[q] = false;
  bool did = false;
  // Head is a writable register, so it may lie outside the ring; nothing is sent then.
  while (r.head != r.tail && r.head < r.count()) {
    u8 d[16];
    u64 at = r.base() + 16ULL * r.head;
    if (khost_dma_read(at, d, 16)) {
      r.stopped = true;
      break;
    }
    tx_piece pc = n->fam->desc->tx_parse(d);
    // The pieces gathered so far live in the port, so a frame whose last descriptor is not posted
    // yet is continued by a later step.
    std::vector<u8> &f = n->partial[q];
    size_t old = f.size();
    f.resize(old + pc.len);
    if (khost_dma_read(pc.addr, f.data() + old, pc.len)) {
      // The piece that could not be read is taken off again, and head stays on its descriptor.
      f.resize(old);
      r.stopped = true;
      break;
    }
    // Only descriptors that ask for status get it. A stall or hold leaves out the write-back
    // alone: the frame is still sent and head still moves.
    if (pc.rs && !n->stall && !(n->hold_queue == q && n->hold_index == (int)r.head)) {
      n->fam->desc->tx_done(d);
      khost_dma_write(at, d, 16);
    }
    r.head = (r.head + 1) % r.count();
    did = true;
    if (pc.eop) {
      n->counters.tx_frames++;
      n->counters.tx_bytes += f.size();
      n->wire.push_back(std::move(f));
      // A moved-from vector has an unspecified value, so it is cleared before the next frame is
      // gathered in it.
      f.clear();
      cause(n, ICR_TXDW, q, true);
    }
  }
  return did;
}

// Receive: a frame from the FIFO fills descriptors from head up to, not including, tail.
bool rx_step(khost_nic *n, int q) {
  ring &r = n->rx[q];
  if (!(n->rctl & RCTL_EN) || !queue_on(n, r) || n->fifo[q].empty()) return false;
  // Taken as a copy, because the frame must remain in the FIFO if there are too few buffers.
  std::vector<u8> frame = n->fifo[q].front();
  bool strip = n->fam->strip_always || (n->fam->strip_by_secrc && (n->rctl & RCTL_SECRC));
  if (!strip) {
    u32 fcs = fcs32(frame.data(), frame.size());
    // The FCS goes after the data low byte first, and counts towards the buffers needed and
    // rx_bytes.
    for (int i = 0; i < 4; i++) frame.push_back((u8)(fcs >> (8 * i)));
  }
  u32 bsize = rx_buffer_size(n, r);
  // Rounded up: 9018 bytes in 2048-byte buffers need 5 descriptors, the last holding 826 bytes.
  u32 needed = (u32)((frame.size() + bsize - 1) / bsize);
  // Adding the count keeps the unsigned difference from wrapping: head 250 and tail 10 in a ring
  // of 256 give 16. Head equal to tail gives 0, no buffers at all.
  u32 avail = (r.tail + r.count() - r.head) % r.count();
  if (avail < needed) return false;  // waits for the driver to post buffers
  n->fifo[q].pop_front();
  for (u32 i = 0, off = 0; i < needed; i++) {
    u8 d[16];
    u64 at = r.base() + 16ULL * r.head;
    u32 len = (u32)std::min<size_t>(bsize, frame.size() - off);
    if (khost_dma_read(at, d, 16) || khost_dma_write(n->fam->desc->rx_addr(d), frame.data() + off, len)) {
      // The frame has already left the FIFO, so a fault here loses it without counting it or
      // raising a cause.
      r.stopped = true;
      return true;
    }
    if (!n->stall && !(n->hold_queue == q && n->hold_index == (int)r.head)) {
      n->fam->desc->rx_writeback(d, len, i + 1 == needed);
      khost_dma_write(at, d, 16);
    }
    off += len;
    r.head = (r.head + 1) % r.count();
  }
  n->counters.rx_frames++;
  n->counters.rx_bytes += frame.size();
  cause(n, ICR_RXT0, q, false);
  return true;
}

// Frames for the wire leave after the port's lock is dropped: the peer's port takes its own.
bool nic_step(struct khost_device *d) {
  auto *n = (khost_nic *)d->ctx;
  std::unique_lock lk(n->mu);
  bool did = false;
  if (n->fam->step) {
    did = n->fam->step(n);
  } else {
    // The | is deliberate: with || a queue that transmitted would skip its receive step.
    // Interrupts are considered once, after all queues have run.
    for (int q = 0; q < n->cfg.queues; q++) did |= tx_step(n, q) | rx_step(n, q);
    raise_if_due(n);
  }
  // Without a link the frames stay in wire, where khost_nic_capture finds them.
  if (!n->link || n->wire.empty()) return did;
  // Frames, link and side are all taken under the lock, so nothing of the port is read after the
  // unlock.
  std::vector<std::vector<u8>> out = std::exchange(n->wire, {});
  struct khost_link *link = n->link;
  int side = n->side;
  lk.unlock();
  for (auto &f : out) khost_link_send(link, side, f);
  return did;
}

// Frames from the link go to queue 0. The result is ignored: a full FIFO loses the frame and shows
// only in the missed counter.
void nic_deliver(struct khost_endpoint *ep, const std::vector<u8> &frame) {
  khost_nic_inject((khost_nic *)ep->ctx, 0, frame);
}
}  // namespace

struct khost_nic *khost_nic_create(const khost_nic_config &cfg) {
  auto *n = new khost_nic;
  n->cfg = cfg;
  n->fam = family_of(cfg.family);
  if (n->cfg.queues < 1) n->cfg.queues = 1;
  if (n->cfg.queues > n->fam->max_queues) n->cfg.queues = n->fam->max_queues;
  // Must follow the clamping and setting of cfg, since the address registers are loaded from
  // cfg.mac.
  reset_locked(n);
  n->dev = {n->fam->name, nic_step, nullptr, n, 0};
  khost_pci_desc d = {};
  d.bus = cfg.bus;
  d.devfn = cfg.devfn;
  d.vendor = cfg.vendor ? cfg.vendor : 0x8086;
  d.device = cfg.device;
  d.class_ = PCI_CLASS_NETWORK_ETHERNET << 8;
  d.bars[0] = {0x20000, &nic_ops, n, cfg.access_ns};
  d.msi = true;
  // Receive and transmit vectors per queue and one for the other causes; e1000e's single
  // queue has its three as well.
  bool msix = n->fam->max_queues > 1 || n->fam->step || cfg.family == KHOST_NIC_E1000E;
  // Four queues, for example, get nine vectors.
  d.msix_vectors = msix ? 2 * n->cfg.queues + 1 : 0;
  d.model = n;
  // In real time the device's thread steps from here on; until the PCI function exists (its
  // pointer set under the port's lock) there is no line to raise.
  khost_device_add(&n->dev);
  struct pci_dev *pdev = khost_pci_add(&d);
  if (!pdev) {
    // The device goes before the memory, because its step uses the port.
    khost_device_remove(&n->dev);
    delete n;
    return nullptr;
  }
  {
    std::lock_guard lk(n->mu);
    n->pdev = pdev;
  }
  return n;
}

// The order matters: first the link stops delivering, then the PCI function goes, then the
// stepping ends, and only then is the port freed.
void khost_nic_destroy(struct khost_nic *n) {
  if (n->link) khost_link_attach(n->link, n->side, nullptr);
  khost_pci_remove(n->pdev);
  khost_device_remove(&n->dev);
  delete n;
}

struct pci_dev *khost_nic_pci(struct khost_nic *n) {
  return n->pdev;
}
const char *khost_nic_family_name(struct khost_nic *n) { return n->fam->name; }

void khost_nic_attach(struct khost_nic *n, struct khost_link *link, int side) {
  {
    // The endpoint is filled in before the link learns of it, and the lock is dropped before
    // calling into the link.
    std::lock_guard lk(n->mu);
    n->link = link;
    n->side = side;
    n->ep = {nic_deliver, n};
  }
  khost_link_attach(link, side, &n->ep);
  khost_link_describe(link, side, (std::string(n->fam->name) + " " + pci_name(n->pdev)).c_str());
}

int khost_nic_inject(struct khost_nic *n, int queue, const std::vector<u8> &frame) {
  {
    std::lock_guard lk(n->mu);
    if (queue < 0 || queue >= n->cfg.queues) return -EINVAL;
    // A dropped frame returns 0, so the sender cannot tell it from a delivered one.
    if (n->drop) {
      n->drop--;
      n->counters.dropped++;
      return 0;
    }
    if (n->fifo[queue].size() >= n->cfg.rx_fifo_frames) {
      n->counters.missed++;
      return -ENOBUFS;
    }
    n->fifo[queue].push_back(frame);
  }
  // Kicked after the lock is released, since the step needs the same lock.
  khost_device_kick(&n->dev);
  return 0;
}

// Once a link is attached, nic_step empties wire, so this sees only frames that no step has sent
// on yet.
std::vector<std::vector<u8>> khost_nic_capture(struct khost_nic *n, bool clear) {
  std::lock_guard lk(n->mu);
  auto out = n->wire;
  if (clear) n->wire.clear();
  return out;
}

void khost_nic_set_link(struct khost_nic *n, bool up) {
  std::lock_guard lk(n->mu);
  // Setting the state the link already has raises no link-change cause.
  if (!!(n->status & STATUS_LU) == up) return;
  n->status = up ? (n->status | STATUS_LU) : (n->status & ~STATUS_LU);
  cause(n, ICR_LSC, -1, false);
  raise_if_due(n);
}

void khost_nic_stall_writeback(struct khost_nic *n, bool stall) {
  std::lock_guard lk(n->mu);
  n->stall = stall;
}

void khost_nic_hold_done(struct khost_nic *n, int queue, int index) {
  std::lock_guard lk(n->mu);
  // A negative index ends the hold, as queue -1 matches none. Descriptors passed over during the
  // hold are not completed afterwards.
  n->hold_queue = index < 0 ? -1 : queue;
  n->hold_index = index;
}

void khost_nic_lose_msi(struct khost_nic *n, bool lost) {
  std::lock_guard lk(n->mu);
  n->bnx2.msi_lost = lost;
}

void khost_nic_drop_next(struct khost_nic *n, unsigned int count) {
  std::lock_guard lk(n->mu);
  n->drop = count;
}

void khost_nic_skew_tx_head(struct khost_nic *n, int queue, u32 add) {
  std::lock_guard lk(n->mu);
  n->tx_head_skew[queue] = add;
}

void khost_nic_block_write(struct khost_nic *n, u32 offset) {
  std::lock_guard lk(n->mu);
  n->block_offset = offset;
}

void khost_nic_release_write(struct khost_nic *n) {
  {
    std::lock_guard lk(n->mu);
    n->block_offset = -1;
  }
  // The parked writer wakes, finds the offset changed and then carries out its write.
  n->blocked_cv.notify_all();
}

bool khost_nic_write_blocked(struct khost_nic *n) {
  std::lock_guard lk(n->mu);
  return n->writer_blocked;
}

khost_nic_counters khost_nic_stats(struct khost_nic *n) {
  std::lock_guard lk(n->mu);
  return n->counters;
}

unsigned long khost_nic_reg_reads(struct khost_nic *n, u32 offset) {
  std::lock_guard lk(n->mu);
  // Checking first keeps a query from adding an empty entry to the map.
  return n->reads.count(offset) ? n->reads[offset] : 0;
}

unsigned long khost_nic_reg_writes(struct khost_nic *n, u32 offset) {
  std::lock_guard lk(n->mu);
  return n->writes.count(offset) ? n->writes[offset] : 0;
}

std::string khost_nic_dump(struct khost_nic *n, bool tx, int queue) {
  std::lock_guard lk(n->mu);
  const ring &r = tx ? n->tx[queue] : n->rx[queue];
  char line[160];
  snprintf(line, sizeof(line), "%s%d base %#llx len %u head %u tail %u dctl %#x%s\n", tx ? "tx" : "rx", queue,
           (unsigned long long)r.base(), r.len, r.head, r.tail, r.dctl, r.stopped ? " stopped" : "");
  std::string out = line;
  for (u32 i = 0; i < r.count(); i++) {
    u8 d[16];
    // The listing ends at the first descriptor that cannot be read; the lines before it are still
    // returned.
    if (khost_dma_read(r.base() + 16ULL * i, d, 16)) break;
    snprintf(line, sizeof(line), "  %4u: %016llx %08x %08x\n", i, (unsigned long long)get64(d), get32(d + 8),
             get32(d + 12));
    out += line;
  }
  return out;
}
