#pragma once
// e1000's netmap adapter: what the driver's hook points call.
#include "drivers/net/netmap/netmap_kern.h"
#include "host/drivers/net/ethernet/intel/e1000/e1000.h"

namespace e1000 {
void e1000_netmap_attach(struct e1000_adapter *adapter);
// In netmap mode: every receive ring and transmit ring 0 loaded with netmap buffers; true when
// the driver's refill is to be skipped.
bool e1000_netmap_init_buffers(struct e1000_adapter *adapter);
void e1000_no_rx_alloc(struct e1000_adapter *a, struct intel_ring *r, int cleaned_count);
}  // namespace e1000
