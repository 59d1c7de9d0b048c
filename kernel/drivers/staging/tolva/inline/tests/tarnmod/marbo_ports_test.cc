// Detection, pairing and the relay bits of the three interface modules, and a module whose
// set-up fails.
#include <gtest/gtest.h>
#include "tarnmod/marbo_rig.h"
#include "linux/khost_dev.h"
#include "linux/netdevice.h"
#include "iil2.h"
#include "iom_vector.h"
#include "linux/khost.h"
#include "linux/khost_ipmi.h"
#include "linux/netdevice.h"

namespace tarnmodtest {
namespace {
using ktest::Kernel;

// One expected pair: two interface indexes and the number of its relay bit in the BMC's mask. {15,
// 14, 2} means that taking 15 out of bypass sets 1 << 2 = 0x04.
struct PairCase {
  int master, slave, bit;
};

class MarboPorts : public Marbo {
 protected:
  // Every pair built as listed, and intercepting each sets exactly its relay bit.
  void check_pairs(const std::vector<PairCase> &pairs) {
    // The pairing is checked for the whole list before a relay is switched. A failed ASSERT
    // returns from check_pairs before the null record is used, but the calling test goes on.
    for (const PairCase &c : pairs) {
      struct inline_bridge_port *m = dev(c.master)->inline_port, *s = dev(c.slave)->inline_port;
      ASSERT_NE(m, nullptr) << c.master;
      ASSERT_NE(s, nullptr) << c.slave;
      // The two ends differ in lanwan: 2 on the master, the WAN port, and 1 on the slave, the LAN
      // port.
      EXPECT_EQ(std::tie(m->devtype, m->devmode, m->lanwan, m->bptimeout, m->slot), std::tuple(1, 1, 2, 1, 0));
      EXPECT_EQ(std::tie(s->devtype, s->devmode, s->lanwan, s->bptimeout), std::tuple(1, 1, 1, 1));
      EXPECT_EQ(m->otherdev, dev(c.slave));
      EXPECT_EQ(s->otherdev, dev(c.master));
      EXPECT_EQ(table(c.master), dev(c.master));
      EXPECT_EQ(table(c.slave), dev(c.slave));
    }
    for (const PairCase &c : pairs) {
      // The mask is compared with its value just before, because earlier pairs stay out of bypass.
      // With bits 2 and 0 it goes 0x00, 0x04, 0x05, so a call that disturbed another pair's relay
      // would show.
      uint8_t before = khost_bmc_state().mask;
      EXPECT_EQ(in_proc([&] { return (long)vec()->set_bypass(c.master, 0); }), 0);
      EXPECT_EQ(khost_bmc_state().mask, before | (1u << c.bit)) << c.master;
      EXPECT_EQ(in_proc([&] { return (long)vec()->get_bypass(c.master); }), 0) << c.master;
    }
  }
};

TEST_F(MarboPorts, CopperFourPortModule) {
  load();
  // sym casts to the type given here without a check, so the signature has to agree with the
  // mangled name: the final v means no parameters, a final i one int.
  auto *type = sym<int()>("_Z12get_iom_typev");
  auto *dev_id = sym<unsigned()>("_Z14get_iom_dev_idv");
  EXPECT_EQ(type(), IOM_TYPE_MARBO);
  EXPECT_EQ(dev_id(), 0x10C9u);
  // Detection has to give back each PCI device reference it took while looking for the module.
  EXPECT_EQ(khost_pci_refs(), 0);
  check_pairs({{15, 14, 2}, {16, 17, 0}});
  EXPECT_EQ(Kernel::count("Initialization of inline array failed"), 0);

  // Not a module port; the refused type; the table's range.
  auto *is_bypass = sym<int(int)>("_Z9is_bypassi");
  auto *set_type = sym<int(iom_type_t, unsigned)>("_Z12set_iom_type10iom_type_tj");
  // This is not the relay's state: check_pairs has just taken pair 15/14 out of bypass, yet 14
  // still gives 1. Port 3 gives -1.
  EXPECT_EQ(in_proc([&] { return (long)is_bypass(3); }), -1);
  EXPECT_EQ(in_proc([&] { return (long)is_bypass(14); }), 1);
  EXPECT_EQ(in_proc([&] { return (long)set_type(IOM_TYPE_SILICOM, 0x10C9); }), -1);
  EXPECT_TRUE(Kernel::logged("set_iom_type: Invalid iom type"));
  EXPECT_EQ(in_proc([&] { return (long)vec()->get_bypass_slave(32); }), -1);
  EXPECT_TRUE(Kernel::logged("marbo_get_bypass_slave: if_index(32) out of range!"));
  // The lookup goes one way, from master to slave; asked about the slave it gives -1.
  EXPECT_EQ(in_proc([&] { return (long)vec()->get_bypass_slave(15); }), 14);
  EXPECT_EQ(in_proc([&] { return (long)vec()->get_bypass_slave(14); }), -1);
  EXPECT_EQ(in_proc([&] { return (long)vec()->get_bypass(3); }), -1);
  EXPECT_TRUE(Kernel::logged("marbo_get_bypass: Invalid if_index 3"));
  // Refused operations.
  EXPECT_EQ(vec()->get_bypass_caps(15), -1);
  EXPECT_EQ(vec()->set_tap(15, 1), -1);
  EXPECT_EQ(vec()->get_dis_bypass(15), 0);
}

// Twenty ports are needed for the last pair: eth13 has index 15, so indexes run two ahead of the
// names and eth19 is 21, the highest index listed below.
class MarboCopper8 : public MarboPorts {
  std::string board() const override { return "iom-copper-8"; }
  std::string cmdline() const override { return "testnic.count=20"; }
};
// The first two pairs, on bits 2 and 0 with the four-port module, sit four bits higher here. From
// an empty mask check_pairs sees 0x40, 0x50, 0x54 and 0x55.
TEST_F(MarboCopper8, TheThirdPairSwitchesToTheEightPortBits) {
  load();
  check_pairs({{15, 14, 6}, {16, 17, 4}, {19, 18, 2}, {20, 21, 0}});
}

class MarboFiber : public MarboPorts {
  std::string board() const override { return "iom-fiber"; }
};
// The partners are not neighbours here (14 with 5, 16 with 7), so pairing cannot rest on adjacent
// indexes. A LAN port taken for a master would leave one of the two messages counted at the end.
TEST_F(MarboFiber, FiberPairsKeepTheirBitsAndLanPortsAreNoMasters) {
  load();
  EXPECT_EQ(sym<unsigned()>("_Z14get_iom_dev_idv")(), 0x10E6u);
  check_pairs({{14, 5, 0}, {16, 7, 2}});
  EXPECT_EQ(Kernel::count("Initialization of inline array failed"), 0);
  EXPECT_EQ(Kernel::count("Slave index invalid"), 0);
}

TEST_F(MarboPorts, AFailedSetUpLeavesTheNullVector) {
  // The fault is armed before load() and cleared right after it, so that it hits the set-up and
  // not the checks that follow.
  Kernel::fail_nth("ipmi", 1);
  load();
  Kernel::fail_clear();
  EXPECT_TRUE(Kernel::logged("ipmi_access_lib_init failed"));
  EXPECT_TRUE(Kernel::logged("Initialization failed for"));
  auto *is_bypass = sym<int(int)>("_Z9is_bypassi");
  EXPECT_EQ(in_proc([&] { return (long)is_bypass(15); }), 1);
  EXPECT_EQ(vec()->get_bypass(15), -1);
  EXPECT_EQ(vec()->get_bypass_slave(15), -1);
  EXPECT_EQ(dev(15)->inline_port, nullptr);
  // Without an inline record the port is answered like an unknown one, with -3.
  EXPECT_EQ(set(101, {15, 1}), -3);
  EXPECT_EQ(khost_ipmi_watchers(), 0);
}

TEST_F(MarboPorts, AFailedUserCreationIsLoggedAndLeavesACleanKernel) {
  Kernel::fail_nth("ipmi", 2);  // the access library's user
  load();
  Kernel::fail_clear();
  EXPECT_TRUE(Kernel::logged("Unable to register with ipmi"));
  // Two users are the normal count. The module stays loaded with one, and operations that need the
  // other give -1.
  EXPECT_EQ(khost_ipmi_users(), 1);
  EXPECT_EQ(in_proc([&] { return (long)vec()->get_bypass(15); }), -1);
  EXPECT_TRUE(Kernel::logged("marbo_get_bypass: ipmi_request failed. rv = -1"));
}

TEST_F(MarboPorts, AFailedRecordAllocationWhilePairingIsLoggedAndLeavesACleanKernel) {
  load();
  struct net_device *m = dev(15);
  // Registering the port again makes the module pair it again. unregister_netdev takes the RTNL
  // lock itself and so must run outside it, while register_netdevice and dev_open need the caller
  // to hold it.
  auto cycle = [&] {
    return in_proc([m] {
      unregister_netdev(m);
      rtnl_lock();
      int err = register_netdevice(m);
      if (!err) dev_open(m);
      rtnl_unlock();
      return (long)err;
    });
  };
  // The master's record, then the slave's.
  for (unsigned long nth : {1ul, 2ul}) {
    // The size restricts the fault to allocations as large as a port record, so nth picks the
    // master's or the slave's whatever else is allocated.
    Kernel::fail_nth("kmalloc", nth, sizeof(struct inline_bridge_port));
    long r = cycle();
    // Read before fail_clear; it proves that the fault was really met and the round did not pass
    // for want of an allocation.
    bool hit = Kernel::injected();
    Kernel::fail_clear();
    // Registration itself succeeds: a failed pairing costs the port its inline record, not its
    // place as a network device.
    EXPECT_EQ(r, 0) << nth;
    EXPECT_TRUE(hit) << nth;
    // The log is kept across the rounds, so the expected count equals nth: 1 after the first, 2
    // after the second.
    EXPECT_EQ(Kernel::count("memory allocation failure. Inline device eth13 could not be initialized."), (int)nth);
    EXPECT_EQ(Kernel::count("Initialization of inline array failed for 15."), (int)nth);
    EXPECT_EQ(m->inline_port, nullptr) << nth;
    EXPECT_EQ(set(101, {15, 1}), -3) << nth;
  }
  // Registered again without a fault, the pair is whole.
  ASSERT_EQ(cycle(), 0);
  check_pairs({{15, 14, 2}});
  EXPECT_EQ(set(101, {15, 1}), 0);
}

}  // namespace
}  // namespace tarnmodtest
