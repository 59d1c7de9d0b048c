// Regions and other sockets (by copy against the socket layer's UNIX and TCP models), the
// command channel's statistics dump and reset, and cs_dequeue_limited on a batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/datamover_abi.h"
#include "common/kqueue_abi.h"
#include "datamover_region_helpers.h"
#include "datamover_test_support.h"
#include "drivers/staging/tolva/kqueue/envoy.h"
#include "drivers/staging/tolva/kqueue/envoy_uapi.h"
#include "linux/khost_net.h"
#include "testing/abi.h"

namespace {

using dmt::Region;
using ktest::Kernel;
using ktest::Proc;

constexpr int kPage = 4096;

// Joins one process to both ends of a stream pair: the tests drive the region calls on ux[0] and
// use plain reads and writes on ux[1] to act as the peer. Teardown ends the process and drops its
// handle before the base fixture is torn down, the reverse of SetUp.
class DatamoverByCopyTest : public DatamoverTest {
 protected:
  Proc p;
  int ux[2] = {-1, -1};
  void SetUp() override {
    DatamoverTest::SetUp();
    p = Proc::spawn("bycopy");
    ASSERT_EQ(kqt::socketpair(p, 1 /* SOCK_STREAM */, ux), 0);
  }
  void TearDown() override {
    p.exit(0);
    p = Proc();
    DatamoverTest::TearDown();
  }
  // Allocates one region, fills it through the process's own mapping and returns its descriptor.
  // The length is set only in this host-side copy, so the kernel learns of it when the descriptor
  // is passed to a send. The data must fit in capacity. After a failed allocation the result is an
  // empty Region and the test runs on with the failure recorded.
  Region region_with(const std::vector<uint8_t> &data, int capacity) {
    dmt::Result a = dmt::cs_alloc(p, capacity, 1);
    EXPECT_EQ(a.ret, 1);
    if (a.ret != 1) return {};
    p.write_mem(a.regions[0].addr, data.data(), data.size());
    Region d = a.regions[0];
    d.length = (uint32_t)data.size();
    return d;
  }
  // Issues a single read and expects it to give all n bytes. A short read fails the expectation
  // but still returns the bytes that came, and an error returns none.
  std::vector<uint8_t> read_fd(int fd, size_t n) {
    uint64_t buf = p.alloc(n);
    long got = p.read(fd, buf, n);
    EXPECT_EQ(got, (long)n);
    return dmt::get_data(p, buf, got > 0 ? (size_t)got : 0);
  }
  // Must run inside p, because the helper looks the address up in the calling task's address
  // space.
  long page_count(uint64_t addr) {
    return p.run([&] { return dm_page_count_at(addr); });
  }
};

// Pages go out through sendpage: the socket holds the page while the bytes are queued; the
// send consumes one reference of the region.
TEST_F(DatamoverByCopyTest, SendUsesPagesAndConsumesAReference) {
  // 5000 bytes cross a page boundary (4096 + 904), so the send has to handle two pages of the
  // region. The 300 bytes come from ordinary process memory, passed as a descriptor with id -1.
  const std::vector<uint8_t> data = dmt::pattern(5000, 1), user = dmt::pattern(300, 2);
  Region d = region_with(data, 2 * kPage);
  ASSERT_EQ(dmt::cs_clone(p, {d.id}), 0);  // keeps the region after the send
  uint64_t u = dmt::put_data(p, user);
  std::vector<Region> after;
  ASSERT_EQ(dmt::cs_send(p, ux[0], {d, Region{-1, u, 0, 0, 300}}, 0, nullptr, false, &after), 5300);
  EXPECT_EQ(after[0].offset, 5000u);  // written back: all sent
  EXPECT_EQ(after[0].length, 0u);
  EXPECT_EQ(after[1].length, 0u);
  // Checked before the peer reads: the extra page reference lasts only while the bytes are queued.
  // Once read_fd has emptied the queue the count is back to 1.
  EXPECT_GT(page_count(d.addr), 1);
  EXPECT_EQ(p.run([&] { return dm_region_refs(d.id); }), 1);
  std::vector<uint8_t> want = data;
  want.insert(want.end(), user.begin(), user.end());
  EXPECT_EQ(read_fd(ux[1], want.size()), want);
  EXPECT_EQ(page_count(d.addr), 1);
  EXPECT_EQ(dmt::cs_free(p, {d.id}), 0);
  EXPECT_EQ(p.run([] { return dm_check_area(0); }), 0);
}

// Queues 13000 bytes and receives three times with a limit of 10000. Each receive stops at 4096
// bytes, so 12288 are taken and 712 stay queued for the overflow and end-of-stream checks.
TEST_F(DatamoverByCopyTest, ReceiveReadsAtMostAPage) {
  const std::vector<uint8_t> data = dmt::pattern(13000, 3);
  uint64_t u = dmt::put_data(p, data);
  ASSERT_EQ(p.write(ux[1], u, data.size()), 13000);
  std::vector<uint8_t> got;
  struct Row {
    int flags;
    uint32_t headroom_asked, headroom;
  };
  // The headroom wish travels in the offset field of the first input descriptor. A wish of 5000,
  // more than a page, is dropped and the data starts at offset 0, while 100 is granted as asked.
  const Row rows[] = {{0, 0, 0}, {CS_RECV_HEADROOM, 5000, 0}, {CS_RECV_HEADROOM, 100, 100}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.headroom_asked);
    dmt::Recv r = dmt::cs_recv(p, ux[0],
                               {.count = 4,
                                .flags = row.flags,
                                .limit = 10000,
                                .want_ctl = true,
                                .in = {Region{0, 0, 0, row.headroom_asked, 0}}});
    ASSERT_GT(r.ret, 0);
    EXPECT_EQ(r.regions[0].offset, row.headroom);
    // The data may be spread over several regions, so the page limit is checked on the sum of
    // their lengths and not on the first region alone.
    uint32_t total = 0;
    for (const Region &d : r.regions) {
      total += d.length;
      std::vector<uint8_t> b = dmt::get_data(p, d.addr + d.offset, d.length);
      got.insert(got.end(), b.begin(), b.end());
    }
    EXPECT_EQ(total, 4096u);
    EXPECT_EQ(ktest::RecordReader(r.ctl).u16(0), CS_CTL_PRESENT | CS_CTL_BYCOPY);
    std::vector<int> ids;
    for (const Region &d : r.regions) ids.push_back(d.id);
    EXPECT_EQ(dmt::cs_free(p, ids), 0);
  }
  // Has to stop the test on failure: std::equal below is given no end for data, and the later
  // data.size() - got.size() would wrap if got were the longer.
  ASSERT_LE(got.size(), data.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  // Flag 0x10 with too few descriptors: the maps needed, nothing received.
  dmt::Recv over = dmt::cs_recv(
      p, ux[0], {.count = 1, .flags = CS_RECV_OVERFLOW | CS_RECV_HEADROOM, .in = {Region{0, 0, 0, 2000, 0}}});
  EXPECT_EQ(over.ret, -EOVERFLOW);
  // The number needed, 2 against the one descriptor offered, comes back in the size field of the
  // first raw descriptor.
  EXPECT_EQ(dmt::decode_region(over.raw.data()).size, 2u);
  // End of stream: 0, and no region is made.
  ASSERT_EQ(p.syscall(48 /* shutdown */, (unsigned long)ux[1], 1 /* SHUT_WR */), 0);
  // All 13000 - 12288 = 712 bytes are still there, which shows that the overflowing call consumed
  // nothing. They must be drained first, since end of stream is seen only behind queued data.
  EXPECT_EQ(read_fd(ux[0], data.size() - got.size()).size(), data.size() - got.size());
  EXPECT_EQ(dmt::cs_recv(p, ux[0], {.count = 1}).ret, 0);
  EXPECT_EQ(p.run([] { return dm_check_area(0); }), 0);
}

// A TCP peer that acknowledges nothing fills the send buffer: the send gives -EAGAIN or
// the bytes that went out, and the written-back descriptor says how far it got.
TEST_F(DatamoverByCopyTest, StalledTcpPeer) {
  int l = (int)kqt::tcp_socket(p);
  ASSERT_EQ(kqt::tcp_listen(p, l, 7711), 0);
  int c = (int)kqt::tcp_socket(p);
  ASSERT_EQ(kqt::tcp_connect(p, c, 7711), 0);
  int a = (int)kqt::tcp_accept(p, l);
  ASSERT_GE(a, 0);
  // Switched on after the connection is set up, so only the acknowledgements of data are held
  // back.
  khost_tcp_stall_acks(true);
  const std::vector<uint8_t> data = dmt::pattern(64 * kPage, 4);
  Region d = region_with(data, 64 * kPage);
  long r = 0;
  std::vector<Region> after;
  // Each round offers 64 pages, 262144 bytes. A complete send uses up the region's only reference,
  // so the next round needs a new region. On any other result the loop stops with d still naming
  // the region of that last send, which the checks below rely on.
  for (int i = 0; i < 64; i++) {
    r = dmt::cs_send(p, c, {d}, 0, nullptr, false, &after);
    if (r != (long)data.size()) break;
    d = region_with(data, 64 * kPage);
  }
  // Cleared before the next ASSERT, because an early return from the test would otherwise leave
  // the stall switched on.
  khost_tcp_stall_acks(false);
  ASSERT_TRUE(r == -EAGAIN || (r > 0 && r < (long)data.size())) << r;
  // A partial send moves the start and shrinks the rest: with r = 100000 the descriptor reads
  // offset 100000, length 162144.
  if (r > 0) {
    EXPECT_EQ(after[0].offset, (uint32_t)r);
    EXPECT_EQ(after[0].length, data.size() - (size_t)r);
  }
  EXPECT_EQ(p.run([&] { return dm_region_refs(d.id); }), 1);  // not consumed
  EXPECT_EQ(dmt::cs_free(p, {d.id}), 0);
}

/* ---- protocol 7 ---- */

class DatamoverCommandTest : public DatamoverTest {
 protected:
  Proc p;
  int fd = -1;
  void SetUp() override {
    DatamoverTest::SetUp();
    p = Proc::spawn("stats");
    fd = (int)p.syscall(41 /* socket */, AF_ENVOY, 5 /* SOCK_SEQPACKET */, ENVOY_PROTO_DATAMOVER);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    p.exit(0);
    p = Proc();
    DatamoverTest::TearDown();
  }
  // Sends a request made of one 32-bit command number. An accepted request returns 0, not the 4
  // bytes written.
  long command(uint32_t cmd) {
    uint64_t u = dmt::put_data(p, ktest::RecordWriter(4).u32(0, cmd).data());
    return p.write(fd, u, 4);
  }
  // Makes one read. An error and an empty read both give an empty vector, so a test that needs the
  // error code has to call read itself.
  std::vector<uint8_t> reply(size_t n = 4096) {
    uint64_t buf = p.alloc(n);
    long got = p.read(fd, buf, n);
    return got < 0 ? std::vector<uint8_t>() : dmt::get_data(p, buf, (size_t)got);
  }
  // Processes with an area each.
  std::vector<Proc> areas(int n) {
    // Each process gets a 4-page area and a numbered name, both of which show up in the dump. The
    // areas live as long as their processes, so the caller has to exit them.
    std::vector<Proc> v;
    for (int i = 0; i < n; i++) {
      v.push_back(Proc::spawn("area" + std::to_string(i)));
      EXPECT_EQ(dmt::cs_init(v.back(), 4 * kPage), 0);
    }
    return v;
  }
};

// The dump is a 96-byte header and 184-byte records, one more than there are areas while that
// fits. 20 areas give 21 records, the last one zero; 21 areas fill all of them. Both come to 96 +
// 21 * 184 = 3960 bytes, and one more record would pass 4096.
TEST_F(DatamoverCommandTest, DumpHoldsAsManyAreasAsFit) {
  for (int n : {20, 21}) {
    SCOPED_TRACE(n);
    std::vector<Proc> v = areas(n);
    ASSERT_EQ(command(1), 0);
    std::vector<uint8_t> d = reply();
    ASSERT_EQ(d.size(), 3960u);
    ktest::RecordReader rd(d);
    EXPECT_EQ(rd.u64(0), (uint64_t)n);  // dm_stats 0: live areas
    EXPECT_EQ(rd.i64(96), 4);           // the first area's pages
    EXPECT_EQ(std::string((const char *)&d[96 + 8]), "area0");
    const size_t last = 96 + 20 * 184;  // the 21st record
    EXPECT_EQ(rd.i64(last), n == 20 ? 0 : 4);
    // Ends this round's areas, so that the next round counts 21 live areas and not 41.
    for (Proc &q : v) q.exit(0);
  }
}

// The two areas make a dump of 96 + 3 * 184 = 648 bytes. Three reads of 100 leave 348 for the last
// one, so a short read must keep the rest of the message instead of discarding it.
TEST_F(DatamoverCommandTest, SmallReadsTakeTheDumpInPieces) {
  std::vector<Proc> v = areas(2);
  ASSERT_EQ(command(1), 0);
  size_t total = 0;
  for (int i = 0; i < 3; i++) {
    std::vector<uint8_t> piece = reply(100);
    ASSERT_EQ(piece.size(), 100u) << i;
    total += piece.size();
  }
  std::vector<uint8_t> rest = reply();
  EXPECT_EQ(total + rest.size(), 96u + 3 * 184);
  for (Proc &q : v) q.exit(0);
}

// Command 2 zeroes the failure and traffic counters only.
TEST_F(DatamoverCommandTest, ClearZeroesFailureAndTrafficCounters) {
  std::vector<Proc> v = areas(1);
  v[0].run([] {
    for (int i = DM_STAT_COMPACTIONS; i < DM_NSTATS; i++) dm_stat_add(i, 5);
    for (int i = 0; i < CA_NSTATS; i++) ca_stat_add(current_area(), i, 7);
    return 0L;
  });
  // The pointer is fetched inside the process, where current_area() names its area, and stays
  // usable only until that process exits. The clear command is sent by p, so it has to reach
  // another process's area.
  struct container_area *ca =
      (struct container_area *)(uintptr_t)v[0].run([] { return (long)(uintptr_t)current_area(); });
  ASSERT_EQ(command(2), 0);
  for (int i = DM_STAT_COMPACTIONS; i < DM_NSTATS; i++) EXPECT_EQ(dm_stat_read(i), 0u) << i;
  EXPECT_EQ(dm_stat_read(DM_STAT_AREAS), 1u);
  // Counters below CA_STAT_LOOKUP_WAITS describe the area's present state and keep their 7. Those
  // from it onwards are cleared.
  for (int i = 0; i < CA_NSTATS; i++) EXPECT_EQ(ca_stat_read(ca, i), i >= CA_STAT_LOOKUP_WAITS ? 0u : 7u) << i;
  // Takes the artificial 7 off the counters that survived before the process exits. Adding (u64)-7
  // wraps around, so 7 becomes 0 again.
  v[0].run([] {
    for (int i = 0; i < CA_STAT_LOOKUP_WAITS; i++) ca_stat_add(current_area(), i, (u64)-7);
    return 0L;
  });
  v[0].exit(0);
}

// A dump whose reply page cannot be had while the queue is full waits, and comes once the
// reader empties the queue.
TEST_F(DatamoverCommandTest, FullQueueHoldsTheDumpBack) {
  std::vector<Proc> v = areas(20);  // replies of 3960 bytes
  uint64_t opt = dmt::put_data(p, ktest::RecordWriter(4).u32(0, 4096).data());
  ASSERT_EQ(p.syscall(54 /* setsockopt */, (unsigned long)fd, 1 /* SOL_SOCKET */, 8 /* SO_RCVBUF */, opt, 4), 0);
  for (int i = 0; i < 4; i++) ASSERT_EQ(command(1), 0);
  uint64_t val = dmt::put_data(p, std::vector<uint8_t>(4, 0)), len = dmt::put_data(p, {4, 0, 0, 0});
  ASSERT_EQ(p.syscall(55 /* getsockopt */, (unsigned long)fd, 1, SO_QUEUED_COUNT, val, len), 0);
  // All four commands were accepted, yet only three replies are queued. The reads below must still
  // find four, and then nothing.
  EXPECT_EQ(p.get<int32_t>(val), 3);  // the fourth waits for room
  for (int i = 0; i < 4; i++) EXPECT_EQ(reply().size(), 3960u) << i;
  EXPECT_TRUE(reply().empty());
  for (Proc &q : v) q.exit(0);
}

// Each allocation of a dump request failed in turn: the request is refused, or it ends
// without a reply; nothing stays behind.
TEST_F(DatamoverCommandTest, DumpFaultSweep) {
  std::vector<Proc> v = areas(2);
  // The request and the buffer are prepared once, so that the write is the only call made while a
  // fault is armed.
  uint64_t cmd = dmt::put_data(p, ktest::RecordWriter(4).u32(0, 1).data()), buf = p.alloc(4096);
  ASSERT_EQ(p.write(fd, cmd, 4), 0);  // warm-up
  ASSERT_EQ(p.read(fd, buf, 4096), 96 + 3 * 184);
  int failed = 0;
  // Fails the first allocation, then the second, and so on. Once nth is past the last allocation
  // of a request nothing is hit, the dump must arrive whole, and the sweep ends.
  for (unsigned long nth = 1; nth < 100; nth++) {
    SCOPED_TRACE(nth);
    Kernel::fail_nth("", nth);
    long w = p.write(fd, cmd, 4);
    bool hit = Kernel::injected();
    Kernel::fail_clear();
    // Reads after the fault is cleared. This also empties the queue, so one round's reply cannot
    // be taken for the next one's.
    long n = p.read(fd, buf, 4096);
    if (!hit) {
      EXPECT_EQ(w, 0);
      EXPECT_EQ(n, 96 + 3 * 184);
      break;
    }
    failed++;
    EXPECT_TRUE(w == -ENOMEM || (w == 0 && n == -EAGAIN)) << w << " " << n;
  }
  // Without this, a sweep in which no fault was ever hit would pass.
  EXPECT_GT(failed, 0);
  for (Proc &q : v) q.exit(0);
}

/* ---- cs_dequeue_limited ---- */

// A kernel-side container of page maps with the given data lengths, its bytes numbered on.
struct container *make_container(const std::vector<int> &lengths, int *next) {
  struct container *c = container_alloc();
  for (int len : lengths) {
    struct container_map *cm = cm_alloc_append(c);
    cm_alloc_data(cm);
    cm->cm_length = len;
    u8 *p = (u8 *)cm_kmap(cm);
    // The counter runs on across maps and containers, so the whole queue holds one sequence: 0, 7,
    // 14 and so on, modulo 256. As 7 is odd it repeats only after 256 bytes, which exposes lost or
    // swapped pieces.
    for (int i = 0; i < len; i++) p[i] = (u8)((*next)++ * 7);
    c->c_length += len;
    c->c_truesize += CS_MAP_TRUESIZE + cm->cm_size;
  }
  c->c_truesize += CS_CONTAINER_TRUESIZE;
  return c;
}

// Starts at cm_offset, so a map whose data begins partway into its page after a cut is read
// correctly. The container is left unchanged.
std::vector<u8> bytes_of(struct container *c) {
  std::vector<u8> v;
  struct container_map *cm;
  list_for_each_entry(cm, &c->c_maps, cm_link) {
    u8 *p = (u8 *)cm_kmap(cm) + cm->cm_offset;
    v.insert(v.end(), p, p + cm->cm_length);
  }
  return v;
}

TEST_F(DatamoverTest, DequeueLimitedTable) {
  struct Row {
    const char *what;
    std::vector<std::vector<int>> queue;  // containers and the lengths of their maps
    int limit, maplimit;
    int taken_bytes, taken_maps, taken_truesize;
    int rest_bytes;  // of the container left at the batch's head (-1: none cut)
  };
  const int page = CS_MAP_TRUESIZE + CS_PAGE_SIZE;
  // A limit of 0 means no limit. In the map limit row, two maps of 1000 bytes are taken from the
  // first container, whose third map stays at the head as the 1000 remaining bytes. A map counts a
  // full page of truesize even when it was split.
  const Row rows[] = {
      {"merge within the limit", {{3000}, {2000}}, 10000, 0, 5000, 2, 200 + 2 * page, -1},
      {"split, front smaller", {{4000}}, 1000, 0, 1000, 1, 200 + page, 3000},
      {"split, back smaller", {{4000}}, 3000, 0, 3000, 1, 200 + page, 1000},
      {"map limit", {{1000, 1000, 1000}, {500}}, 0, 2, 2000, 2, 200 + 2 * page, 1000},
      {"no limit takes all", {{1000}, {1000, 10}}, 0, 0, 2010, 3, 200 + 3 * page, -1},
  };
  Proc p = Proc::spawn("t");
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // The failing pass comes first. A row whose dequeue makes no allocation is not hit, and is
    // then held to the same results as the clean pass.
    for (bool fail : {true, false}) {
      p.run([&] {
        struct envoy_batch batch;
        envoy_batch_init(&batch);
        int next = 0;
        std::vector<u8> all;
        for (const auto &lens : row.queue) {
          struct container *c = make_container(lens, &next);
          std::vector<u8> b = bytes_of(c);
          all.insert(all.end(), b.begin(), b.end());
          list_add_tail(&c->c_link, &batch.eb_list);
        }
        int err = 0;
        // Armed only after the queue is built, so the failure falls inside the dequeue.
        if (fail) Kernel::fail_nth("", 1);
        struct container *c = cs_dequeue_limited(&batch, row.limit, row.maplimit, &err);
        bool hit = Kernel::injected();
        Kernel::fail_clear();
        if (fail && hit) {
          EXPECT_EQ(c, nullptr);
          EXPECT_EQ(err, -ENOMEM);
          EXPECT_EQ(batch.eb_count, 0);
          std::vector<u8> left;
          for (struct list_head *pos = batch.eb_list.next; pos != &batch.eb_list; pos = pos->next) {
            std::vector<u8> b = bytes_of(list_entry(pos, struct container, c_link));
            left.insert(left.end(), b.begin(), b.end());
          }
          // Compares the bytes and not the containers: a failed call must keep all data in order,
          // wherever the container boundaries now lie.
          EXPECT_EQ(left, all);
        } else if (!fail || !hit) {
          EXPECT_NE(c, nullptr);
          // An ASSERT cannot be used here, since it returns no value and this lambda must return a
          // long.
          if (!c) return 0L;
          EXPECT_EQ(c->c_length, row.taken_bytes);
          EXPECT_EQ(c->c_nmaps, row.taken_maps);
          EXPECT_EQ(c->c_truesize, row.taken_truesize);
          std::vector<u8> got = bytes_of(c);
          EXPECT_EQ((int)batch.eb_bytes, row.taken_bytes);
          if (row.rest_bytes >= 0) {
            struct container *rest = list_first_entry(&batch.eb_list, struct container, c_link);
            EXPECT_EQ(rest->c_length, row.rest_bytes);
            std::vector<u8> b = bytes_of(rest);
            got.insert(got.end(), b.begin(), b.end());
          }
          // Containers behind the cut one are not collected, so got may be only the start of the
          // queue: 3000 of 3500 bytes in the map limit row. The min keeps the range inside all,
          // and a got that is too long then fails the comparison.
          std::vector<u8> prefix(all.begin(), all.begin() + (long)std::min(got.size(), all.size()));
          EXPECT_EQ(got, prefix);
          cs_destroy(c);
        }
        // Whatever the dequeue left still belongs to the batch. Each container is unlinked before
        // it is destroyed, because the loop reads the list head again.
        while (!list_empty(&batch.eb_list)) {
          struct container *q = list_first_entry(&batch.eb_list, struct container, c_link);
          list_del(&q->c_link);
          cs_destroy(q);
        }
        return 0L;
      });
    }
  }
  p.exit(0);
}

}  // namespace
