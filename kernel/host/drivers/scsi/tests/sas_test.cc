// Stable SAS target ids: an end device takes its enclosure slot as its target id at
// discovery and at hot-plug, keeps it across a pull and re-insert, and a slot that another
// device already holds as an id gives way to next_target_id.
#include <gtest/gtest.h>

#include "drivers/message/fusion/mptsas.h"
#include "linux/khost_sas.h"
#include "linux/slab.h"
#include "scsi/scsi_host.h"
#include "scsi/scsi_transport_sas.h"
#include "testing/fixture.h"

namespace {
using ktest::Kernel;
// Runs the mptsas driver against a modelled SAS controller and checks which target ids the
// transport class hands out. A test places devices in the model, calls probe for discovery, then
// compares rphy ids, recorded SCSI scans and log lines. Pulls and inserts take effect only after
// run_events has flushed the scheduled work. Code that enters the kernel layer runs inside p.run,
// and some tests build ports and rphys by hand to reach cases that discovery does not.
constexpr u32 kSsp = KHOST_SAS_END_DEVICE | KHOST_SAS_SSP_TARGET;
constexpr u32 kSata = KHOST_SAS_END_DEVICE | KHOST_SAS_SATA_DEVICE;
constexpr u32 kSmpOnly = KHOST_SAS_END_DEVICE | KHOST_SAS_SMP_TARGET;
constexpr u32 kExpander = KHOST_SAS_EDGE_EXPANDER | KHOST_SAS_SMP_TARGET;
constexpr u16 kEnclosureA = 1, kEnclosureB = 2;

// Describes one device for the model. A parent of 0 puts it on the host's own phy; otherwise
// parent is the handle that khost_sas_place returned for an expander.
khost_sas_device_page dev(u64 sas, u8 id, u16 enclosure, u16 slot, u32 info, u16 parent, u8 phy, u8 nphys = 0) {
  khost_sas_device_page p{};
  p.sas_address = sas;
  p.id = id;
  p.enclosure_handle = enclosure;
  p.slot = slot;
  p.device_info = info;
  p.parent_handle = parent;
  p.phy_num = phy;
  p.num_phys = nphys;
  return p;
}

// The "ZENT" lines logged so far, in order (with their level for the target-id line).
std::vector<std::string> zent_lines() {
  std::vector<std::string> out;
  for (auto &l : Kernel::log())
    if (l.text.find("ZENT") != std::string::npos) out.push_back(l.text.substr(0, l.text.find_last_not_of('\n') + 1));
  return out;
}
std::string debug_line(int id) {
  return "ZENT DEBUG - sas_rphy_add () sas_host->next_target_id: " + std::to_string(id);
}
std::string hot_swap_line(int slot) { return "ZENT hot-swap - mptsas_probe_one_phy() slot : " + std::to_string(slot); }

// The model exists for the whole test, but ioc stays null until probe succeeds, so the helpers
// that read ioc need probe first.
class Sas : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    model = khost_sas_ioc_new(4);
  }
  void TearDown() override {
    // The adapter goes before the model it was probed from, and only if the test probed one.
    if (ioc)
      p.run([this] {
        mptsas_remove(ioc);
        return 0L;
      });
    khost_sas_ioc_free(model);
    ProcessTest::TearDown();
  }
  void probe() {
    ASSERT_EQ(p.run([this] { return (long)mptsas_probe(model, &ioc); }), 0);
  }
  void run_events() {
    p.run([] {
      // Hot-plug is handled in scheduled work, so the flush makes its results visible before the
      // test goes on.
      flush_scheduled_work();
      return 0L;
    });
  }
  // The rphy attached to a phy of the host (parent 0) or of an expander.
  struct sas_rphy *rphy_at(u16 parent, u8 phy) {
    struct mptsas_portinfo *pi;
    list_for_each_entry(pi, &ioc->sas_topology, list) if (pi->handle == parent && phy < pi->num_phys) return pi
        ->phy_info[phy]
        .rphy;
    return nullptr;
  }
  u32 id_at(u16 parent, u8 phy) {
    struct sas_rphy *r = rphy_at(parent, phy);
    // 0xdead marks a phy without an rphy, which keeps it apart from an rphy whose id is
    // unassigned, (u32)-1.
    return r ? r->scsi_target_id : 0xdead;
  }
  struct sas_host_attrs *sas_host() {
    return to_sas_host_attrs(ioc->sh);
  }
  struct khost_sas_ioc *model = nullptr;
  MPT_ADAPTER *ioc = nullptr;
};

