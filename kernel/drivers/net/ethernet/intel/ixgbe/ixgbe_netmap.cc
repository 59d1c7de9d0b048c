// ixgbe's netmap adapter: a ring per queue each way, advanced descriptors.
#include "drivers/net/ethernet/intel/ixgbe/ixgbe_netmap.h"

#include "drivers/net/ethernet/intel/common/intel_netmap.h"

namespace ixgbe {
namespace {
// Binds the shared Intel netmap code to ixgbe: attach picks up the driver's types and its down and
// up calls through these traits, while receive set-up passes one ring straight on.
struct traits : intel_netmap::ixgbe_traits<struct ixgbe_adapter> {
  static void down(adapter_t *a) { ixgbe_down(a); }
  static void up(adapter_t *a) { ixgbe_up(a); }
};
static_assert(traits::kResetBit == __IXGBE_RESETTING);
}  // namespace

void ixgbe_netmap_attach(struct ixgbe_adapter *adapter) {
  // Both ring 0s must already exist, as their descriptor counts are passed for the whole device.
  intel_netmap::attach<traits>(adapter->netdev, adapter->tx_ring[0]->count, adapter->rx_ring[0]->count,
                               (u32)adapter->num_tx_queues);
}

int ixgbe_netmap_configure_rx_ring(struct ixgbe_adapter *adapter, int ring_nr) {
  return intel_netmap::ixgbe_rx_ring_setup(adapter->netdev, adapter->rx_ring[ring_nr], ring_nr,
                                           "ixgbe_netmap_configure_rx_ring");
}
}  // namespace ixgbe
