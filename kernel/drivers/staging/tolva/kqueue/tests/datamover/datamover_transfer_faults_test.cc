// Fault-injection sweeps of the transfers: an envoy send mixing pages, a zone chunk, user
// memory and a shared region; a receive that compacts and moves kernel chunks; a protocol-0
// write. Each failure is reported and leaves the regions, the queue and its charge as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/datamover_abi.h"
#include "common/kqueue_abi.h"
#include "drivers/staging/tolva/kqueue/envoy_uapi.h"
#include "datamover_region_helpers.h"
#include "datamover_pair_fixture.h"
#include "datamover_test_support.h"
#include "envoy/envoy_af_probe.h"
#include "linux/mm.h"
#include "net/sock.h"

namespace {

using dmt::Region;
using ktest::Kernel;
using ktest::Proc;

// Each test repeats one transfer while failing its first allocation, then its second and so on,
// until a run gets through, and counts the runs that failed. Around each run a snapshot of the
// receiver's queue is compared, and after a failed send the sender's regions and bytes are read
// back as well. The transfer first runs once with no failure armed. Setup and checks stay outside
// the armed window, so the injected failure lands in the call under test.
constexpr int kPage = 4096;

class DatamoverTransferTest : public EnvoyPairFixture<DatamoverTest> {};

/* ---- fault sweep ---- */

class DatamoverTransferFaultTest : public DatamoverTransferTest {
 protected:
  // Compared as a whole, so a failed call that restores the count but leaves bytes or a charge
  // behind still shows up as a difference.
  struct Queue {
    long count, bytes, charged;
    bool operator==(const Queue &) const = default;
  };
  Queue queue(Proc &p, int fd) {
    auto opt = [&](int name) {
      // The option length goes in as the little-endian bytes 4, 0, 0, 0, matching the four-byte
      // value read back below.
      uint64_t val = dmt::put_data(p, std::vector<uint8_t>(4, 0)), len = dmt::put_data(p, {4, 0, 0, 0});
      p.syscall(55 /* getsockopt */, (unsigned long)fd, 1 /* SOL_SOCKET */, (unsigned long)name, val, len);
      return (long)p.get<int32_t>(val);
    };
    return Queue{opt(SO_QUEUED_COUNT), opt(SO_QUEUED_BYTES), charged(p, fd)};
  }
  // Fails the nth allocation of any kind during call; whether the failure was hit.
  template <typename Call>
  bool with_failure(unsigned long nth, long *rc, Call &&call) {
    // Armed right before the call and cleared right after it. A true result does not mean that the
    // call failed: it can absorb a lost allocation and still succeed, so callers look at rc and
    // the hit separately.
    Kernel::fail_nth("", nth);
    *rc = call();
    bool hit = Kernel::injected();
    Kernel::fail_clear();
    return hit;
  }
  // The sender's regions for one mixed send: pages, a zone chunk, user memory and a shared
  // (cloned) page, with their data.
  struct Mixed {
    std::vector<Region> entries;
    std::vector<std::vector<uint8_t>> data;  // per entry
    std::vector<int> region_ids;
  };
  // Five entries of 13792 bytes in total, but only four region ids, since entry 1 is plain user
  // memory with id -1. The caller releases the ids with drop().
  Mixed mixed() {
    Mixed m;
    const std::vector<int> sizes = {4096, 500, 100, 5000, 4096};  // the small ones cannot be packed
    for (size_t i = 0; i < sizes.size(); i++) {
      std::vector<uint8_t> b = dmt::pattern((size_t)sizes[i], 60 + (int)i);
      Region d;
      if (i == 1) {
        d = Region{-1, dmt::put_data(s, b), 0, 0, (uint32_t)b.size()};
      } else {
        d = region_with(s, b, i == 3 ? 2 * kPage : 0);
        m.region_ids.push_back(d.id);
      }
      m.entries.push_back(d);
      m.data.push_back(b);
    }
    // The second reference keeps entry 4 with the sender after a successful send, so it still has
    // to be freed there.
    EXPECT_EQ(dmt::cs_clone(s, {m.entries[4].id}), 0);
    return m;
  }
  std::vector<uint8_t> joined(const Mixed &m) {
    std::vector<uint8_t> v;
    for (const auto &b : m.data) v.insert(v.end(), b.begin(), b.end());
    return v;
  }
  long send_raw(Proc &p, int fd, const std::vector<Region> &entries) {
    dmt::Descs d(p, entries, entries.size(), false);
    return p.syscall(__NR_cs_send, (unsigned long)fd, d.addr(), entries.size(), 0, 0);
  }
  // Frees one reference per pass until none is left. An id that moved away with a send takes no
  // pass, while the cloned page takes two after a failed send and one after a successful send.
  void drop(Proc &p, const std::vector<int> &ids) {
    for (int id : ids)
      while (p.run([&] { return dm_region_refs(id); }) > 0) EXPECT_EQ(dmt::cs_free(p, {id}), 0);
  }
};

TEST_F(DatamoverTransferFaultTest, EnvoySend) {
  {  // warm-up
    Mixed m = mixed();
    ASSERT_EQ(send_raw(s, sv[0], m.entries), (long)joined(m).size());
    dmt::Recv got = dmt::cs_recv(r, sv[1], {.count = 8});
    ASSERT_GT(got.ret, 0);
    EXPECT_EQ(read_regions(r, got.regions), joined(m));
    EXPECT_EQ(dmt::cs_free(r, ids(got.regions)), 0);
    drop(s, m.region_ids);
  }
  int failed = 0;
  for (unsigned long nth = 1; nth < 500; nth++) {
    SCOPED_TRACE(nth);
    Mixed m = mixed();
    // The descriptors are built before the failure is armed, so only the syscall itself runs under
    // it.
    dmt::Descs d(s, m.entries, m.entries.size(), false);
    const Queue before = queue(r, sv[1]);
    long rc;
    bool hit = with_failure(
        nth, &rc, [&] { return s.syscall(__NR_cs_send, (unsigned long)sv[0], d.addr(), m.entries.size(), 0, 0); });
    if (rc < 0) {
      ASSERT_TRUE(hit) << rc;
      failed++;
      EXPECT_EQ(rc, -ENOMEM);
      EXPECT_EQ(queue(r, sv[1]), before);
      for (size_t i = 0; i < m.entries.size(); i++) {
        // The user memory entry has no region whose references could be counted.
        if (m.entries[i].id <= 0) continue;
        EXPECT_GE(s.run([&] { return dm_region_refs(m.entries[i].id); }), 1) << i;
        EXPECT_EQ(dmt::get_data(s, m.entries[i].addr, m.data[i].size()), m.data[i]) << i;
      }
      EXPECT_EQ(s.run([&] { return dm_check_area((int)m.region_ids.size()); }), 0);
      drop(s, m.region_ids);
      continue;
    }
    EXPECT_EQ(rc, (long)joined(m).size());
    dmt::Recv got = dmt::cs_recv(r, sv[1], {.count = 8});
    ASSERT_GT(got.ret, 0);
    EXPECT_EQ(read_regions(r, got.regions), joined(m));
    EXPECT_EQ(dmt::cs_free(r, ids(got.regions)), 0);
    drop(s, m.region_ids);
    // Success alone does not end the sweep, because the send may have coped with the lost
    // allocation and later ones are still untried. It ends once nth lies beyond the last
    // allocation, with nothing hit.
    if (!hit) break;
  }
  EXPECT_GT(failed, 4);
}

// A receive that compacts and moves kernel chunks into zone chunks, failed at each of its
// allocations: the container stays queued with its bytes.
TEST_F(DatamoverTransferFaultTest, EnvoyReceive) {
  Mixed m = mixed();
  ASSERT_EQ(send_raw(s, sv[0], m.entries), (long)joined(m).size());
  drop(s, m.region_ids);
  Mixed m2 = mixed();  // a second message, for the warm-up
  ASSERT_EQ(send_raw(s, sv[0], m2.entries), (long)joined(m2).size());
  // Both messages are now queued and the sender holds none of their regions. The warm-up takes the
  // first, the sweep works on the second.
  drop(s, m2.region_ids);
  dmt::Recv warm = dmt::cs_recv(r, sv[1], {.count = 2});
  ASSERT_GT(warm.ret, 0);
  // Freed here so that the receiver's area is empty again, as the dm_check_area(0) after each
  // failed receive expects.
  EXPECT_EQ(dmt::cs_free(r, ids(warm.regions)), 0);
  uint64_t desc = r.alloc(4096);
  ASSERT_TRUE(r.write_mem(desc, std::vector<uint8_t>(4096, 0).data(), 4096));
  int failed = 0;
  // One message serves the whole sweep, since a failed receive leaves it queued. The first success
  // consumes it, so the loop must stop there.
  for (unsigned long nth = 1; nth < 500; nth++) {
    SCOPED_TRACE(nth);
    const Queue before = queue(r, sv[1]);
    long rc;
    bool hit = with_failure(nth, &rc, [&] { return r.syscall(__NR_cs_recv, (unsigned long)sv[1], desc, 2, 0, 0, 0); });
    if (rc < 0) {
      ASSERT_TRUE(hit) << rc;
      failed++;
      EXPECT_TRUE(rc == -ENOMEM || rc == -ENOSPC) << rc;
      Queue now = queue(r, sv[1]);
      EXPECT_EQ(now, before);
      EXPECT_EQ(r.run([] { return dm_check_area(0); }), 0);
      continue;
    }
    ASSERT_GT(rc, 0);
    std::vector<Region> got;
    // Descriptors lie 32 bytes apart, so the second is read at desc + 32.
    for (long i = 0; i < rc; i++)
      got.push_back(dmt::decode_region(dmt::get_data(r, desc + (uint64_t)i * 32, 32).data()));
    EXPECT_EQ(read_regions(r, got), joined(m2));
    EXPECT_EQ(dmt::cs_free(r, ids(got)), 0);
    break;
  }
  EXPECT_GT(failed, 2);
  EXPECT_EQ(queue(r, sv[1]), (Queue{0, 0, 0}));
}

TEST_F(DatamoverTransferFaultTest, ProtocolZeroWrite) {
  const std::vector<uint8_t> data = dmt::pattern(5000, 70);
  uint64_t u = dmt::put_data(s, data), buf = r.alloc(8192);
  ASSERT_EQ(s.write(sv[0], u, data.size()), 5000);
  ASSERT_EQ(r.read(sv[1], buf, 8192), 5000);
  int failed = 0;
  for (unsigned long nth = 1; nth < 500; nth++) {
    SCOPED_TRACE(nth);
    long rc;
    bool hit = with_failure(nth, &rc, [&] { return s.write(sv[0], u, data.size()); });
    if (rc < 0) {
      ASSERT_TRUE(hit) << rc;
      failed++;
      EXPECT_EQ(rc, -ENOMEM);
      // The read before the sweep emptied the queue, so a failed write has to leave all three
      // values at zero, with no part of the 5000 bytes queued.
      EXPECT_EQ(queue(r, sv[1]), (Queue{0, 0, 0}));
      continue;
    }
    EXPECT_EQ(rc, 5000);
    EXPECT_EQ(r.read(sv[1], buf, 8192), 5000);
    EXPECT_EQ(dmt::get_data(r, buf, 5000), data);
    break;
  }
  EXPECT_GT(failed, 2);
}

}  // namespace
