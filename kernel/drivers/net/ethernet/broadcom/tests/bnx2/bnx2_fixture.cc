/*
 * Drives the cabled bnx2 pair for the tests: finds the ports and their models, opens and closes
 * them in process context, and moves frames in and out. A packet handler copies each received
 * frame into a file-wide list under a mutex, and far_frames() empties that list; listen() has to
 * run first or the list stays empty. For netmap, session() takes the user side from open to
 * enable, and take_rx() empties the receive ring. Teardown undoes it in order: handler, ports,
 * buffer pool, list.
 */
#include "bnx2_fixture.h"

#include <mutex>

#include "drivers/net/netmap/netmap_mem2.h"
#include "linux/netdevice.h"
#include "linux/skbuff.h"
#include "net/net_namespace.h"

namespace {
std::mutex far_mu;
std::vector<std::vector<uint8_t>> far;
// The stack has already moved skb->data past the Ethernet header, so the header is copied from the
// 14 bytes before it: a 60-byte frame arrives with len 46 and is rebuilt as 60. The handler owns
// the skb and must free it.
int far_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *) {
  std::vector<uint8_t> f(skb->len + ETH_HLEN);
  memcpy(f.data(), skb->data - ETH_HLEN, ETH_HLEN);
  skb_copy_bits(skb, 0, f.data() + ETH_HLEN, (int)skb->len);
  {
    std::lock_guard lk(far_mu);
    far.push_back(std::move(f));
  }
  kfree_skb(skb);
  return 0;
}
struct packet_type far_pt = {htons(0x88b5), nullptr, far_rcv, nullptr, {}};
}  // namespace

// The length must be at least 14, since the address and ethertype are written without a check. The
// pattern depends on seq modulo 256, so frames 256 apart differ only if their lengths do.
std::vector<uint8_t> bnx2_frame(size_t len, uint32_t seq) {
  std::vector<uint8_t> f(len);
  for (size_t i = 0; i < len; i++) f[i] = (uint8_t)(seq * 7 + i * 3);
  const uint8_t dst[6] = {0x02, 0, 0, 0, 0, 0x0c};  // port 1's address
  memcpy(f.data(), dst, 6);
  f[12] = 0x88;
  f[13] = 0xb5;
  return f;
}

struct net_device *Bnx2Test::port(int i) {
  struct pci_dev *d = nullptr;
  for (int n = 0; (d = pci_get_device(PCI_VENDOR_ID_BROADCOM, 0x1639, d)); n++)
    if (n == i) {
      // pci_get_device() returns a held device and drops the one passed in, so only this early
      // return has a reference to give up. A walk that runs to the end holds none.
      pci_dev_put(d);
      return (struct net_device *)pci_get_drvdata(d);
    }
  return nullptr;
}

struct khost_nic *Bnx2Test::nic(int i) {
  // The && keeps seen from counting ports of other families, so i is an index among the bnx2
  // models only.
  for (int n = 0, seen = 0; khost_board_port(n); n++)
    if (std::string(khost_nic_family_name(khost_board_port(n))) == "bnx2" && seen++ == i) return khost_board_port(n);
  return nullptr;
}

void Bnx2Test::offer(int i, const std::string &mode) {
  struct pci_dev *d = bp(i)->pdev;
  d->msix_vectors = mode == "msix" ? 3 : 0;
  d->msi_capable = mode != "intx";
}

long Bnx2Test::open(int i) {
  return k([&] {
    rtnl_lock();
    int rc = dev_open(port(i));
    rtnl_unlock();
    return (long)rc;
  });
}

long Bnx2Test::close(int i) {
  return k([&] {
    rtnl_lock();
    int rc = dev_close(port(i));
    rtnl_unlock();
    return (long)rc;
  });
}

void Bnx2Test::listen() {
  k([] {
    dev_add_pack(&far_pt);
    return 0L;
  });
  // Tells TearDown() that the handler is registered; removing one that was never added would be
  // wrong.
  listening = true;
}

std::vector<std::vector<uint8_t>> Bnx2Test::far_frames() {
  // Runs before the lock is taken, because delivering a pending frame enters far_rcv(), which
  // takes the same non-recursive mutex.
  ktest::Kernel::run_pending();
  std::lock_guard lk(far_mu);
  return std::exchange(far, {});
}

void Bnx2Test::session(nmt::NetmapUser &u, bool enable) {
  ASSERT_GE(u.open(), 0);
  ASSERT_EQ(u.pool_request(2048), 0);
  ASSERT_EQ(u.bind(port(0)->name), 0);
  ASSERT_EQ(u.map(), 0);
  u.fill_indices();
  if (enable) {
    ASSERT_EQ(u.enable(), 0);
  }
}

std::vector<std::vector<uint8_t>> Bnx2Test::take_rx(nmt::NetmapUser &u, uint32_t *chain_slots) {
  uint32_t n = u.ring_u32(false, 0, nmt::RING_NUM_SLOTS);
  uint32_t cur = u.ring_u32(false, 0, nmt::RING_CUR), avail = u.ring_u32(false, 0, nmt::RING_AVAIL);
  std::vector<std::vector<uint8_t>> out;
  // Walks avail slots from cur with wrap: with 512 slots, cur 510 and avail 4 it visits 510, 511,
  // 0 and 1. Slots with 0x8 set are chain entries without a frame; they are counted but still
  // passed over, so cur ends beyond them. The kernel sees the slots as given back at the next
  // sync.
  for (uint32_t i = 0; i < avail; i++) {
    nmt::Slot s = u.slot(false, 0, cur);
    if (s.ext_flags & 0x8) {
      if (chain_slots) ++*chain_slots;
    } else {
      EXPECT_EQ(s.offset, 18);
      EXPECT_EQ(s.ext_flags, 2);
      out.push_back(u.buffer(s.buf_idx, s.offset, s.len));
    }
    cur = cur + 1 == n ? 0 : cur + 1;
  }
  u.set_ring_u32(false, 0, nmt::RING_CUR, cur);
  u.set_ring_u32(false, 0, nmt::RING_AVAIL, 0);
  return out;
}

void Bnx2Test::TearDown() {
  if (!p.exited()) p.exit(0);
  {
    // The test's own process has exited by now, which ends its netmap session, so a fresh one does
    // the closing. The pool is freed last, once no running port can use its buffers.
    ktest::Proc q = ktest::Proc::spawn("teardown");
    q.run([this] {
      if (listening) dev_remove_pack(&far_pt);
      rtnl_lock();
      for (int i = 0; i < 2; i++)
        if (port(i) && netif_running(port(i))) dev_close(port(i));
      rtnl_unlock();
      netmap_memory_pool_fini();
      return 0L;
    });
    q.exit(0);
  }
  far.clear();
  ProcessTest::TearDown();
}
