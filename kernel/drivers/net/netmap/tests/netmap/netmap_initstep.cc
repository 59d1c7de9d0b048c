// The image's init step `netmap`: init opens the device, asks for the region's size with an
// empty name, asks for a pool of 1000 buffers and reads /proc/netmap/interfaces. On the board
// "nic-lab" it then runs one session on the first e1000 port against the cabled second one.
#include <cstring>
#include <string>
#include <vector>

#include "drivers/net/netmap/netmap_mem2.h"
#include "drivers/net/netmap/tests/netmap/netmap_user.h"
#include "drivers/net/netmap/netmap_kern.h"
#include "linux/fs.h"
#include "linux/khost_board.h"
#include "linux/khost_trace.h"
#include "linux/poll.h"
#include "linux/sched.h"
#include "net/net_namespace.h"
#include "testing/init_steps.h"

namespace {

// Exercises netmap from the init process at boot and reports each result as a line of text. The
// registered step asks for the region's size, requests a buffer pool and reads the proc file. On
// one board it also calls the road function, which puts eth0 into netmap mode and exchanges ten
// frames each way with eth1 on its normal driver. Frames arriving at eth1 collect in a global list
// that a packet handler fills and the road compares with what it sent. An empty string means
// success, other text is the error. Descriptors are closed before the pool is released.
std::string read_proc(ktest::Proc &init) {
  long fd = init.open("/proc/netmap/interfaces", O_RDONLY);
  if (fd < 0) return "open gave " + std::to_string(fd);
  // The buffer lies in init's own memory, so the text has to be fetched with read_mem afterwards.
  // One read of 256 bytes is made; longer text would be cut there.
  uint64_t buf = init.alloc(256);
  long n = init.read((int)fd, buf, 256);
  init.close((int)fd);
  if (n < 0) return "read gave " + std::to_string(n);
  std::string text(n, '\0');
  init.read_mem(buf, text.data(), n);
  // Drops the final newline so that the text can end a report line.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::vector<std::vector<uint8_t>> far_rx;
int far_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *) {
  // skb->len no longer counts the Ethernet header, so ETH_HLEN is added back: a 64-byte frame has
  // len 50, and 14 more bytes give 64.
  far_rx.emplace_back(skb_mac_header(skb), skb_mac_header(skb) + skb->len + ETH_HLEN);
  kfree_skb(skb);
  return 0;
}

// Byte i is seq * 7 + i modulo 256, so a lost or swapped frame shows up in the comparison. len
// must be at least 14, because bytes 12 and 13 are overwritten with the ethertype that far_rcv is
// registered for.
std::vector<uint8_t> road_frame(size_t len, uint32_t seq) {
  std::vector<uint8_t> f(len);
  for (size_t i = 0; i < len; i++) f[i] = (uint8_t)(seq * 7 + i);
  f[12] = 0x88;
  f[13] = 0xb5;
  return f;
}

// eth0 (e1000) in netmap mode, eth1 its cabled peer on the plain driver: 10 frames each way.
std::string road(ktest::Proc &init, const std::function<void(const std::string &)> &say) {
  struct packet_type pt = {htons(0x88b5), nullptr, far_rcv, nullptr, {}};
  long rc = init.run([&] {
    // dev_open must be called with the RTNL lock held. eth1 is brought up only if eth0 came up,
    // and the first error is the one reported.
    rtnl_lock();
    int err = dev_open(__dev_get_by_name(&init_net, "eth0"));
    if (!err) err = dev_open(__dev_get_by_name(&init_net, "eth1"));
    rtnl_unlock();
    if (!err) dev_add_pack(&pt);
    msleep(10);  // the link interrupts
    return (long)err;
  });
  if (rc) return "bringing eth0 and eth1 up gave " + std::to_string(rc);
  struct net_device *eth0 = (struct net_device *)init.run([] { return (long)__dev_get_by_name(&init_net, "eth0"); });
  nmt::NetmapUser u(init);
  // The order matters: the buffers must exist before the bind, and the region is mapped before
  // fill_indices can write buffer numbers into the slots.
  if (u.open() < 0 || u.pool_request(2048) || u.bind("eth0") || u.map()) return "the session's set-up failed";
  u.fill_indices();
  // Empties the trace just before the switch, so that the steps reported below belong to entering
  // netmap mode and not to dev_open.
  khost_trace_clear(eth0);
  if ((rc = u.enable())) return "NIOCENABLE gave " + std::to_string(rc);
  std::string steps;
  for (const std::string &s : khost_trace_get(eth0)) steps += (steps.empty() ? "" : ", ") + s;
  say("eth0 into netmap mode: " + steps);
  say("/proc/netmap/interfaces: " + read_proc(init));
  init.run([&] {
    msleep(10);
    // Sizes run from 60 to 960 bytes in steps of 100, with sequence numbers 0 to 9.
    for (uint32_t i = 0; i < 10; i++) {
      std::vector<uint8_t> f = road_frame(60 + 100 * i, i);
      struct sk_buff *skb = netdev_alloc_skb(__dev_get_by_name(&init_net, "eth1"), (unsigned)f.size());
      memcpy(skb_put(skb, (unsigned)f.size()), f.data(), f.size());
      skb->dev = __dev_get_by_name(&init_net, "eth1");
      dev_queue_xmit(skb);
    }
    return 0L;
  });
  std::vector<std::vector<uint8_t>> got;
  // Frames may arrive in several batches, so the loop gathers until it has ten. The limit of 20
  // rounds ends it when a frame is lost. The rxsync after each batch gives the read slots back.
  for (int round = 0; round < 20 && got.size() < 10; round++) {
    u.poll(POLLIN, 10);
    auto part = u.take_frames(false, 0);
    got.insert(got.end(), part.begin(), part.end());
    u.rxsync();
  }
  // The count is checked first, which keeps got[i] in range in the loop below.
  bool rx_ok = got.size() == 10;
  for (uint32_t i = 0; rx_ok && i < 10; i++) rx_ok = got[i] == road_frame(60 + 100 * i, i);
  say("eth0 received " + std::to_string(got.size()) + " frames from eth1" +
      (rx_ok ? ", bytes exact" : ", bytes differ"));
  std::vector<std::vector<uint8_t>> out;
  // Sequence numbers start at 100, so these frames cannot be mistaken for the ones eth1 sent.
  for (uint32_t i = 0; i < 10; i++) out.push_back(road_frame(64 + 120 * i, 100 + i));
  uint32_t cur = u.ring_u32(true, 0, nmt::RING_CUR), n = u.ring_u32(true, 0, nmt::RING_NUM_SLOTS);
  // Each frame fills one slot and is therefore its own last slot. The index wraps at the ring
  // size: with cur 60 of 64, the fifth frame goes into slot 0.
  for (uint32_t i = 0; i < out.size(); i++) {
    nmt::Slot sl = u.slot(true, 0, (cur + i) % n);
    sl.ext_flags = NS_EXT_TX_LAST;
    u.set_slot(true, 0, (cur + i) % n, sl);
  }
  u.put_frames(true, 0, out);
  u.txsync();
  init.run([] {
    msleep(10);
    return 0L;
  });
  // Compares number, order and bytes in one go.
  bool tx_ok = far_rx == out;
  say("eth1 received " + std::to_string(far_rx.size()) + " frames from eth0's ring" +
      (tx_ok ? ", bytes exact" : ", bytes differ"));
  // Closing the descriptor ends the binding, which is what the netmap_mode report below checks.
  u.close();
  init.run([&] {
    dev_remove_pack(&pt);
    rtnl_lock();
    dev_close(__dev_get_by_name(&init_net, "eth0"));
    dev_close(__dev_get_by_name(&init_net, "eth1"));
    rtnl_unlock();
    return 0L;
  });
  say("closed: eth0 " + std::string(init.run([=] { return (long)netmap_mode(eth0); }) ? "still in" : "out of") +
      " netmap mode");
  far_rx.clear();
  return rx_ok && tx_ok ? "" : "the road's frames differ";
}

// A non-empty return value is the step's error. The road opens a session of its own after this one
// has been closed.
ktest::InitStepRegistrar netmap_step("netmap", [](ktest::Proc &init, const auto &say) -> std::string {
  nmt::NetmapUser u(init);
  if (u.open() < 0) return "open /dev/netmap gave " + std::to_string(u.fd);
  nmt::NmReq info;
  long rc = u.ioctl(nmt::NIOCGETINFO, &info);
  if (rc) return "NIOCGETINFO gave " + std::to_string(rc);
  say("NIOCGETINFO with an empty name: memsize " + std::to_string(info.memsize));
  nmt::NmReq pool;
  // Only the count is set; the size of the region, the buffer size and the offset come back in the
  // same record.
  pool.pool_count = 1000;
  rc = u.ioctl(nmt::NIOCPOOLREQ, &pool);
  if (rc) return "NIOCPOOLREQ of 1000 gave " + std::to_string(rc);
  say("NIOCPOOLREQ of 1000 buffers: memsize " + std::to_string(pool.memsize) + ", buffer size " +
      std::to_string(pool.buf_size) + ", offset " + std::to_string(pool.offset));
  u.close();
  say("/proc/netmap/interfaces: " + read_proc(init));
  std::string road_error;
  if (khost_board_name() != "nic-lab")
    say("no board nic-lab: the road on an e1000 port is skipped");
  else
    road_error = road(init, say);
  // The pool outlives every descriptor; it goes here so that the halt finds a clean kernel.
  init.run([] {
    netmap_memory_pool_fini();
    return 0L;
  });
  return road_error;
});

}  // namespace
