#pragma once
// The e1000e driver's adapter record and the operations its netmap adapter calls.
#include "host/drivers/net/ethernet/intel/common/intel_skel.h"
#include "linux/netdevice.h"
#include "linux/pci.h"

namespace e1000e {
enum e1000_state_t { __E1000_TESTING, __E1000_ACCESS_SHARED, __E1000_DOWN, __E1000_RESETTING, __E1000_LINK_CHANGED };
constexpr unsigned int FLAG2_CRC_STRIPPING = 0x1;  // flags2: the NIC strips the FCS
constexpr int E1000_DEFAULT_RING = 256;
// MSI-X vectors: receive, transmit and the other causes (link).
enum { E1000E_VEC_RX, E1000E_VEC_TX, E1000E_VEC_OTHER, E1000E_VECTORS };

struct e1000_adapter {
  struct net_device *netdev;
  struct pci_dev *pdev;
  u8 __iomem *hw_addr;
  unsigned long state;  // e1000_state_t bits
  unsigned int flags2;
  u32 txd_cmd;
  u32 rx_buffer_len;
  u32 max_frame_size;
  int rx_ps_pages;  // packet-split pages chosen by e1000_setup_rctl
  unsigned long total_rx_bytes, total_rx_packets;
  struct intel_ring *tx_ring, *rx_ring;
  bool (*clean_rx)(struct e1000_adapter *a, int *work_done, int work_to_do);
  void (*alloc_rx_buf)(struct e1000_adapter *a, int cleaned_count, gfp_t gfp);
  struct napi_struct napi;
  bool msix;  // one vector per cause group, else MSI or INTx
  struct msix_entry msix_entries[E1000E_VECTORS];
};

int e1000e_up(struct e1000_adapter *a);
void e1000e_down(struct e1000_adapter *a);
}  // namespace e1000e
