// The image's init step `bnx2`: on a board with a bnx2 pair, one netmap session on the first
// port: 100 frames from the far end received through the ring, 300 sent to it through the
// ring, and back to the stack. Without the pair the road is skipped.
#include <string>
#include <vector>

#include "bnx2.h"
#include "drivers/net/netmap/netmap_mem2.h"
#include "drivers/net/netmap/tests/netmap/netmap_user.h"
#include "linux/khost_board.h"
#include "linux/khost_nic.h"
#include "linux/netdevice.h"
#include "linux/poll.h"
#include "testing/init_steps.h"

namespace {

// Bytes 0 to 5 keep the pattern, so the frame is addressed to no particular port. The length must
// be at least 14 for the ethertype.
std::vector<uint8_t> frame(size_t len, uint32_t seq) {
  std::vector<uint8_t> f(len);
  for (size_t i = 0; i < len; i++) f[i] = (uint8_t)(seq * 7 + i * 3);
  f[12] = 0x88;
  f[13] = 0xb5;
  return f;
}

// Returns an empty string on success and also when the board has no pair; otherwise the text says
// which step failed. Progress goes through say.
std::string road(ktest::Proc &init, const std::function<void(const std::string &)> &say) {
  struct pci_dev *pd = nullptr;
  std::vector<struct net_device *> ports;
  // Running the walk to its null end leaves no device reference held.
  while ((pd = pci_get_device(PCI_VENDOR_ID_BROADCOM, 0x1639, pd)))
    ports.push_back((struct net_device *)pci_get_drvdata(pd));
  std::vector<struct khost_nic *> nics;
  for (int n = 0; khost_board_port(n); n++)
    if (std::string(khost_nic_family_name(khost_board_port(n))) == "bnx2") nics.push_back(khost_board_port(n));
  if (ports.size() < 2 || nics.size() < 2) {
    say("no bnx2 pair on this board: its road is skipped");
    return "";
  }
  long rc = init.run([&] {
    rtnl_lock();
    int err = dev_open(ports[0]);
    if (!err) err = dev_open(ports[1]);
    rtnl_unlock();
    return (long)err;
  });
  if (rc) return "opening the bnx2 pair gave " + std::to_string(rc);
  nmt::NetmapUser u(init);
  // The order matters and || stops at the first failure: the pool is requested before the port is
  // bound, and the memory is mapped before the indices are filled.
  if (u.open() < 0 || u.pool_request(2048) || u.bind(ports[0]->name) || u.map())
    return "the netmap session did not start";
  u.fill_indices();
  if (u.enable()) return "NIOCENABLE on " + std::string(ports[0]->name) + " failed";
  say(std::string(ports[0]->name) + " in netmap mode: " + std::to_string(u.ring_u32(true, 0, nmt::RING_NUM_SLOTS)) +
      " transmit and " + std::to_string(u.ring_u32(false, 0, nmt::RING_NUM_SLOTS)) + " receive slots");
  // Lengths go from 60 to 60 + 99 * 13 = 1347. All 100 frames fit into the 512-slot ring, so they
  // can be injected before the first poll.
  for (uint32_t i = 0; i < 100; i++) khost_nic_inject(nics[0], 0, frame(60 + i * 13, i));
  uint32_t got = 0;
  // One poll may return with only part of the frames, so it is repeated, at most ten times; a
  // timeout ends the loop and leaves got short.
  for (int round = 0; round < 10 && got < 100; round++) {
    if (u.poll(POLLIN, 1000) != POLLIN) break;
    uint32_t n = u.ring_u32(false, 0, nmt::RING_NUM_SLOTS), cur = u.ring_u32(false, 0, nmt::RING_CUR),
             avail = u.ring_u32(false, 0, nmt::RING_AVAIL);
    for (uint32_t i = 0; i < avail; i++, cur = cur + 1 == n ? 0 : cur + 1)
      if (!(u.slot(false, 0, cur).ext_flags & 0x8)) got++;
    u.set_ring_u32(false, 0, nmt::RING_CUR, cur);
    u.set_ring_u32(false, 0, nmt::RING_AVAIL, 0);
    u.rxsync();
  }
  say("received through the ring: " + std::to_string(got) + " of 100 frames");
  unsigned long before = ports[1]->rx_packets;
  std::vector<std::vector<uint8_t>> out;
  for (uint32_t i = 0; i < 300; i++) out.push_back(frame(64 + (i * 29) % 1400, 1000 + i));
  // 300 frames don't fit into 255 slots at once, so they go in batches of 50 with a sync after
  // each. 300 is a multiple of 50, so the range never passes the end.
  for (size_t at = 0; at < out.size(); at += 50) {
    u.put_frames(true, 0, {out.begin() + (long)at, out.begin() + (long)at + 50});
    u.txsync();
  }
  ktest::Kernel::advance(5);
  // The transmit count is only reported; the result of the step depends on the receive count.
  say("sent through the ring: 300 slots, " + std::to_string(ports[1]->rx_packets - before) +
      " frames received by the far port");
  // Ends netmap mode first, so that the ports are closed as ordinary ports and the pool is freed
  // with no user left.
  u.close();
  init.run([&] {
    rtnl_lock();
    dev_close(ports[0]);
    dev_close(ports[1]);
    rtnl_unlock();
    netmap_memory_pool_fini();
    return 0L;
  });
  say(std::string(ports[0]->name) + " back on the stack");
  return got == 100 ? "" : "frames were lost on the receive ring";
}

ktest::InitStepRegistrar bnx2_step("bnx2", road);

}  // namespace
