#pragma once
// igb's netmap adapter: what the driver's hook points call.
#include "drivers/net/netmap/netmap_kern.h"
#include "host/drivers/net/ethernet/intel/igb/igb.h"

namespace igb {
void igb_netmap_attach(struct igb_adapter *adapter);
// In netmap mode: the transmit ring ring_nr gets netmap buffer addresses.
void igb_netmap_configure_tx_ring(struct igb_adapter *adapter, int ring_nr);
// In netmap mode: the whole receive ring loaded with netmap buffers; true when the refill is
// to be skipped.
bool igb_netmap_configure_rx_ring(struct igb_adapter *adapter, struct intel_ring *rxr);
}  // namespace igb
