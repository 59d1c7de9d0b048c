#pragma once
// e1000e's netmap adapter: what the driver's hook points call.
#include "drivers/net/netmap/netmap_kern.h"
#include "host/drivers/net/ethernet/intel/e1000e/e1000e.h"

namespace e1000e {
void e1000_netmap_attach(struct e1000_adapter *adapter);
// In netmap mode: receive ring 0 and transmit ring 0 loaded with netmap buffers; true when the
// driver's refill is to be skipped.
bool e1000e_netmap_init_buffers(struct e1000_adapter *adapter);
void e1000e_no_rx_alloc(struct e1000_adapter *a, int cleaned_count, gfp_t gfp);
}  // namespace e1000e
