// The interrupt hand-off, the head register's wrap and a remove while bound, per Intel family
// on its port of nic-lab.
#include <ostream>

#include "drivers/net/ethernet/intel/tests/intel_fixture.h"
#include "host/drivers/net/ethernet/intel/e1000/e1000.h"
#include "host/drivers/net/ethernet/intel/e1000e/e1000e.h"
#include "host/drivers/net/ethernet/intel/igb/igb.h"
#include "linux/wait.h"

namespace {

struct Family {
  const char *name;
  const char *near;
  int port;
  struct napi_struct *(*napi)(struct net_device *dev);
  int netmap_poll_work;  // what the poll returns when netmap took the interrupt
  // The remove's steps: the detach after unregistering and freeing the ring records, before
  // the register window goes (each beside the hook table's wording).
  std::vector<std::string> remove_steps;
};
const Family families[] = {
    {"e1000",
     "eth0",
     0,
     [](struct net_device *d) { return &((e1000::e1000_adapter *)netdev_priv(d))->napi; },
     1,
     {"unregister_netdev", "PHY reset", "ring arrays freed", "netmap_detach", "register window unmapped"}},
    {"e1000e",
     "eth2",
     2,
     [](struct net_device *d) { return &((e1000e::e1000_adapter *)netdev_priv(d))->napi; },
     1,
     {"unregister_netdev", "hardware control released", "ring records freed", "netmap_detach",
      "register window unmapped"}},
    // igb counts the ring complete and, complete, returns 0.
    {"igb",
     "eth4",
     4,
     [](struct net_device *d) { return &((igb::igb_adapter *)netdev_priv(d))->napi; },
     0,
     {"unregister_netdev", "interrupt scheme cleared", "netmap_detach", "register window unmapped"}},
};
void PrintTo(const Family &f, std::ostream *os) { *os << f.name; }

class IntelHooks : public IntelNicTest, public ::testing::WithParamInterface<Family> {
 protected:
  void enabled(const Family &f, nmt::NetmapUser &u) {
    ASSERT_EQ(up(f.near), 0);
    session(u, f.near);
    ASSERT_EQ(u.enable(), 0);
    settle();
  }
};

// The poll's results while it is wrapped.
int (*real_poll)(struct napi_struct *, int);
std::vector<int> poll_results;
int recording_poll(struct napi_struct *n, int budget) {
  int work = real_poll(n, budget);
  poll_results.push_back(work);
  return work;
}
int ring_wakes;
int count_wake(wait_queue_t *, unsigned, int, void *) {
  ring_wakes++;
  return 0;
}

TEST_P(IntelHooks, AReceiveInterruptInNetmapModeWakesTheRingAndThePollCompletes) {
  const Family &f = GetParam();
  nmt::NetmapUser u(p);
  ASSERT_NO_FATAL_FAILURE(enabled(f, u));
  struct napi_struct *napi = f.napi(dev(f.near));
  wait_queue_t waiter;
  k([&] {
    init_waitqueue_func_entry(&waiter, count_wake);
    add_wait_queue(&NA(dev(f.near))->rx_rings[0].si, &waiter);
    real_poll = napi->poll;
    napi->poll = recording_poll;
    return 0L;
  });
  ring_wakes = 0;
  poll_results.clear();
  auto reenables = khost_nic_stats(khost_board_port(f.port)).reenables;
  k([&] { return (long)khost_nic_inject(khost_board_port(f.port), 0, intel_frame(300, 1)); });
  ktest::Kernel::fail_nth("slab:skbuff_head_cache", 1);  // any skb the path would allocate
  settle();
  bool allocated = ktest::Kernel::injected();
  ktest::Kernel::fail_clear();
  EXPECT_FALSE(allocated);
  EXPECT_EQ(ring_wakes, 1);
  EXPECT_EQ(poll_results, std::vector<int>{f.netmap_poll_work});
  EXPECT_FALSE(test_bit(NAPI_STATE_SCHED, &napi->state));  // completed
  EXPECT_EQ(khost_nic_stats(khost_board_port(f.port)).reenables, reenables + 1);
  k([&] {
    napi->poll = real_poll;
    remove_wait_queue(&NA(dev(f.near))->rx_rings[0].si, &waiter);
    return 0L;
  });
  // The frame waits in its slot for the receive sync.
  ASSERT_EQ(u.rxsync(), 0);
  EXPECT_EQ(u.take_frames(false, 0), std::vector<std::vector<uint8_t>>{intel_frame(300, 1)});
  u.close();
}

// A frame of 5000 bytes in 2048-byte buffers: three slots, the last one ending the packet and
// without the FCS, the bytes whole.
TEST_P(IntelHooks, AFrameOverThreeDescriptorsFillsThreeSlots) {
  const Family &f = GetParam();
  nmt::NetmapUser u(p);
  ASSERT_NO_FATAL_FAILURE(enabled(f, u));
  std::vector<uint8_t> frame = intel_frame(5000, 4);
  k([&] { return (long)khost_nic_inject(khost_board_port(f.port), 0, frame); });
  settle();
  ASSERT_EQ(u.rxsync(), 0);
  ASSERT_EQ(u.ring_u32(false, 0, nmt::RING_AVAIL), 3u);
  uint32_t cur = u.ring_u32(false, 0, nmt::RING_CUR);
  std::vector<uint8_t> joined;
  std::vector<uint16_t> lens, ends;
  for (uint32_t i = 0; i < 3; i++) {
    nmt::Slot s = u.slot(false, 0, cur + i);
    lens.push_back(s.len);
    ends.push_back(s.ext_flags & NS_EXT_RX_LAST);
    auto part = u.buffer(s.buf_idx, 0, s.len);
    joined.insert(joined.end(), part.begin(), part.end());
  }
  EXPECT_EQ(lens, (std::vector<uint16_t>{2048, 2048, 904}));
  EXPECT_EQ(ends, (std::vector<uint16_t>{0, 0, NS_EXT_RX_LAST}));
  EXPECT_EQ(joined, frame);
  u.close();
}

// A head register that reads past the ring's end is brought back by the count, with its line.
TEST_P(IntelHooks, AHeadPastTheRingsEndIsWrappedOnReclaim) {
  const Family &f = GetParam();
  nmt::NetmapUser u(p);
  ASSERT_NO_FATAL_FAILURE(enabled(f, u));
  uint32_t n = u.ring_u32(true, 0, nmt::RING_NUM_SLOTS);
  uint32_t sent = n - 1 - 40;  // below the watermark afterwards: the sync reclaims
  auto wire = khost_nic_stats(khost_board_port(f.port)).tx_frames;
  ASSERT_EQ(send(u, std::vector<std::vector<uint8_t>>(sent, intel_frame(64, 2))), sent);
  khost_nic_skew_tx_head(khost_board_port(f.port), 0, n);
  ASSERT_EQ(u.txsync(), 0);  // the NIC sends at the tail write: the head reads sent + n
  khost_nic_skew_tx_head(khost_board_port(f.port), 0, 0);
  EXPECT_EQ(ktest::Kernel::count("TDH wrap " + std::to_string(sent + n)), 1);
  EXPECT_EQ(u.ring_u32(true, 0, nmt::RING_AVAIL), n - 1);  // reclaimed up to `sent`
  // The next frame goes out from there.
  ASSERT_EQ(send(u, {intel_frame(100, 3)}), 1u);
  ASSERT_EQ(u.txsync(), 0);
  settle();
  EXPECT_EQ(khost_nic_stats(khost_board_port(f.port)).tx_frames, wire + sent + 1);
  u.close();
}

// The binding holds the device: the remove logs the unregister line until the descriptor is
// closed (at 15 s), then completes and the adapter goes with the device.
TEST_P(IntelHooks, ARemoveWhileBoundWaitsForTheDescriptor) {
  const Family &f = GetParam();
  nmt::NetmapUser u(p);
  ASSERT_NO_FATAL_FAILURE(enabled(f, u));
  unsigned long start = ktest::Kernel::jiffies();
  auto t = u.remove_while_bound([&] { khost_nic_destroy(khost_board_port(f.port)); }, 15000);
  ASSERT_GT(t.closed_at, 0);
  EXPECT_GE(t.closed_at - (long)start, 15000);
  EXPECT_GE(t.removed_at, t.closed_at);
  EXPECT_EQ(ktest::Kernel::count(std::string("unregister_netdevice: waiting for ") + f.near + " to become free"), 1);
  EXPECT_EQ(dev(f.near), nullptr);
}

TEST_P(IntelHooks, RemoveDetachesAtItsPosition) {
  const Family &f = GetParam();
  struct khost_nic *n = khost_board_port(f.port);
  struct pci_dev *pdev = khost_nic_pci(n);
  k([&] {
    khost_nic_destroy(n);
    return 0L;
  });
  EXPECT_EQ(khost_trace_expect_sequence(pdev, f.remove_steps), "");
  khost_trace_clear(pdev);
  EXPECT_EQ(dev(f.near), nullptr);  // the adapter went with it: the clean-kernel check counts it
}

INSTANTIATE_TEST_SUITE_P(Families, IntelHooks, ::testing::ValuesIn(families),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
