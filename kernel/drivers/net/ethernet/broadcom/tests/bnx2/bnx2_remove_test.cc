// A bnx2 port removed while a netmap binding holds it: the unregister line until the
// descriptor is closed, then the remove completes and the adapter goes.
#include "bnx2_fixture.h"
#include "linux/delay.h"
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
  ktest::Proc rt = p.spawn_thread(), ct = p.spawn_thread();
  ktest::Async removed = rt.async([&](ktest::Proc &q) {
    return q.run([&] {
      khost_nic_destroy(n);
      return (long)jiffies;
    });
  });
  ktest::Async closed = ct.async([&](ktest::Proc &q) {
    q.run([] {
      msleep(15000);
      return 0L;
    });
    nmt::NetmapUser v(q);  // the same descriptor and mapping, closed from this thread
    v.fd = u.fd;
    v.base = u.base;
    v.rings_size = u.rings_size;
    v.bufs_size = u.bufs_size;
    long at = (long)ktest::Kernel::jiffies();
    return v.close() == 0 ? at : -1L;
  });
  long closed_at = closed.get(), removed_at = removed.get();
  ASSERT_GT(closed_at, 0);
  EXPECT_GE(closed_at - (long)start, 15000);
  EXPECT_GE(removed_at, closed_at);
  EXPECT_EQ(ktest::Kernel::count("unregister_netdevice: waiting for " + name + " to become free"), 1);
  EXPECT_EQ(k([&] {
              struct net_device *d = dev_get_by_name(&init_net, name.c_str());
              if (d) dev_put(d);
              return (long)(d != nullptr);
            }),
            0);
  rt.exit(0);
  ct.exit(0);
}

}  // namespace
