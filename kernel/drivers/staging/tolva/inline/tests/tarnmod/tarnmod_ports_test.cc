// Devices that come and go while the module is loaded: records, pairing in either order,
// the pair leaving the table with a port, and the unload.
#include <gtest/gtest.h>
#include "tarnmod/tarnmod_rig.h"
#include "iil2.h"
#include "linux/khost.h"
#include "linux/khost_net.h"
#include "linux/netdevice.h"
#include "net/net_namespace.h"

namespace tarnmodtest {
namespace {
using ktest::Kernel;

class Ports : public Tarnmod {
 protected:
  void SetUp() override {
    Tarnmod::SetUp();
    load();
  }
  // The device is looked up first, since its index no longer finds it afterwards. The struct stays
  // allocated, so a test can keep the pointer and pass it to reregister. The result is a constant
  // 0, as unregister_netdev reports nothing.
  long unregister(int ifindex) {
    struct net_device *d = dev(ifindex);
    return p.run([d] {
      unregister_netdev(d);
      return 0L;
    });
  }
  // The same device registered again: it keeps its ifindex.
  long reregister(struct net_device *d) {
    // register_netdevice and dev_open both need the RTNL lock held by the caller, whereas
    // unregister_netdev takes it itself. The device is opened only if registration succeeded, and
    // only the registration error is returned.
    return p.run([d] {
      rtnl_lock();
      int err = register_netdevice(d);
      if (!err) dev_open(d);
      rtnl_unlock();
      return (long)err;
    });
  }
};

TEST_F(Ports, ADeviceRegisteredAfterLoadGetsARecordAndSurvivesAFailedAllocation) {
  struct net_device *d = (struct net_device *)p.run([] { return (long)khost_testnic_add("testnic", 1, 0); });
  ASSERT_NE(d, nullptr);
  // Indexes 1 to 21 are taken at boot, so the new device gets 22.
  EXPECT_EQ(d->ifindex, 22);
  ASSERT_NE(d->inline_port, nullptr);
  EXPECT_EQ(d->inline_port->devtype, 2);
  p.run([d] {
    khost_testnic_remove(d);
    return 0L;
  });
  EXPECT_EQ(d->inline_port, nullptr);
  // The size argument aims the failure at the port record, so the registration itself can still go
  // through.
  Kernel::fail_nth("kmalloc", 1, sizeof(struct inline_bridge_port));
  long r = reregister(d);
  Kernel::fail_clear();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(d->ifindex, 22);
  // A missing record is not fatal to the device: it stays registered and up, just without inline
  // data.
  EXPECT_EQ(d->inline_port, nullptr);
  EXPECT_TRUE(Kernel::logged("memory allocation failure. Inline device eth20 could not be initialized.", 2));
  EXPECT_TRUE(d->flags & IFF_UP);
  // Removal leaves the struct allocated, as the reads of d after the earlier removal rely on, so
  // it is freed separately here.
  p.run([d] {
    khost_testnic_remove(d);
    free_netdev(d);
    return 0L;
  });
}

TEST_F(Ports, UnregisteringAPairPortTakesThePairOutUntilItComesBack) {
  struct net_device *lan = dev(14);
  ASSERT_EQ(unregister(14), 0);
  EXPECT_EQ(lan->inline_port, nullptr);
  EXPECT_EQ(table(14), nullptr);
  EXPECT_EQ(table(15), nullptr);
  // The partner keeps its record and loses only the link to the device that left.
  EXPECT_EQ(dev(15)->inline_port->otherdev, nullptr);
  // Both halves are refused, the absent 14 and the still registered 15. The -3 is the reply's
  // retval; set and get also expect the ioctl itself to return 0.
  for (int i : {14, 15}) {
    EXPECT_EQ(set(101, {i, 1}), -3) << i;
    EXPECT_EQ(get(7, {i}), -3) << i;
    EXPECT_EQ(get(5, {i}), -3) << i;
  }
  // The LAN port comes back at its ifindex, after its master: the pair is built again.
  ASSERT_EQ(reregister(lan), 0);
  EXPECT_EQ(lan->ifindex, 14);
  ASSERT_NE(lan->inline_port, nullptr);
  EXPECT_EQ(lan->inline_port->otherdev, dev(15));
  EXPECT_EQ(dev(15)->inline_port->otherdev, lan);
  EXPECT_EQ(table(14), lan);
  EXPECT_EQ(set(101, {14, 1}), 0);
}

TEST_F(Ports, AMasterComingBackRebuildsItsPair) {
  struct net_device *master = dev(16);
  ASSERT_EQ(unregister(16), 0);
  // Port 17 is still registered, but without its master the command is refused.
  EXPECT_EQ(get(8, {17}), -3);
  ASSERT_EQ(reregister(master), 0);
  EXPECT_EQ(master->ifindex, 16);
  EXPECT_EQ(dev(17)->inline_port->otherdev, master);  // the partner's record replaced
  EXPECT_EQ(get(8, {17}), 0);
}

TEST_F(Ports, AMasterBeforeItsLanPortIsPairedWhenTheLanPortComes) {
  struct net_device *master = dev(16), *lan = dev(17);
  ASSERT_EQ(unregister(17), 0);
  ASSERT_EQ(unregister(16), 0);
  ASSERT_EQ(reregister(master), 0);  // its slave is not there: no pair
  EXPECT_TRUE(Kernel::logged("Initialization of inline array failed for 16.", 2));
  EXPECT_EQ(master->inline_port, nullptr);
  // Registering the LAN port also creates the record of the master, which got none when it came
  // back alone.
  ASSERT_EQ(reregister(lan), 0);
  ASSERT_NE(master->inline_port, nullptr);
  EXPECT_EQ(master->inline_port->otherdev, lan);
  EXPECT_EQ(table(16), master);
  EXPECT_EQ(table(17), lan);
}

TEST_F(Ports, ALanPortBeforeItsMasterWaitsForIt) {
  struct net_device *master = dev(16), *lan = dev(17);
  ASSERT_EQ(unregister(16), 0);
  ASSERT_EQ(unregister(17), 0);
  ASSERT_EQ(reregister(lan), 0);
  // Nothing is logged or stored as an error for the caller here: registration returns 0 and the
  // port simply has no record until 16 arrives.
  EXPECT_EQ(lan->inline_port, nullptr);
  EXPECT_EQ(get(5, {17}), -3);
  ASSERT_EQ(reregister(master), 0);
  ASSERT_NE(lan->inline_port, nullptr);
  EXPECT_EQ(lan->inline_port->otherdev, master);
  EXPECT_EQ(get(5, {17}), 0);
}

TEST_F(Ports, APairPortAnnouncedAgainIsOpenedAndClosed) {
  ASSERT_TRUE(is_up(14));
  // The notifier chain and the index lookup both expect the RTNL lock to be held. The device stays
  // registered throughout; only the announcement is repeated.
  p.run([] {
    rtnl_lock();
    call_netdevice_notifiers(NETDEV_REGISTER, __dev_get_by_index(&init_net, 14));
    rtnl_unlock();
    return 0L;
  });
  EXPECT_FALSE(is_up(14));
  EXPECT_EQ(dev(14)->inline_port->devtype, 1);
}

TEST_F(Ports, ThePresetIndexOfAnotherDeviceIsRefused) {
  struct net_device *d = dev(14);
  ASSERT_EQ(unregister(14), 0);
  struct net_device *n = (struct net_device *)p.run([] { return (long)khost_testnic_add("testnic", 1, 0); });
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->ifindex, 22);  // the next number, never the free 14
  long r = p.run([n] {
    khost_testnic_remove(n);
    // Index 15 still belongs to a registered device, so asking for it by hand must fail with
    // -EBUSY.
    n->ifindex = 15;
    rtnl_lock();
    int err = register_netdevice(n);
    rtnl_unlock();
    return (long)err;
  });
  EXPECT_EQ(r, -EBUSY);
  // Registration failed, so the struct is freed directly with no unregister before it.
  p.run([n] {
    free_netdev(n);
    return 0L;
  });
  ASSERT_EQ(reregister(d), 0);
}
}  // namespace
}  // namespace tarnmodtest
