// The netmap device: the request record, information and pool commands, bindings, enabling,
// the sync ioctls and their errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "drivers/net/netmap/tests/netmap/netmap_fixture.h"
#include "linux/netdevice.h"

using ktest::Kernel;
using nmt::NmReq;

namespace {

// Pins the binary layout that user space depends on, by comparing literal offsets with the
// compiler's. The version ends at byte 20, but the 8-byte nr_offset begins at 24, so four bytes of
// padding belong to the format.
TEST(NetmapRequestRecord, Layout) {
  std::string why;
  EXPECT_TRUE(ktest::check_layout("netmap_request", sizeof(struct netmap_request),
                                  {{"nr_name", 0, 16},
                                   {"nr_version", 16, 4},
                                   {"nr_offset", 24, 8},
                                   {"nr_memsize", 32, 8},
                                   {"nr_tx_slots", 40, 4},
                                   {"nr_rx_slots", 44, 4},
                                   {"nr_tx_rings", 48, 2},
                                   {"nr_rx_rings", 50, 2},
                                   {"nr_ringid", 52, 2},
                                   {"nr_buf_size", 54, 2},
                                   {"nr_pool_count", 56, 4}},
                                  {{"nr_name", offsetof(netmap_request, nr_name), 16},
                                   {"nr_version", offsetof(netmap_request, nr_version), 4},
                                   {"nr_offset", offsetof(netmap_request, nr_offset), 8},
                                   {"nr_memsize", offsetof(netmap_request, nr_memsize), 8},
                                   {"nr_tx_slots", offsetof(netmap_request, nr_tx_slots), 4},
                                   {"nr_rx_slots", offsetof(netmap_request, nr_rx_slots), 4},
                                   {"nr_tx_rings", offsetof(netmap_request, nr_tx_rings), 2},
                                   {"nr_rx_rings", offsetof(netmap_request, nr_rx_rings), 2},
                                   {"nr_ringid", offsetof(netmap_request, nr_ringid), 2},
                                   {"nr_buf_size", offsetof(netmap_request, nr_buf_size), 2},
                                   {"nr_pool_count", offsetof(netmap_request, nr_pool_count), 4}},
                                  &why))
      << why;
  NmReq r;
  r.name = "eth0";
  r.offset = 0x1122334455667788;
  r.ringid = 0x4001;
  r.pool_count = 77;
  // Checks the tests' own encoder against the same layout: ring id 0x4001 is little-endian at byte
  // 52, so 0x01 comes before 0x40.
  auto rec = nmt::encode_nmreq(r);
  ASSERT_EQ(rec.size(), 72u);
  EXPECT_EQ(rec[52], 0x01);
  EXPECT_EQ(rec[53], 0x40);
  EXPECT_EQ(nmt::decode_nmreq(rec).offset, r.offset);
}

// Each test starts with eth0 attached, with one hardware ring and 64 slots per direction. eth1 and
// lo have no adapter until a test attaches one.
class NetmapDevice : public NetmapDevTest {
 protected:
  void SetUp() override {
    NetmapDevTest::SetUp();
    ASSERT_EQ(attach("eth0"), 0);
  }
};

// This is also the offset at which the buffer area begins, so the total size is this plus the
// pool's bytes.
constexpr uint64_t kRegion = 15007744;  // the interface and ring pools

TEST_F(NetmapDevice, CommandsWithoutArgument) {
  nmt::NetmapUser u(p);
  ASSERT_GE(u.open(), 0);
  struct Row {
    unsigned cmd;
    long rc;
    const char *line;
  };
  // A null argument is no fault: the commands act on a zeroed request, hence "got 0" and a pool
  // count of zero. Commands that need a binding fail with -ENXIO, and the two unknown ones with
  // -EOPNOTSUPP even on an unbound descriptor.
  const Row rows[] = {
      {nmt::NIOCGETINFO, -EINVAL, "API mismatch got 0 have 2"},
      {nmt::NIOCREGIF, -EINVAL, "API mismatch got 0 have 2"},
      {nmt::NIOCPOOLREQ, -EINVAL, "No Netmap pool buffers requested"},
      {nmt::NIOCUNREGIF, -ENXIO, nullptr},
      {nmt::NIOCTXSYNC, -ENXIO, nullptr},
      {nmt::NIOCRXSYNC, -ENXIO, nullptr},
      {nmt::NIOCENABLE, -ENXIO, nullptr},
      {0x6999, -EOPNOTSUPP, nullptr},
      {0xc0486999, -EOPNOTSUPP, nullptr},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(p.ioctl(u.fd, r.cmd, 0), r.rc) << std::hex << r.cmd;
    if (r.line) {
      EXPECT_TRUE(Kernel::logged(r.line)) << r.line;
    }
  }
  // A new descriptor is unbound.
  EXPECT_EQ(u.poll(POLLIN), POLLERR);
}

TEST_F(NetmapDevice, InformationAndLookup) {
  nmt::NetmapUser u(p);
  ASSERT_GE(u.open(), 0);
  NmReq r;
  r.version = 3;
  EXPECT_EQ(u.ioctl(nmt::NIOCGETINFO, &r), -EINVAL);
  EXPECT_EQ(r.version, 2u);  // copied back after the failure
  EXPECT_EQ(r.memsize, kRegion);
  EXPECT_TRUE(Kernel::logged("API mismatch got 3 have 2"));

  r = NmReq{};
  // The 99 is planted so that the 0 coming back proves the field was overwritten. Without a named
  // interface, the command reports the memory size and no rings.
  r.tx_slots = 99;
  EXPECT_EQ(u.ioctl(nmt::NIOCGETINFO, &r), 0);
  EXPECT_EQ(r.memsize, kRegion);
  EXPECT_EQ(r.tx_slots, 0u);
  EXPECT_EQ(r.tx_rings, 0);

  struct Row {
    const char *name;
    long rc;
  };
  // A missing device gives -ENXIO, while a device that exists without an adapter gives -EINVAL.
  // Binding has to report the same codes as the lookup.
  for (const Row &row : {Row{"eth0", 0}, Row{"nosuch0", -ENXIO}, Row{"eth1", -EINVAL}, Row{"lo", -EINVAL}}) {
    NmReq q;
    q.name = row.name;
    EXPECT_EQ(u.ioctl(nmt::NIOCGETINFO, &q), row.rc) << row.name;
    EXPECT_EQ(u.bind(row.name), row.rc == 0 ? 0 : row.rc) << row.name;
    if (row.rc == 0) {
      EXPECT_EQ(q.tx_rings, 1);
      EXPECT_EQ(q.rx_rings, 1);
      EXPECT_EQ(q.tx_slots, 64u);
      EXPECT_EQ(q.rx_slots, 64u);
    }
  }
  // Faults on the way in and out.
  EXPECT_EQ(p.ioctl(u.fd, nmt::NIOCGETINFO, 0x10), -EFAULT);
  // Anonymous memory reads as zeros, so copying in succeeds and the version check fails. The copy
  // back then hits the read-only page, and its -EFAULT replaces the -EINVAL.
  long ro = p.mmap(0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
  ASSERT_GT(ro, 0);
  EXPECT_EQ(p.ioctl(u.fd, nmt::NIOCGETINFO, (uint64_t)ro), -EFAULT);
}

TEST_F(NetmapDevice, PoolInformationAndRequest) {
  nmt::NetmapUser u(p);
  ASSERT_GE(u.open(), 0);
  NmReq r;
  // Before any pool exists, the offset is already known, but the size, the buffer size and the
  // count are zero.
  EXPECT_EQ(u.ioctl(nmt::NIOCPOOLINFO, &r), 0);
  EXPECT_EQ(r.offset, kRegion);
  EXPECT_EQ(r.memsize, 0u);
  EXPECT_EQ(r.buf_size, 0);
  EXPECT_EQ(r.pool_count, 0u);

  r = NmReq{};
  r.version = 0;
  r.pool_count = 1000;
  EXPECT_EQ(u.ioctl(nmt::NIOCPOOLREQ, &r), 0);  // no version check
  EXPECT_TRUE(Kernel::logged("netmap pool request = 1000"));
  // 1000 buffers of 2048 bytes make 2048000.
  EXPECT_EQ(r.memsize, 2048000u);
  EXPECT_EQ(r.buf_size, 2048);
  EXPECT_EQ(r.offset, kRegion);

  r = NmReq{};
  EXPECT_EQ(u.ioctl(nmt::NIOCPOOLINFO, &r), 0);
  EXPECT_EQ(r.memsize, 2048000u);
  // The count is two below the 1000 requested, although the size still covers the full 1000.
  EXPECT_EQ(r.pool_count, 998u);
  r = NmReq{};
  r.version = 1;
  EXPECT_EQ(u.ioctl(nmt::NIOCPOOLINFO, &r), -EINVAL);
  EXPECT_EQ(r.version, 2u);
  EXPECT_EQ(r.memsize, 2048000u);

  NmReq g;
  EXPECT_EQ(u.ioctl(nmt::NIOCGETINFO, &g), 0);
  EXPECT_EQ(g.memsize, kRegion + 2048000u);

  // A failed build leaves no pool.
  r = NmReq{};
  // The request must fail cleanly, and the earlier pool of 1000 buffers is gone as well: a failed
  // request does not fall back to the old pool.
  r.pool_count = 0xffffffffu;
  EXPECT_EQ(u.ioctl(nmt::NIOCPOOLREQ, &r), -ENOMEM);
  EXPECT_EQ(r.memsize, 0u);
  EXPECT_EQ(r.buf_size, 0);
  EXPECT_EQ(k([] { return (long)(netmap_buffer_lut == nullptr && netmap_total_buffers == 0); }), 1);
}

TEST_F(NetmapDevice, PoolRequestWaitsForBindingsAndMappings) {
  nmt::NetmapUser u(p);
  ASSERT_GE(u.open(), 0);
  ASSERT_EQ(u.pool_request(64), 0);
  ASSERT_EQ(u.bind("eth0"), 0);
  EXPECT_EQ(u.pool_request(128), -EBUSY);
  EXPECT_TRUE(Kernel::logged("pool busy: 1 bindings, 0 mappings"));
  ASSERT_EQ(u.map(), 0);
  // Drops the binding but not the mapping, so from here on the mapping alone keeps the pool busy.
  ASSERT_EQ(p.ioctl(u.fd, nmt::NIOCUNREGIF, 0), 0);
  EXPECT_EQ(u.pool_request(128), -EBUSY);  // the buffer area is still mapped
  // Unmaps the first half of the buffer area. The remaining half must still count as a mapping.
  ASSERT_EQ(p.munmap(u.base + u.rings_size, u.bufs_size / 2), 0);
  EXPECT_EQ(u.pool_request(128), -EBUSY);  // half of it
  // Covers the whole range again, including the half that is already gone; munmap accepts such
  // holes.
  ASSERT_EQ(p.munmap(u.base, u.rings_size + u.bufs_size), 0);
  EXPECT_EQ(u.pool_request(128), 0);
}

TEST_F(NetmapDevice, Bindings) {
  nmt::NetmapUser a(p), b(p);
  ASSERT_GE(a.open(), 0);
  ASSERT_GE(b.open(), 0);
  // A ring number at the larger ring count: refused, still unbound.
  EXPECT_EQ(a.bind("eth0", nmt::HW_RING | 1), -EINVAL);
  EXPECT_TRUE(Kernel::logged("invalid ring id 1"));
  EXPECT_EQ(p.ioctl(a.fd, nmt::NIOCUNREGIF, 0), -ENXIO);

  ASSERT_EQ(a.bind("eth0", nmt::HW_RING | 0), 0);
  EXPECT_TRUE(Kernel::logged("ringid eth0 set to HW RING 0"));
  EXPECT_EQ(a.info.memsize, kRegion);
  EXPECT_EQ(a.info.tx_slots, 64u);
  EXPECT_TRUE(Kernel::logged("rx_rings 1 tx_rings 1 rx_slots 64 tx_slots 64 memsize 15007744offset "));
  // Kept to show that the rebind frees before it allocates: the next bind gets the same offset
  // back.
  uint64_t first = a.info.offset;
  // A second bind releases the first: the interface object is reused.
  ASSERT_EQ(a.bind("eth0", nmt::SW_RING), 0);
  EXPECT_TRUE(Kernel::logged("deleting last netmap instance for eth0"));
  EXPECT_TRUE(Kernel::logged("ringid eth0 set to SW RING"));
  EXPECT_EQ(a.info.offset, first);
  ASSERT_EQ(b.bind("eth0"), 0);
  EXPECT_TRUE(Kernel::logged("ringid eth0 set to all 1 HW RINGS"));
  EXPECT_NE(b.info.offset, a.info.offset);
  // Each mapping has its own base address, so the rings are compared by their distance from it.
  // Index 0 is the hardware ring and 1 the host ring.
  ASSERT_EQ(a.map(), 0);
  ASSERT_EQ(b.map(), 0);
  // Two bindings, one set of rings.
  for (bool tx : {true, false})
    for (uint32_t r = 0; r < 2; r++) EXPECT_EQ(a.ring(tx, r) - a.base, b.ring(tx, r) - b.base) << tx << r;
  EXPECT_EQ(k([] { return (long)NA(dev("eth0"))->refcount; }), 2);
  // The interface object and the rings as user space reads them.
  uint64_t nifp = a.base + a.info.offset;
  EXPECT_EQ(p.get<uint32_t>(nifp + nmt::IF_TX_RINGS), 1u);
  EXPECT_EQ(p.get<uint32_t>(nifp + nmt::IF_RX_RINGS), 1u);
  EXPECT_EQ(p.get<char>(nifp), 'e');
  EXPECT_EQ(a.ring_u32(true, 0, nmt::RING_NUM_SLOTS), 64u);
  // A fresh transmit ring offers 64 - 1 = 63 slots, as one stays unused, and a fresh receive ring
  // offers none.
  EXPECT_EQ(a.ring_u32(true, 0, nmt::RING_AVAIL), 63u);
  EXPECT_EQ(a.ring_u32(false, 0, nmt::RING_AVAIL), 0u);
  EXPECT_EQ(p.get<uint16_t>(a.ring(true, 1) + nmt::RING_BUF_SIZE), 2048);
  // The offset is signed and counts from the ring itself, not from the mapping. Added to the
  // ring's address it must land on the first byte of the buffer area.
  EXPECT_EQ(a.ring(false, 1) + p.get<int64_t>(a.ring(false, 1) + nmt::RING_BUF_OFS), a.base + a.rings_size);
  // The mapping keeps the file open; the binding goes with the last of both.
  EXPECT_EQ(p.close(a.fd), 0);
  EXPECT_EQ(k([] { return (long)NA(dev("eth0"))->refcount; }), 2);
  EXPECT_EQ(p.munmap(a.base, a.rings_size + a.bufs_size), 0);
  EXPECT_EQ(k([] { return (long)NA(dev("eth0"))->refcount; }), 1);
}

TEST_F(NetmapDevice, RegistrationWaitsWhileTheRingsAreTornDown) {
  nmt::NetmapUser u(p);
  ASSERT_GE(u.open(), 0);
  // The last release has dropped the registration lock for its sleep.
  k([] {
    NA(dev("eth0"))->dying = 1;
    return 0L;
  });
  // The bind retries while dying is set and gives up after a limited number of attempts. It must
  // leave no reference behind, so that the bind after the flag is cleared works normally.
  EXPECT_EQ(u.bind("eth0"), -EINVAL);
  EXPECT_TRUE(Kernel::logged("too many NIOCREGIF attempts, give up"));
  EXPECT_EQ(k([] { return (long)NA(dev("eth0"))->refcount; }), 0);
  k([] {
    NA(dev("eth0"))->dying = 0;
    return 0L;
  });
  EXPECT_EQ(u.bind("eth0"), 0);
}

TEST_F(NetmapDevice, BindingsRunOutOfInterfaceObjects) {
  std::vector<int> fds;
  nmt::NetmapUser u(p);
  // The same user object is opened again and again, so the descriptors are saved in fds to keep
  // 254 bindings alive together.
  for (int i = 0; i < 254; i++) {
    ASSERT_GE(u.open(), 0);
    ASSERT_EQ(u.bind("eth0"), 0) << i;
    fds.push_back(u.fd);
  }
  ASSERT_GE(u.open(), 0);
  EXPECT_EQ(u.bind("eth0"), -ENOMEM);
  EXPECT_TRUE(Kernel::logged("netmap_if allocator: run out of memory"));
  for (int fd : fds) p.close(fd);
  // This last descriptor was refused but stayed open and unbound, so it can bind once the others
  // have given their objects back.
  EXPECT_EQ(u.bind("eth0"), 0);
}

TEST_F(NetmapDevice, RingsThatDoNotFitCannotBeBound) {
  // 122 rings fit one interface object; two such adapters do not fit the ring pool (198).
  ASSERT_EQ(attach("eth1", 60), 0);
  ASSERT_EQ(attach("lo", 60), 0);
  nmt::NetmapUser u(p), v(p);
  ASSERT_GE(u.open(), 0);
  ASSERT_GE(v.open(), 0);
  ASSERT_EQ(u.bind("eth1"), 0);
  long free_before = k([] { return (long)nm_mem->ring_pool->free; });
  // 60 hardware rings and one host ring per direction make 2 * 61 = 122, which leaves 76.
  EXPECT_EQ(free_before, 198 - 122);
  EXPECT_EQ(v.bind("lo"), -ENOMEM);
  // lo takes 61 of the 76 for its transmit rings, so 15 are left: receive rings 0 to 14 succeed
  // and number 15 fails. The rings already taken must then be given back.
  EXPECT_TRUE(Kernel::logged("Cannot allocate rx_ring[15] for lo"));
  EXPECT_EQ(k([] { return (long)nm_mem->ring_pool->free; }), free_before);
  EXPECT_EQ(k([] { return (long)NA(dev("lo"))->refcount; }), 0);
}

TEST_F(NetmapDevice, Enable) {
  nmt::NetmapUser u(p);
  ASSERT_GE(u.open(), 0);
  ASSERT_EQ(u.bind("eth0"), 0);
  // No pool at all.
  EXPECT_EQ(u.enable(), -ENOMEM);
  EXPECT_TRUE(Kernel::logged("Buffers are not allocated for nic rings, maxi 1ring "));
  // A pool request is refused while anything is bound, so the descriptor lets go first and binds
  // again afterwards.
  ASSERT_EQ(p.ioctl(u.fd, nmt::NIOCUNREGIF, 0), 0);
  ASSERT_EQ(u.pool_request(1024), 0);
  ASSERT_EQ(u.bind("eth0"), 0);
  ASSERT_EQ(u.map(), 0);
  // Indices not yet written in the host rings' last slots.
  EXPECT_EQ(u.enable(), -ENOMEM);
  EXPECT_TRUE(Kernel::logged("maxj 63 buf_idx 0"));
  u.fill_indices();
  EXPECT_EQ(u.enable(), 0);
  EXPECT_EQ(k([] { return (long)netmap_mode(dev("eth0")); }), 1);
  // Netmap mode replaces the device's operations with the adapter's own table; leaving the mode
  // must undo this.
  EXPECT_EQ(k([] { return (long)(dev("eth0")->netdev_ops == &NA(dev("eth0"))->nm_ndo); }), 1);
  // A second enable succeeds without reaching the driver, so the number of register calls must not
  // change.
  int calls = (int)k([] { return (long)nm_loop_reg_calls(dev("eth0")); });
  EXPECT_EQ(u.enable(), 0);
  EXPECT_TRUE(Kernel::logged("Already in netmap mode"));
  EXPECT_EQ(k([] { return (long)nm_loop_reg_calls(dev("eth0")); }), calls);
  // Closing the last binding leaves netmap mode.
  u.close();
  EXPECT_EQ(k([] { return (long)netmap_mode(dev("eth0")); }), 0);
  EXPECT_EQ(k([] { return (long)(dev("eth0")->netdev_ops != &NA(dev("eth0"))->nm_ndo); }), 1);

  // A failing register operation unbinds the descriptor.
  ASSERT_GE(u.open(), 0);
  ASSERT_EQ(u.bind("eth0"), 0);
  // The earlier close ended the binding and its mapping, so the rings have to be mapped and filled
  // again to get as far as the register call.
  ASSERT_EQ(u.map(), 0);
  u.fill_indices();
  k([] {
    nm_loop_reg_fail(dev("eth0"), true);
    return 0L;
  });
  EXPECT_EQ(u.enable(), -EINVAL);
  // -ENXIO shows that the failed enable already released the binding; user space has to bind again
  // before another try.
  EXPECT_EQ(p.ioctl(u.fd, nmt::NIOCUNREGIF, 0), -ENXIO);
  EXPECT_EQ(k([] { return (long)NA(dev("eth0"))->refcount; }), 0);
  k([] {
    nm_loop_reg_fail(dev("eth0"), false);
    return 0L;
  });
}

TEST_F(NetmapDevice, SyncErrors) {
  nmt::NetmapUser u(p);
  // The final false stops the session before the enable.
  session(u, "eth0", 1024, 0, false);
  // Bound but not enabled: the hardware rings are the driver's.
  EXPECT_EQ(u.txsync(), -EBUSY);
  EXPECT_EQ(u.rxsync(), -EBUSY);
  // Refused syncs must not reach the adapter. After the enable the count is 2, one for each
  // direction.
  EXPECT_EQ(k([] { return (long)nm_loop_syncs(dev("eth0")); }), 0);
  ASSERT_EQ(u.enable(), 0);
  EXPECT_EQ(u.txsync(), 0);
  EXPECT_EQ(u.rxsync(), 0);
  EXPECT_EQ(k([] { return (long)nm_loop_syncs(dev("eth0")); }), 2);
  k([] {
    netif_carrier_off(dev("eth0"));
    return 0L;
  });
  EXPECT_EQ(u.txsync(), -ENETDOWN);
  EXPECT_EQ(u.rxsync(), -ENETDOWN);
  k([] {
    // The link comes back before the rings are stopped, so the -EBUSY below can only come from the
    // stop and not from the missing carrier.
    netif_carrier_on(dev("eth0"));
    // The driver has the NIC down.
    netmap_disable_all_rings(dev("eth0"));
    return 0L;
  });
  EXPECT_EQ(u.txsync(), -EBUSY);
  EXPECT_EQ(u.rxsync(), -EBUSY);
  k([] {
    netmap_enable_all_rings(dev("eth0"));
    return 0L;
  });
  EXPECT_EQ(u.txsync(), 0);
}

TEST_F(NetmapDevice, RingSelectionOfAMultiRingAdapter) {
  ASSERT_EQ(attach("eth1", 4, 64, 2), 0);  // 2 transmit and 4 receive rings
  nmt::NetmapUser u(p);
  // Ring 3 is accepted because the limit is the larger count, 4. The transmit sync finds no such
  // ring and returns 0 without calling the adapter, so the count ends at 1.
  session(u, "eth1", 4096, nmt::HW_RING | 3);
  // Receive ring 3 exists, transmit ring 3 does not: only what exists is synced.
  EXPECT_EQ(u.txsync(), 0);
  EXPECT_EQ(u.rxsync(), 0);
  EXPECT_EQ(k([] { return (long)nm_loop_syncs(dev("eth1")); }), 1);
}

}  // namespace