TEST_F(Sas, DiscoveryGivesEndDevicesTheirSlotAndScansOnlyThem) {
  ASSERT_TRUE(khost_sas_place(model, dev(0x5000a, 0, kEnclosureA, 5, kSsp, 0, 0)));
  ASSERT_TRUE(khost_sas_place(model, dev(0x5000b, 1, kEnclosureA, 2, kSata, 0, 1)));
  // The expander is placed first because its handle is the parent of the next two devices.
  u16 exp = khost_sas_place(model, dev(0x5000e, 10, kEnclosureA, 0, kExpander, 0, 2, 4));
  ASSERT_TRUE(exp);
  ASSERT_TRUE(khost_sas_place(model, dev(0x5000c, 2, kEnclosureA, 7, kSsp, exp, 0)));
  ASSERT_TRUE(khost_sas_place(model, dev(0x5000d, 3, kEnclosureA, 9, kSmpOnly, exp, 1)));
  probe();
  EXPECT_EQ(id_at(0, 0), 5u);
  EXPECT_EQ(id_at(0, 1), 2u);
  EXPECT_EQ(id_at(exp, 0), 7u);
  // An end device that offers only SMP has no SSP, STP or SATA target, so it gets no id and no
  // scan.
  EXPECT_EQ(id_at(exp, 1), (u32)-1);
  EXPECT_EQ(rphy_at(0, 2)->identify.device_type, SAS_EDGE_EXPANDER_DEVICE);
  // An SSP device is scanned with a wildcard LUN and a SATA device with LUN 0. The expander and
  // the SMP-only device do not appear.
  std::vector<khost_scsi_scan> expect = {
      {&rphy_at(0, 0)->dev, 0, 5, SCAN_WILD_CARD, false},
      {&rphy_at(0, 1)->dev, 0, 2, 0, false},
      {&rphy_at(exp, 0)->dev, 0, 7, SCAN_WILD_CARD, false},
  };
  EXPECT_EQ(khost_scsi_scans(), expect);
  // The expander and the SMP-only device log a hot-swap line but no target-id line, as no id is
  // chosen for them.
  std::vector<std::string> lines = {hot_swap_line(5), debug_line(5),    hot_swap_line(2), debug_line(2),
                                    hot_swap_line(0), hot_swap_line(7), debug_line(7),    hot_swap_line(9)};
  EXPECT_EQ(zent_lines(), lines);
  EXPECT_EQ(Kernel::count(debug_line(5), 4), 1);  // at the default level
  // Slots 5, 2 and 7 were all free as ids, so the counter was never used.
  EXPECT_EQ(sas_host()->next_target_id, 0u);
}

