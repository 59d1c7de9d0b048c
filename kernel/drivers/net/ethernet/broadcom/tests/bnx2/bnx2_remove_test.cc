// A bnx2 port removed while a netmap binding holds it: the unregister line until the
// descriptor is closed, then the remove completes and the adapter goes.
#include "bnx2_fixture.h"
#include "linux/netdevice.h"
#include "net/net_namespace.h"

namespace {

TEST_F(Bnx2Test, ARemoveWhileBoundWaitsForTheDescriptor) {
  ASSERT_EQ(open(0), 0);
  nmt::NetmapUser u(p);
  session(u);
  const std::string name = port(0)->name;
  struct khost_nic *n = nic(0);
  unsigned long start = ktest::Kernel::jiffies();
  auto t = u.remove_while_bound([&] { khost_nic_destroy(n); }, 15000);
  ASSERT_GT(t.closed_at, 0);
  EXPECT_GE(t.closed_at - (long)start, 15000);
  EXPECT_GE(t.removed_at, t.closed_at);
  EXPECT_EQ(ktest::Kernel::count("unregister_netdevice: waiting for " + name + " to become free"), 1);
  EXPECT_EQ(k([&] {
              struct net_device *d = dev_get_by_name(&init_net, name.c_str());
              if (d) dev_put(d);
              return (long)(d != nullptr);
            }),
            0);
}

}  // namespace
