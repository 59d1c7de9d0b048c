// The bnx2 family: chained buffer-descriptor rings driven by doorbells, 16-bit indices that
// skip the chain entry, received buffers behind a frame header, and a status block in host
// memory; an interrupt waits for the acknowledgement of the last status index.
#include <utility>
#include "board/nic/nic_codecs.h"
#include "board/nic/nic_internal.h"
#include "linux/khost_dma.h"
#include "linux/pci.h"

using namespace nic;
using namespace nic::bnx2;

namespace {
// A descriptor decoded to host values; in a chain entry, addr is the next page.
struct bd {
  u64 addr;
  u32 len, flags;
};

// Only the low eight bits of idx pick the entry, as page already points at the right page: index
// 300 reads entry 44 at offset 704.
bool read_bd(u64 page, u16 idx, bd *out) {
  u8 d[16];
  if (khost_dma_read(page + 16ULL * (idx & 0xFF), d, 16)) return false;
  *out = {(u64)get32(d) << 32 | get32(d + 4), get32(d + 8), get32(d + 12)};
  return true;
}

// The next index; crossing entry 255 follows its chain to the next page. False on a DMA fault.
bool advance(u16 *idx, u64 *page) {
  // From index 254 the next would be 255, so the chain entry is read and the index becomes 256. At
  // 0xFFFE the same step wraps to 0. On a fault neither idx nor page changes.
  u16 next = (u16)(*idx + 1);
  if ((next & 0xFF) != 0xFF) {
    *idx = next;
    return true;
  }
  bd chain;
  if (!read_bd(*page, 0xFF, &chain)) return false;
  *page = chain.addr;
  *idx = (u16)(next + 1);
  return true;
}

void publish(khost_nic *n) {
  bnx2_state &b = n->bnx2;
  // The index moves on even when a stall or a missing status block keeps the write back, so an
  // acknowledgement of the old index no longer matches.
  b.status_idx++;
  if (n->stall || !b.sblk) return;
  u8 sb[SB_SIZE] = {};
  put32(sb + SB_ATTN, (n->status & STATUS_LU) ? 1 : 0);
  put16(sb + SB_TX_CONS, b.tx_cons);
  put16(sb + SB_RX_CONS, b.rx_cons);
  put16(sb + SB_INDEX, b.status_idx);
  khost_dma_write(b.sblk, sb, sizeof(sb));
}

bool tx_work(khost_nic *n) {
  bnx2_state &b = n->bnx2;
  bool did = false;
  // The loop ends on equality, so the producer must skip entry 255 too: the consumer goes from
  // 0xFE to 0x100 and would never meet 0xFF.
  while ((b.mode & MODE_TX) && b.tx_page && b.tx_cons != b.tx_prod) {
    bd d;
    std::vector<u8> &f = n->partial[0];
    // A frame may span several descriptors and even several steps; its pieces gather in partial[0]
    // until one has the end flag. On a fault the buffer is cut back to the old size.
    size_t old = f.size();
    if (!read_bd(b.tx_page, b.tx_cons, &d)) return did;
    f.resize(old + d.len);
    if (khost_dma_read(d.addr, f.data() + old, d.len)) {
      f.resize(old);
      // A zero page keeps the loop from running until the driver writes a ring address register
      // again.
      b.tx_page = 0;  // the ring stops
      return did;
    }
    if (d.flags & BD_TX_END) {
      n->counters.tx_frames++;
      n->counters.tx_bytes += f.size();
      n->wire.push_back(std::move(f));
      // The vector was moved from; clearing it gives the next frame a known empty start.
      f.clear();
    }
    if (!advance(&b.tx_cons, &b.tx_page)) return did;
    did = true;
  }
  return did;
}

bool rx_work(khost_nic *n) {
  bnx2_state &b = n->bnx2;
  bool did = false;
  while ((b.mode & MODE_RX) && b.rx_page && !n->fifo[0].empty() && b.rx_cons != b.rx_prod) {
    std::vector<u8> frame = std::move(n->fifo[0].front());
    n->fifo[0].pop_front();
    u32 fcs = fcs32(frame.data(), frame.size());
    // The FCS is appended low byte first and counts in the length and in rx_bytes: a 60-byte frame
    // is reported as 64.
    for (int i = 0; i < 4; i++) frame.push_back((u8)(fcs >> (8 * i)));
    bd d;
    if (!read_bd(b.rx_page, b.rx_cons, &d)) return did;
    // A buffer size set in the register takes precedence over the descriptor's length.
    u32 room = b.rx_buf ? b.rx_buf : d.len;
    did = true;
    // The frame is lost but the descriptor is not consumed, so the next frame uses the same
    // buffer.
    if (RX_DATA_OFF + frame.size() > room) {  // no jumbo chains in the model
      n->counters.dropped++;
      continue;
    }
    u8 hdr[RX_DATA_OFF] = {};
    put16(hdr + RX_HDR_LEN_OFF, (u16)frame.size());
    if (khost_dma_write(d.addr, hdr, sizeof(hdr)) ||
        khost_dma_write(d.addr + RX_DATA_OFF, frame.data(), frame.size())) {
      b.rx_page = 0;
      return did;
    }
    n->counters.rx_frames++;
    n->counters.rx_bytes += frame.size();
    if (!advance(&b.rx_cons, &b.rx_page)) return did;
  }
  return did;
}

// At most one interrupt is outstanding: after one is raised, further work only updates the status
// block until INT_ACK clears awaiting_ack.
void interrupt(khost_nic *n) {
  bnx2_state &b = n->bnx2;
  if (!n->pdev || b.awaiting_ack || b.masked) return;
  b.awaiting_ack = true;
  // The lost message still counts as sent, so no other follows before an acknowledgement. Only MSI
  // is affected.
  if (b.msi_lost && n->pdev->msi_enabled) return;
  raise_line(n, n->pdev->msix_enabled ? 0 : -1);
}

bool bnx2_step(khost_nic *n) {
  bnx2_state &b = n->bnx2;
  bool link = n->status & STATUS_LU;
  // A single | runs both directions; || would skip receive whenever transmit had work.
  bool did = tx_work(n) | rx_work(n);
  // Bit 31 of mode is the model's own note, not a register bit: reads hide it, and writes and the
  // reset keep it. A difference from the current link toggles it and causes one publish.
  if (link != (bool)(b.mode & 0x80000000u)) {  // the link as last published
    b.mode ^= 0x80000000u;
    did = true;
  }
  // The status block is written before the interrupt, so the handler finds the new indices. One
  // publish covers all the work of the step.
  if (did) publish(n);
  if (did) interrupt(n);
  return did;
}

u64 bnx2_read(khost_nic *n, u32 off) {
  bnx2_state &b = n->bnx2;
  switch (off) {
    case STATUS:
      return n->status;
    case RX_RING_HI:
      return b.rx_ring >> 32;
    case RX_RING_LO:
      return (u32)b.rx_ring;
    case RX_BUF_SIZE:
      return b.rx_buf;
    case TX_RING_HI:
      return b.tx_ring >> 32;
    case TX_RING_LO:
      return (u32)b.tx_ring;
    case SBLK_HI:
      return b.sblk >> 32;
    case SBLK_LO:
      return (u32)b.sblk;
    case MODE:
      return b.mode & ~0x80000000u;
    case RX_DB_PROD:
      return b.rx_prod;
    case RX_DB_BSEQ:
      return b.rx_bseq;
    case TX_DB_PROD:
      return b.tx_prod;
    case TX_DB_BSEQ:
      return b.tx_bseq;
    case MAC_HI:
      return (u32)n->cfg.mac[0] << 8 | n->cfg.mac[1];
    case MAC_LO:
      // For the address 02:11:22:33:44:55, MAC_HI reads 0x0211 and MAC_LO 0x22334455.
      return (u32)n->cfg.mac[2] << 24 | (u32)n->cfg.mac[3] << 16 | (u32)n->cfg.mac[4] << 8 | n->cfg.mac[5];
  }
  return 0;
}

void set_lo(u64 *r, u32 v) { *r = (*r & ~0xFFFFFFFFULL) | v; }
void set_hi(u64 *r, u32 v) { *r = (*r & 0xFFFFFFFFULL) | (u64)v << 32; }

void bnx2_write(khost_nic *n, u32 off, u32 v) {
  bnx2_state &b = n->bnx2;
  switch (off) {
    case RX_RING_HI:
      // Either half restarts the ring at its first page. Between the two writes the address is a
      // mix of old and new, so receive should be off in MODE meanwhile.
      set_hi(&b.rx_ring, v), b.rx_page = b.rx_ring;
      break;
    case RX_RING_LO:
      set_lo(&b.rx_ring, v), b.rx_page = b.rx_ring;
      break;
    case RX_BUF_SIZE:
      b.rx_buf = v;
      break;
    case TX_RING_HI:
      set_hi(&b.tx_ring, v), b.tx_page = b.tx_ring;
      break;
    case TX_RING_LO:
      set_lo(&b.tx_ring, v), b.tx_page = b.tx_ring;
      break;
    case SBLK_HI:
      set_hi(&b.sblk, v);
      break;
    case SBLK_LO:
      set_lo(&b.sblk, v);
      break;
    case MODE:
      b.mode = (b.mode & 0x80000000u) | (v & ~0x80000000u);
      break;
    case RX_DB_PROD:
      b.rx_prod = (u16)v;
      break;
    case RX_DB_BSEQ:
      b.rx_bseq = v;
      break;
    case TX_DB_PROD:
      b.tx_prod = (u16)v;
      break;
    case TX_DB_BSEQ:
      b.tx_bseq = v;
      break;
    case INT_ACK:
      // The acknowledgement of the last index re-arms the interrupt (the MSI-X vector too); an
      // unmasked acknowledgement of an older index interrupts again at once.
      b.masked = v & INT_ACK_MASK;
      // With status index 7, an acknowledgement of 7 re-arms; an unmasked one of 6 means that
      // block 7 was not seen. Only the first acknowledgement of an interrupt counts in reenables.
      if ((u16)v == b.status_idx) {
        if (b.awaiting_ack) n->counters.reenables++;
        b.awaiting_ack = false;
      } else if (b.awaiting_ack && !b.masked) {
        // Cleared first, as interrupt returns at once while it is set.
        b.awaiting_ack = false;
        interrupt(n);
      }
      break;
    case HC_COMMAND:
      // Publishes without any new work; the interrupt still obeys the mask and a pending
      // acknowledgement.
      if (v & HC_COAL_NOW) {
        publish(n);
        interrupt(n);
      }
      break;
    case MISC_COMMAND:
      if (v & MISC_RESET) {
        // The reset returns rings, indices and doorbells to their defaults. The msi_lost setting
        // survives, and so does the link note, so an unchanged link raises no new event.
        bool lost = b.msi_lost;
        u32 link = b.mode & 0x80000000u;
        b = bnx2_state{};
        b.msi_lost = lost;
        b.mode = link;
        // Otherwise pieces of an unfinished frame would be put before the first frame after the
        // reset.
        n->partial[0].clear();
      }
      break;
  }
}
}  // namespace

namespace nic {
const family bnx2_family = {"bnx2", nullptr, 1, false, false, false, false, bnx2_read, bnx2_write, bnx2_step};
}