TEST_F(Sas, APulledDiskGetsItsSlotBackWhenReinserted) {
  u16 h = khost_sas_place(model, dev(0x5000a, 0, kEnclosureA, 5, kSsp, 0, 0));
  probe();
  // Takes discovery's scan out of the record, so that the next comparison sees only the removal.
  khost_scsi_scans();
  // Kept only as an address to compare with the record; the rphy it belongs to is freed by the
  // pull.
  struct device *old = &rphy_at(0, 0)->dev;
  p.run([&] {
    khost_sas_pull(model, h);
    return 0L;
  });
  run_events();
  EXPECT_EQ(rphy_at(0, 0), nullptr);
  EXPECT_EQ(khost_scsi_scans(), (std::vector<khost_scsi_scan>{{old, 0, 0, 0, true}}));
  p.run([&] {
    khost_sas_insert(model, dev(0x5000a, 0, kEnclosureA, 5, kSsp, 0, 0));
    return 0L;
  });
  run_events();
  ASSERT_NE(rphy_at(0, 0), nullptr);
  EXPECT_EQ(id_at(0, 0), 5u);
  EXPECT_EQ(khost_scsi_scans(), (std::vector<khost_scsi_scan>{{&rphy_at(0, 0)->dev, 0, 5, SCAN_WILD_CARD, false}}));
  std::vector<std::string> lines = {hot_swap_line(5), debug_line(5),
                                    "ZENT hotplug - mptsas_hotplug_work(): id :0, channel:0, slot :5",
                                    "ZENT hotplug - mptsas_hotplug_work(): sas_device.slot :5", debug_line(5)};
  EXPECT_EQ(zent_lines(), lines);
  // A disk without a slot (-1) takes next_target_id, which moves on by one.
  struct sas_port *port = nullptr;
  struct sas_rphy *r = nullptr;
  // Ids taken from slots do not move the counter, so it has not advanced during the pull and the
  // insert.
  u32 before = sas_host()->next_target_id;
  ASSERT_EQ(p.run([&] {
    port = sas_port_alloc(&ioc->sh->shost_gendev, 7);
    sas_port_add(port);
    r = sas_end_device_alloc(port);
    r->identify.target_port_protocols = SAS_PROTOCOL_SATA;
    return (long)sas_rphy_add(r, -1);
  }),
            0);
  EXPECT_EQ(r->scsi_target_id, before);
  EXPECT_EQ(sas_host()->next_target_id, before + 1);
  // The port holds one rphy.
  EXPECT_EQ(p.run([&] {
    // The add is refused before the port, the host's list or any device is changed, so the second
    // rphy is still the test's to free. Deleting the port then deletes the first one with it.
    struct sas_rphy *second = sas_end_device_alloc(port);
    long err = sas_rphy_add(second, 3);
    sas_rphy_free(second);
    sas_port_delete(port);
    return err;
  }),
            -ENXIO);
}

TEST_F(Sas, ASlotThatIsAlreadyAnIdInUseGivesTheNextFreeId) {
  ASSERT_TRUE(khost_sas_place(model, dev(0x5000a, 0, kEnclosureA, 0, kSsp, 0, 0)));
  // Slot numbers repeat across enclosures, and the id is checked across the whole host, so this
  // device can't have 0 as well. The counter steps from 0 to 1, gives out 1 and stands at 2. The
  // third device then finds its slot 1 held and takes 2, leaving 3.
  ASSERT_TRUE(khost_sas_place(model, dev(0x5000b, 1, kEnclosureB, 0, kSsp, 0, 1)));
  ASSERT_TRUE(khost_sas_place(model, dev(0x5000c, 2, kEnclosureA, 1, kSata, 0, 2)));
  probe();
  EXPECT_EQ(id_at(0, 0), 0u);
  EXPECT_EQ(id_at(0, 1), 1u);  // slot 0 is taken: next_target_id past 0
  EXPECT_EQ(id_at(0, 2), 2u);  // slot 1 is now an id in use
  EXPECT_EQ(sas_host()->next_target_id, 3u);
  EXPECT_EQ(zent_lines(), (std::vector<std::string>{hot_swap_line(0), debug_line(0), hot_swap_line(0), debug_line(1),
                                                    hot_swap_line(1), debug_line(2)}));
}

TEST_F(Sas, AFailedDeviceAddIsReturnedAndLeavesThePortFree) {
  probe();
  struct sas_port *port = nullptr;
  // Armed after probe, so that the port's device_add is the first and the rphy's is the second,
  // which fails.
  Kernel::fail_nth("device", 2);
  long err = p.run([&] {
    port = sas_port_alloc(&ioc->sh->shost_gendev, 7);
    sas_port_add(port);
    struct sas_rphy *r = sas_end_device_alloc(port);
    r->identify.target_port_protocols = SAS_PROTOCOL_SSP;
    long e = sas_rphy_add(r, 4);
    // After a failed add the rphy still belongs to the caller.
    if (e) sas_rphy_free(r);
    return e;
  });
  Kernel::fail_clear();
  EXPECT_EQ(err, -ENOMEM);
  EXPECT_TRUE(khost_scsi_scans().empty());
  EXPECT_EQ(p.run([&] {
    // A second rphy on the same port succeeds only if the failed add cleared the port's rphy
    // pointer; otherwise this would return -ENXIO.
    struct sas_rphy *r = sas_end_device_alloc(port);
    r->identify.target_port_protocols = SAS_PROTOCOL_SSP;
    long e = sas_rphy_add(r, 4);
    sas_port_delete(port);
    return e;
  }),
            0);
  EXPECT_EQ(khost_scsi_scans().size(), 2u);  // the scan at id 4 and the removal
}
}  // namespace
