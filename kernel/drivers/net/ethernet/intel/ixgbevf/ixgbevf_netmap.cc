// ixgbevf's netmap adapter: ixgbe's, over ixgbevf's adapter and rings.
#include "drivers/net/ethernet/intel/ixgbevf/ixgbevf_netmap.h"

#include "drivers/net/ethernet/intel/common/intel_netmap.h"

namespace ixgbevf {
namespace {
// Fits the shared netmap code to this driver. The traits supply its down and up calls, attach
// passes the ring sizes and queue count, and receive ring set-up goes straight through with the
// ring picked by number.
struct traits : intel_netmap::ixgbe_traits<struct ixgbevf_adapter> {
  static void down(adapter_t *a) { ixgbevf_down(a); }
  static void up(adapter_t *a) { ixgbevf_up(a); }
};
// The inherited reset bit has to equal this driver's own; a mismatch stops the build.
static_assert(traits::kResetBit == __IXGBEVF_RESETTING);
}  // namespace

void ixgbe_netmap_attach(struct ixgbevf_adapter *adapter) {
  // Reads ring 0 of both directions, so the rings must exist by now.
  intel_netmap::attach<traits>(adapter->netdev, adapter->tx_ring[0]->count, adapter->rx_ring[0]->count,
                               (u32)adapter->num_tx_queues);
}

int ixgbe_netmap_configure_rx_ring(struct ixgbevf_adapter *adapter, int ring_nr) {
  return intel_netmap::ixgbe_rx_ring_setup(adapter->netdev, adapter->rx_ring[ring_nr], ring_nr,
                                           "ixgbe_netmap_configure_rx_ring");
}
}  // namespace ixgbevf
