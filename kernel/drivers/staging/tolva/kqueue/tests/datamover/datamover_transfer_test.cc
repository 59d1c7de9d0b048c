// Regions over envoy sockets: the zero-copy road, shared regions, the shapes of sends and
// receives, their refusals, and protocol 0 read and written as a stream.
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

constexpr int kPage = 4096;
constexpr unsigned NR_shutdown = 48;

class DatamoverTransferTest : public EnvoyPairFixture<DatamoverTest> {};

TEST_F(DatamoverTransferTest, ZeroCopyRoad) {
  const std::vector<uint8_t> data = dmt::pattern(3 * kPage, 1);
  Region d = region_with(s, data);
  std::vector<long> frames;
  for (int i = 0; i < 3; i++) frames.push_back(frame(s, d.addr + (uint64_t)i * kPage));
  const u64 pages = dm_stat_read(DM_STAT_PAGES);
  int kq = (int)kqt::kqueue(r);
  ASSERT_GE(kq, 0);

  const unsigned long copied = khost_bytes_copied();
  ASSERT_EQ(dmt::cs_send(s, sv[0], {d}), 3 * kPage);
  kqt::Result ev = kqt::change(r, kq, kqt::kev((uint64_t)sv[1], EVFILT_READ, EV_ADD));
  ev = kqt::collect(r, kq);
  ASSERT_EQ(ev.ret, 1);
  EXPECT_EQ(ev.events[0].data, 3 * kPage);
  const unsigned long before_recv = khost_bytes_copied();
  dmt::Recv got = dmt::cs_recv(r, sv[1], {.count = 1});
  const unsigned long rise = khost_bytes_copied() - before_recv + (before_recv - copied);
  ASSERT_EQ(got.ret, 1);
  EXPECT_EQ(got.regions[0].size, 3u * kPage);  // three contiguous pages, one region
  EXPECT_EQ(got.regions[0].length, 3u * kPage);
  EXPECT_EQ(read_regions(r, got.regions), data);
  for (int i = 0; i < 3; i++) EXPECT_EQ(frame(r, got.regions[0].addr + (uint64_t)i * kPage), frames[i]) << i;
  EXPECT_LT(rise, (unsigned long)kPage);  // descriptors and event records only
  EXPECT_FALSE(s.touch(d.addr, false));   // the pages left the sender
  ASSERT_FALSE(s.faults().empty());
  EXPECT_EQ(s.faults().back().sig, 7 /* SIGBUS */);
  EXPECT_EQ(dm_stat_read(DM_STAT_PAGES), pages);
  EXPECT_EQ(dm_stat_read(DM_STAT_COMPACTIONS), 0u);
  EXPECT_EQ(charged(r, sv[1]), 0);

  // With enough descriptors every page is its own region.
  Region e = region_with(s, data);
  ASSERT_EQ(dmt::cs_send(s, sv[0], {e}), 3 * kPage);
  dmt::Recv four = dmt::cs_recv(r, sv[1], {.count = 4});
  ASSERT_EQ(four.ret, 3);
  for (const Region &x : four.regions) EXPECT_EQ(x.size, (uint32_t)kPage);
  EXPECT_EQ(read_regions(r, four.regions), data);
  EXPECT_EQ(dmt::cs_free(r, ids(got.regions)), 0);
  EXPECT_EQ(dmt::cs_free(r, ids(four.regions)), 0);
  EXPECT_EQ(r.run([] { return dm_check_area(0); }), 0);
}

// A region with more than one reference (a clone, or a send with the keep flag) stays with
// the sender, read-only, while the receiver gets the same pages.
TEST_F(DatamoverTransferTest, SharedRoad) {
  const u64 pages = dm_stat_read(DM_STAT_PAGES);
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep" : "clone");
    const std::vector<uint8_t> data = dmt::pattern(kPage, keep ? 3 : 2);
    Region d = region_with(s, data);
    if (!keep) {
      ASSERT_EQ(dmt::cs_clone(s, {d.id}), 0);
    }
    ASSERT_EQ(dmt::cs_send(s, sv[0], {d}, keep ? CS_SEND_KEEP : 0), kPage);
    EXPECT_EQ(s.run([&] { return dm_region_refs(d.id); }), 1);
    EXPECT_EQ(s.run([&] { return dm_pte_writable_at(d.addr); }), 0);
    dmt::Recv got = dmt::cs_recv(r, sv[1], {.count = 1});
    ASSERT_EQ(got.ret, 1);
    EXPECT_EQ(frame(r, got.regions[0].addr), frame(s, d.addr));
    EXPECT_EQ(r.run([&] { return dm_pte_writable_at(got.regions[0].addr); }), 0);
    // A write by the sender now copies: the receiver's bytes stay.
    const uint8_t x = 0xA5;
    ASSERT_TRUE(s.write_mem(d.addr, &x, 1));
    EXPECT_NE(frame(r, got.regions[0].addr), frame(s, d.addr));
    EXPECT_EQ(read_regions(r, got.regions), data);
    EXPECT_EQ(dmt::cs_free(s, {d.id}), 0);
    EXPECT_EQ(dmt::cs_free(r, ids(got.regions)), 0);
  }
  rcu_barrier_sched();
  EXPECT_EQ(dm_stat_read(DM_STAT_PAGES), pages);
}

