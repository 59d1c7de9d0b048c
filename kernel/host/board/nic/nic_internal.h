#pragma once
// Shared between the NIC engine and the families with register files of their own.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>
#include "board/nic/nic_regs.h"
#include "linux/khost_dev.h"
#include "linux/khost_nic.h"
#include "linux/khost_wire.h"

struct khost_nic;
namespace nic {
struct codec;
struct family {
  const char *name;
  const codec *desc;
  int max_queues;
  bool strip_always, strip_by_secrc, per_queue_bsize, queue_enable_bits;
  // A family with a register file of its own (bnx2): reads, writes and engine work.
  u64 (*read)(struct khost_nic *n, u32 off);
  void (*write)(struct khost_nic *n, u32 off, u32 v);
  bool (*step)(struct khost_nic *n);
};

struct ring {
  u32 bal = 0, bah = 0, len = 0, head = 0, tail = 0, srrctl = 2, dctl = 0;
  int enable_polls = 0;  // reads of the enable bit still to go before it shows
  bool stopped = false;  // a DMA fault stopped it
  u64 base() const { return (u64)bah << 32 | bal; }
  u32 count() const { return len / 16; }
};

// The bnx2 model's state: chained rings, doorbell indices, the status block.
struct bnx2_state {
  u64 rx_ring = 0, tx_ring = 0, sblk = 0;  // first pages and the status block
  u64 rx_page = 0, tx_page = 0;            // pages the hardware indices are in
  u32 rx_buf = 0, mode = 0;
  u16 rx_prod = 0, rx_cons = 0, tx_prod = 0, tx_cons = 0, status_idx = 0;
  u32 rx_bseq = 0, tx_bseq = 0;
  bool awaiting_ack = false, masked = false;
  bool msi_lost = false;  // MSI messages go nowhere (a failing self-test)
};

u32 fcs32(const u8 *p, size_t n);
void raise_line(struct khost_nic *n, int vector);  // INTx/MSI (vector -1) or an MSI-X vector
extern const family bnx2_family;
}  // namespace nic

struct khost_nic {
  khost_nic_config cfg;
  const nic::family *fam;
  struct pci_dev *pdev = nullptr;
  struct khost_device dev {};
  std::mutex mu;
  std::condition_variable blocked_cv;
  u32 ctrl = 0, status = nic::STATUS_LU, icr = 0, ims = 0, rctl = 0, tctl = 0, ral = 0, rah = 0;
  bool asserted = false;
  u32 eicr = 0, eims = 0, ivar[8] = {}, ivar_misc = 0;  // MSI-X
  nic::ring rx[8], tx[8];
  bool tx_scheduled[8] = {};
  std::deque<std::vector<u8>> fifo[8];
  std::vector<std::vector<u8>> wire;
  std::vector<u8> partial[8];  // transmit pieces up to end of packet
  bool stall = false;
  int hold_queue = -1, hold_index = -1;
  u32 tx_head_skew[8] = {};  // added to what a transmit head register reads
  unsigned int drop = 0;
  long block_offset = -1;
  bool writer_blocked = false;
  khost_nic_counters counters{};
  std::map<u32, unsigned long> reads, writes;
  struct khost_link *link = nullptr;  // transmitted frames go there when cabled
  int side = 0;
  struct khost_endpoint ep {};
  nic::bnx2_state bnx2;
  // MDIO (ixgbe families): the last command and data, each device's selected register, and
  // the registers of the PHY at port 0 by (device << 16 | register).
  u32 msca = 0, msrwd = 0;
  std::map<u32, u32> mdio_addr;
  std::map<u32, u16> mdio_regs;
};
