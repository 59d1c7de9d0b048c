#pragma once
// ixgbe's netmap adapter: what the driver's hook points call.
#include "drivers/net/netmap/netmap_kern.h"
#include "host/drivers/net/ethernet/intel/ixgbe/ixgbe.h"

namespace ixgbe {
void ixgbe_netmap_attach(struct ixgbe_adapter *adapter);
// In netmap mode: receive ring ring_nr loaded with netmap buffers; 0 when the ring is not
// netmap's (the driver refills it itself).
int ixgbe_netmap_configure_rx_ring(struct ixgbe_adapter *adapter, int ring_nr);
}  // namespace ixgbe