// Bytes that cannot travel as pages are packed into the room of a neighbouring page that
// nobody else holds, else copied into one new kernel part.
TEST_F(DatamoverTransferTest, UserBytesArePackedOrCopied) {
  const std::vector<uint8_t> head = dmt::pattern(kPage - 200, 4), tail = dmt::pattern(100, 5);
  Region page = region_with(s, head, kPage);
  uint64_t user = dmt::put_data(s, tail);
  const u64 pages = dm_stat_read(DM_STAT_PAGES), kchunks = dm_stat_read(DM_STAT_KCHUNKS);
  ASSERT_EQ(dmt::cs_send(s, sv[0], {page, Region{-1, user, 0, 0, 100}}), kPage - 100);
  EXPECT_EQ(dm_stat_read(DM_STAT_PAGES), pages);
  EXPECT_EQ(dm_stat_read(DM_STAT_KCHUNKS), kchunks);
  dmt::Recv got = dmt::cs_recv(r, sv[1], {.count = 4});
  ASSERT_EQ(got.ret, 1);
  std::vector<uint8_t> want = head;
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(read_regions(r, got.regions), want);
  EXPECT_EQ(dmt::cs_free(r, ids(got.regions)), 0);

  // A small region between full pages: one copied part, a zone chunk at the receiver.
  const std::vector<uint8_t> a = dmt::pattern(kPage, 6), z = dmt::pattern(100, 7), b = dmt::pattern(kPage, 8);
  Region ra = region_with(s, a), rz = region_with(s, z), rb = region_with(s, b);
  ASSERT_EQ(dmt::cs_send(s, sv[0], {ra, rz, rb}), 2 * kPage + 100);
  EXPECT_EQ(dm_stat_read(DM_STAT_KCHUNKS), kchunks + 1);
  got = dmt::cs_recv(r, sv[1], {.count = 3});
  ASSERT_EQ(got.ret, 3);
  EXPECT_EQ(got.regions[1].length, 100u);
  want = a;
  want.insert(want.end(), z.begin(), z.end());
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(read_regions(r, got.regions), want);
  EXPECT_EQ(dm_stat_read(DM_STAT_KCHUNKS), kchunks);  // moved into a zone chunk of the receiver
  EXPECT_EQ(dmt::cs_free(r, ids(got.regions)), 0);
  EXPECT_EQ(r.run([] { return dm_check_area(0); }), 0);
}

// A page received from a shared send is still held by its first sender: bytes appended
// behind its data go into a copied part instead, and the first sender's page stays as it is.
TEST_F(DatamoverTransferTest, PackingSkipsAPageSomebodyElseHolds) {
  int pv[2];  // r passes on what it received to t
  ASSERT_EQ(dmt::envoy_pair(r, ENVOY_PROTO_CONTAINER, pv), 0);
  Proc t = r.fork();
  ASSERT_EQ(t.close(pv[0]), 0);
  ASSERT_EQ(r.close(pv[1]), 0);

  const std::vector<uint8_t> data = dmt::pattern(1000, 9), more = dmt::pattern(50, 10);
  Region d = region_with(s, data, kPage);
  ASSERT_EQ(dmt::cs_clone(s, {d.id}), 0);
  ASSERT_EQ(dmt::cs_send(s, sv[0], {d}), 1000);
  dmt::Recv got = dmt::cs_recv(r, sv[1], {.count = 1});
  ASSERT_EQ(got.ret, 1);
  uint64_t user = dmt::put_data(r, more);
  Region fwd = got.regions[0];
  ASSERT_EQ(dmt::cs_send(r, pv[0], {fwd, Region{-1, user, 0, 0, 50}}), 1050);
  EXPECT_EQ(dmt::get_data(s, d.addr, kPage), [&] {
    std::vector<uint8_t> v = data;
    v.resize(kPage, 0);
    return v;
  }());
  dmt::Recv end = dmt::cs_recv(t, pv[1], {.count = 2});
  ASSERT_EQ(end.ret, 2);
  std::vector<uint8_t> want = data;
  want.insert(want.end(), more.begin(), more.end());
  EXPECT_EQ(read_regions(t, end.regions), want);
  EXPECT_EQ(dmt::cs_free(s, {d.id}), 0);
  t.exit(0);
}

