#pragma once
// The NIC silicon model's test hooks: make ports, inject and capture frames, disturb the
// engine (stall write-back, hold a done bit, drop frames, block a register write) and read its
// counters and queues. No platform kernel has it.
#include <cstdint>
#include <string>
#include <vector>
#include "linux/types.h"

struct pci_dev;
struct khost_nic;  // one port

enum khost_nic_family {
  KHOST_NIC_E1000,
  KHOST_NIC_E1000E,
  KHOST_NIC_IGB,
  KHOST_NIC_IXGBE,
  KHOST_NIC_IXGBE_82598,  // its link state is a register the driver reads (STATUS here)
  KHOST_NIC_IXGBEVF,
  KHOST_NIC_BNX2,  // a 5709
};
struct khost_nic_config {
  khost_nic_family family = KHOST_NIC_E1000;
  unsigned int bus = 0, devfn = 0;
  u16 vendor = 0, device = 0;
  int queues = 1;               // transmit and receive queue pairs
  size_t rx_fifo_frames = 256;  // frames from the wire waiting for descriptors
  u8 mac[6] = {0x02, 0, 0, 0, 0, 1};
  u64 access_ns = 300;   // device time per register access
  int enable_polls = 0;  // reads of a queue-enable bit before it shows (-1: never)
};
struct khost_nic *khost_nic_create(const khost_nic_config &cfg);  // adds the PCI function
void khost_nic_destroy(struct khost_nic *nic);                    // hot removal, then gone
struct pci_dev *khost_nic_pci(struct khost_nic *nic);
const char *khost_nic_family_name(struct khost_nic *nic);
struct khost_link;
void khost_nic_attach(struct khost_nic *nic, struct khost_link *link, int side);  // transmit goes to the link

// The wire side.
int khost_nic_inject(struct khost_nic *nic, int queue, const std::vector<u8> &frame);  // -ENOBUFS: missed
std::vector<std::vector<u8>> khost_nic_capture(struct khost_nic *nic, bool clear = true);
void khost_nic_set_link(struct khost_nic *nic, bool up);

// Disturbances.
void khost_nic_stall_writeback(struct khost_nic *nic, bool stall);      // descriptors are read, nothing is written back
void khost_nic_hold_done(struct khost_nic *nic, int queue, int index);  // -1: release
void khost_nic_lose_msi(struct khost_nic *nic, bool lost);              // bnx2: MSI messages go nowhere
void khost_nic_drop_next(struct khost_nic *nic, unsigned int n);        // received frames lost before the FIFO
void khost_nic_skew_tx_head(struct khost_nic *nic, int queue, u32 add);  // the transmit head reads add more
void khost_nic_block_write(struct khost_nic *nic, u32 offset);           // writes to offset wait until released
void khost_nic_release_write(struct khost_nic *nic);
bool khost_nic_write_blocked(struct khost_nic *nic);  // a writer waits now

struct khost_nic_counters {
  unsigned long tx_frames, tx_bytes, rx_frames, rx_bytes, missed, dropped;
  unsigned long interrupts, reenables;
  unsigned long reads, writes;
};
khost_nic_counters khost_nic_stats(struct khost_nic *nic);
unsigned long khost_nic_reg_reads(struct khost_nic *nic, u32 offset);
unsigned long khost_nic_reg_writes(struct khost_nic *nic, u32 offset);
std::string khost_nic_dump(struct khost_nic *nic, bool tx, int queue);  // registers and descriptors
