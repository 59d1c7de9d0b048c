// ixgbe on nic-lab (eth6 an 82599, cabled to eth7 an 82598): probe and remove.
#include "drivers/net/ethernet/intel/tests/intel_fixture.h"
#include "host/drivers/net/ethernet/intel/ixgbe/ixgbe.h"

namespace {

class IxgbeNetmap : public IntelNicTest {
 protected:
  static ixgbe::ixgbe_adapter *adapter(const char *name) { return (ixgbe::ixgbe_adapter *)netdev_priv(dev(name)); }
};

TEST_F(IxgbeNetmap, ProbeMakesANetdevPerFunctionWithItsMacType) {
  EXPECT_EQ(adapter("eth6")->hw.mac.type, ixgbe::ixgbe_mac_82599EB);
  EXPECT_EQ(adapter("eth7")->hw.mac.type, ixgbe::ixgbe_mac_82598EB);
  EXPECT_EQ(adapter("eth6")->num_rx_queues, 4);
  EXPECT_EQ(dev("eth6")->num_tx_queues, 4u);
  EXPECT_EQ(khost_trace_expect_sequence(dev("eth6"), {"register_netdev", "carrier off", "connection line"}), "");
  EXPECT_EQ(dev("eth8"), nullptr);  // the virtual functions are another driver's
}

}  // namespace