TEST_F(DatamoverTransferTest, ControlBlockRoundTrip) {
  const std::vector<uint8_t> ctl = dmt::encode_ctl(0x0100, 3);
  Region d = region_with(s, dmt::pattern(10, 1), kPage);
  ASSERT_EQ(dmt::cs_send(s, sv[0], {d}, 0, &ctl), 10);
  dmt::Recv got = dmt::cs_recv(r, sv[1], {.count = 1, .want_ctl = true});
  ASSERT_EQ(got.ret, 1);
  std::vector<uint8_t> want = ctl;
  want[0] |= CS_CTL_PRESENT;
  EXPECT_EQ(got.ctl, want);
  // Without one, the receiver finds a zero flags word.
  Region e = region_with(s, dmt::pattern(10, 2), kPage);
  ASSERT_EQ(dmt::cs_send(s, sv[0], {e}), 10);
  dmt::Recv none = dmt::cs_recv(r, sv[1], {.count = 1, .want_ctl = true});
  ASSERT_EQ(none.ret, 1);
  EXPECT_EQ(none.ctl[0], 0);
  EXPECT_EQ(none.ctl[1], 0);
  EXPECT_EQ(none.ctl[2], 0xEE);  // nothing behind the word
}

// Refused sends leave the sender's regions as they were and nothing reserved at the peer.
TEST_F(DatamoverTransferTest, RefusedSends) {
  const std::vector<uint8_t> data = dmt::pattern(2 * kPage, 11);
  Region d = region_with(s, data);
  int ux[2];
  ASSERT_EQ(kqt::socketpair(s, 1 /* SOCK_STREAM */, ux), 0);
  struct Row {
    const char *what;
    uint32_t offset, length;
  };
  const Row rows[] = {{"past the end", 4096, 4097}, {"wrapping", 0xFFFFF000u, 0x2000}, {"offset past", 8193, 0}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Region bad = d;
    bad.offset = row.offset;
    bad.length = row.length;
    EXPECT_EQ(dmt::cs_send(s, sv[0], {bad}), -EINVAL);
    EXPECT_EQ(dmt::cs_send(s, ux[0], {bad}), -EINVAL);
  }
  uint64_t user = dmt::put_data(s, data);
  EXPECT_EQ(dmt::cs_send(s, sv[0], {d, Region{-1, user, 0, 0, (uint32_t)-5}}), -EINVAL);
  EXPECT_TRUE(Kernel::logged("sender invalid length: -5", 3));
  EXPECT_EQ(dmt::cs_send(s, sv[0], {Region{d.id + 77, 0, 0, 0, 1}}), -ENOENT);
  const std::string line = "cs_send_envoy cm_lookup FAIL, id: " + std::to_string(d.id + 77) + "process: sender(" +
                           std::to_string(s.pid()) + ")error:-2";
  EXPECT_TRUE(Kernel::logged(line, 3)) << line;
  EXPECT_EQ(charged(r, sv[1]), 0);
  EXPECT_EQ(s.run([&] { return dm_region_refs(d.id); }), 1);
  EXPECT_EQ(dmt::get_data(s, d.addr, data.size()), data);

  // The peer gone.
  r.exit(0);
  EXPECT_EQ(dmt::cs_send(s, sv[0], {d}), -EPIPE);
  EXPECT_EQ(dmt::get_data(s, d.addr, data.size()), data);
  EXPECT_EQ(dmt::cs_free(s, {d.id}), 0);
}

