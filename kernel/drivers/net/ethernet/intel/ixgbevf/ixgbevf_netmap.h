#pragma once
// ixgbevf's netmap adapter: the ixgbe adapter built again against ixgbevf's records.
#include "drivers/net/netmap/netmap_kern.h"
#include "host/drivers/net/ethernet/intel/ixgbevf/ixgbevf.h"

namespace ixgbevf {
void ixgbe_netmap_attach(struct ixgbevf_adapter *adapter);
// In netmap mode: receive ring ring_nr loaded with netmap buffers; 0 when the ring is not
// netmap's.
int ixgbe_netmap_configure_rx_ring(struct ixgbevf_adapter *adapter, int ring_nr);
}  // namespace ixgbevf