// What takes new kernel memory is bounded by the peer's receive buffer.
TEST_F(DatamoverTransferTest, CopiedBytesAreBoundedByThePeersBuffer) {
  const size_t big = 2 * SK_MAX_BUF + 1;
  uint64_t user = s.alloc(big);
  EXPECT_EQ(dmt::cs_send(s, sv[0], {Region{-1, user, 0, 0, (uint32_t)big}}), -EMSGSIZE);
  EXPECT_EQ(s.write(sv[0], user, big), -EMSGSIZE);
  EXPECT_EQ(charged(r, sv[1]), 0);
}

TEST_F(DatamoverTransferTest, ByteLimitSplitsTheHeadContainer) {
  const std::vector<uint8_t> data = dmt::pattern(3 * kPage, 12);
  ASSERT_EQ(dmt::cs_send(s, sv[0], {region_with(s, data)}), 3 * kPage);
  dmt::Recv first = dmt::cs_recv(r, sv[1], {.count = 4, .limit = 5000});
  ASSERT_GT(first.ret, 0);
  std::vector<uint8_t> got = read_regions(r, first.regions);
  EXPECT_EQ(got.size(), 5000u);
  dmt::Recv rest = dmt::cs_recv(r, sv[1], {.count = 4});
  ASSERT_GT(rest.ret, 0);
  std::vector<uint8_t> more = read_regions(r, rest.regions);
  got.insert(got.end(), more.begin(), more.end());
  EXPECT_EQ(got, data);
  EXPECT_EQ(dmt::cs_recv(r, sv[1], {.count = 4}).ret, -EAGAIN);
  EXPECT_EQ(charged(r, sv[1]), 0);
}

TEST_F(DatamoverTransferTest, TooFewDescriptorsCompact) {
  std::vector<Region> parts;
  std::vector<uint8_t> want;
  for (int i = 0; i < 3; i++) {
    std::vector<uint8_t> b = dmt::pattern(700 + (size_t)i * 300, 20 + i);
    Region d = region_with(s, std::vector<uint8_t>(b.size() + 64, 0), kPage);
    ASSERT_TRUE(s.write_mem(d.addr + 64, b.data(), b.size()));
    d.offset = 64;
    d.length = (uint32_t)b.size();
    parts.push_back(d);
    want.insert(want.end(), b.begin(), b.end());
  }
  ASSERT_EQ(dmt::cs_send(s, sv[0], parts), (long)want.size());
  dmt::Recv got = dmt::cs_recv(r, sv[1], {.count = 1});
  ASSERT_EQ(got.ret, 1);
  EXPECT_EQ(read_regions(r, got.regions), want);
  EXPECT_EQ(dm_stat_read(DM_STAT_COMPACTIONS), 1u);
}

// Flag 0x10 reports the counts in the first descriptor, in the caller's layout, and leaves
// the container queued.
TEST_F(DatamoverTransferTest, OverflowReportsTheCounts) {
  r.set_compat();  // its area lies below 4 GiB, where both gates reach it
  for (bool compat : {false, true}) {
    SCOPED_TRACE(compat ? "32-bit" : "native");
    const std::vector<uint8_t> data = dmt::pattern(3 * kPage, 30);
    ASSERT_EQ(dmt::cs_send(s, sv[0], {region_with(s, data)}), 3 * kPage);
    const Region marker{0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555};
    dmt::Recv over =
        dmt::cs_recv(r, sv[1], {.count = 2, .flags = CS_RECV_OVERFLOW, .compat = compat, .in = {marker, marker}});
    EXPECT_EQ(over.ret, -EOVERFLOW);
    Region want = marker;
    want.size = 3;
    want.length = 3 * kPage;
    if (compat) want.addr = (uint32_t)want.addr;
    EXPECT_EQ(compat ? dmt::decode_region32(over.raw.data()) : dmt::decode_region(over.raw.data()), want);
    const size_t rec = compat ? CS_REGION32_SIZE : CS_REGION_SIZE;
    std::vector<uint8_t> second(over.raw.begin() + (long)rec, over.raw.end());
    EXPECT_EQ(second, compat ? dmt::encode_region32(marker) : dmt::encode_region(marker));
    dmt::Recv got = dmt::cs_recv(r, sv[1], {.count = 3, .compat = compat});
    ASSERT_EQ(got.ret, 3);
    EXPECT_EQ(read_regions(r, got.regions), data);
    EXPECT_EQ(dmt::cs_free(r, ids(got.regions)), 0);
  }
}

// A protocol-0 write, read with cs_recv: its kernel chunk becomes a zone chunk of the
// receiver; in a 32-bit task the addresses lie below 4 GiB and reach the data.
TEST_F(DatamoverTransferTest, WrittenMessagesReceivedAsRegions) {
  r.set_compat();
  const std::vector<uint8_t> data = dmt::pattern(5000, 40);
  uint64_t u = dmt::put_data(s, data);
  ASSERT_EQ(s.write(sv[0], u, data.size()), 5000);
  EXPECT_EQ(dm_stat_read(DM_STAT_KCHUNKS), 1u);
  dmt::Recv got = dmt::cs_recv(r, sv[1], {.count = 2, .compat = true});
  ASSERT_EQ(got.ret, 2);
  EXPECT_EQ(got.regions[0].size, (uint32_t)kPage);
  EXPECT_EQ(got.regions[1].length, 5000u - kPage);
  for (const Region &d : got.regions) EXPECT_LT(d.addr, 1ULL << 32);
  EXPECT_EQ(read_regions(r, got.regions), data);
  EXPECT_EQ(dm_stat_read(DM_STAT_KCHUNKS), 0u);
  EXPECT_EQ(dmt::cs_free(r, ids(got.regions), true), 0);
}

TEST_F(DatamoverTransferTest, ProtocolZeroIsAStream) {
  const std::vector<uint8_t> data = dmt::pattern(5000, 50);
  uint64_t u = dmt::put_data(s, data);
  ASSERT_EQ(s.write(sv[0], u, data.size()), 5000);
  uint64_t buf = r.alloc(3000);
  EXPECT_EQ(r.read(sv[1], buf, 3000), 3000);
  std::vector<uint8_t> got = dmt::get_data(r, buf, 3000);
  EXPECT_EQ(r.read(sv[1], buf, 3000), 2000);
  std::vector<uint8_t> rest = dmt::get_data(r, buf, 2000);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, data);
  EXPECT_EQ(charged(r, sv[1]), 0);
  EXPECT_EQ(dm_stat_read(DM_STAT_CONTAINERS), 0u);
  // A read into memory the reader cannot write.
  ASSERT_EQ(s.write(sv[0], u, 10), 10);
  EXPECT_EQ(r.read(sv[1], 0x1000, 10), -EFAULT);
}

// A short last piece above half a page gets a whole page: only its own bytes travel.
TEST_F(DatamoverTransferTest, ShortPiecesCarryOnlyTheirBytes) {
  for (size_t size : {100u, 2048u, 2049u, 3000u, 4095u, 4097u, 7000u}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> data = dmt::pattern(size, 60);
    uint64_t u = dmt::put_data(s, data);
    ASSERT_EQ(s.write(sv[0], u, size), (long)size);
    uint64_t buf = r.alloc(8192);
    ASSERT_EQ(r.read(sv[1], buf, 8192), (long)size);
    EXPECT_EQ(dmt::get_data(r, buf, size), data);

    // The same bytes as a user part of a region send: copied into kernel parts.
    ASSERT_EQ(dmt::cs_send(s, sv[0], {Region{-1, u, 0, 0, (uint32_t)size}}), (long)size);
    dmt::Recv got = dmt::cs_recv(r, sv[1], {.count = 4});
    ASSERT_GT(got.ret, 0);
    EXPECT_EQ(read_regions(r, got.regions), data);
    EXPECT_EQ(dmt::cs_free(r, ids(got.regions)), 0);
  }
  EXPECT_EQ(charged(r, sv[1]), 0);
}

TEST_F(DatamoverTransferTest, ReceiveOfAnEmptyOrClosedQueue) {
  EXPECT_EQ(dmt::cs_recv(r, sv[1], {.count = 1}).ret, -EAGAIN);
  EXPECT_EQ(dmt::cs_recv(r, sv[1], {.count = 0}).ret, -EINVAL);
  // A send of nothing (skipped entries only) queues nothing.
  EXPECT_EQ(dmt::cs_send(s, sv[0], {Region{0, 0, 0, 0, 0}}), 0);
  EXPECT_EQ(dmt::cs_recv(r, sv[1], {.count = 1}).ret, -EAGAIN);
  ASSERT_EQ(r.syscall(NR_shutdown, (unsigned long)sv[1], 0), 0);
  EXPECT_EQ(dmt::cs_recv(r, sv[1], {.count = 1}).ret, 0);
}

}  // namespace
