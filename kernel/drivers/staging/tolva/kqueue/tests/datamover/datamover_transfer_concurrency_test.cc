// Transfers on the real-time kernel: a sender and a receiver on one pair, cs_free racing
// cs_send on one region, and the receiving end closed while sends run. Each runs for a
// bounded time by the clock; the clean-kernel check catches what is left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "common/datamover_abi.h"
#include "datamover_region_helpers.h"
#include "datamover_pair_fixture.h"
#include "datamover_test_support.h"
#include "drivers/staging/tolva/kqueue/envoy_uapi.h"

namespace {

using dmt::Region;
using ktest::Proc;
using Clock = std::chrono::steady_clock;

constexpr int kPage = 4096;

class DatamoverTransferRaceTest : public EnvoyPairFixture<DatamoverConcurrencyFixture> {
 protected:
  // A one-page region of p whose first word is seq.
  static Region numbered(Proc &p, uint32_t seq) {
    dmt::Result a = dmt::cs_alloc(p, kPage, 1);
    if (a.ret != 1) return {};
    p.put<uint32_t>(a.regions[0].addr, seq);
    Region d = a.regions[0];
    d.length = kPage;
    return d;
  }
  // Receives what is queued; the sequence numbers seen, in order.
  static long drain(Proc &p, int fd, std::vector<uint32_t> *seen) {
    for (;;) {
      dmt::Recv got = dmt::cs_recv(p, fd, {.count = 8});
      if (got.ret <= 0) return got.ret;
      std::vector<int> ids;
      for (const Region &d : got.regions) {
        for (uint32_t off = 0; off < d.length; off += kPage) seen->push_back(p.get<uint32_t>(d.addr + off));
        ids.push_back(d.id);
      }
      if (dmt::cs_free(p, ids)) return -1;
    }
  }
};

TEST_F(DatamoverTransferRaceTest, SenderAndReceiverThreads) {
  const auto end = Clock::now() + std::chrono::milliseconds(700);
  Proc st = s.spawn_thread(), rt = r.spawn_thread();
  st.set_cpu(0);
  rt.set_cpu(1);
  ktest::Async sending = st.async([&](Proc &q) {
    uint32_t seq = 0;
    while (Clock::now() < end) {
      Region d = numbered(q, seq);
      long rc = dmt::cs_send(q, sv[0], {d});
      if (rc == kPage) {
        seq++;
      } else {
        if (rc != -ENOBUFS) return -1L;
        dmt::cs_free(q, {d.id});
      }
    }
    return (long)seq;
  });
  std::vector<uint32_t> seen;
  ktest::Async receiving = rt.async([&](Proc &q) {
    while (Clock::now() < end) {
      long rc = drain(q, sv[1], &seen);
      if (rc != -EAGAIN) return -1L;
    }
    return 0L;
  });
  long sent = sending.get();
  EXPECT_EQ(receiving.get(), 0);
  ASSERT_GT(sent, 0);
  EXPECT_EQ(drain(r, sv[1], &seen), -EAGAIN);
  ASSERT_EQ((long)seen.size(), sent);
  for (long i = 0; i < sent; i++) ASSERT_EQ(seen[(size_t)i], (uint32_t)i);
  st.exit(0);
  rt.exit(0);
}

// One thread sends a region while another frees it: one of them has it, the other waits
// and finds it gone (or the send finds it freed).
TEST_F(DatamoverTransferRaceTest, FreeRacesSend) {
  const auto end = Clock::now() + std::chrono::milliseconds(600);
  Proc a = s.spawn_thread(), b = s.spawn_thread();
  a.set_cpu(0);
  b.set_cpu(1);
  long rounds = 0, sends = 0;
  std::vector<uint32_t> seen;
  while (Clock::now() < end) {
    Region d = numbered(s, (uint32_t)rounds);
    ktest::Async send = a.async([&](Proc &q) { return dmt::cs_send(q, sv[0], {d}); });
    ktest::Async free = b.async([&](Proc &q) { return dmt::cs_free(q, {d.id}); });
    long rs = send.get(), rf = free.get();
    if (rs == kPage) {
      EXPECT_EQ(rf, -ENOENT) << rounds;
      sends++;
    } else {
      EXPECT_EQ(rs, -ENOENT) << rounds;
      EXPECT_EQ(rf, 0) << rounds;
    }
    rounds++;
    if (rounds % 16 == 0) {
      EXPECT_EQ(drain(r, sv[1], &seen), -EAGAIN);
    }
  }
  EXPECT_EQ(drain(r, sv[1], &seen), -EAGAIN);
  EXPECT_EQ((long)seen.size(), sends);
  EXPECT_EQ(s.run([] { return dm_check_area(0); }), 0);
  a.exit(0);
  b.exit(0);
}

// The receiving end closes while sends run: what was queued is purged with it.
TEST_F(DatamoverTransferRaceTest, ReceiverClosesDuringSends) {
  Proc st = s.spawn_thread();
  st.set_cpu(0);
  // The sender runs until it sees the close; the bound only keeps a broken close from hanging
  // the test (a loaded machine may take long to get the receiver to its exit).
  const auto end = Clock::now() + std::chrono::seconds(30);
  ktest::Async sending = st.async([&](Proc &q) {
    long ok = 0;
    while (Clock::now() < end) {
      Region d = numbered(q, 0);
      long rc = dmt::cs_send(q, sv[0], {d});
      if (rc == kPage) {
        ok++;
        continue;
      }
      dmt::cs_free(q, {d.id});
      if (rc == -EPIPE) return ok;
      if (rc != -ENOBUFS) return -1L;
    }
    return -2L;  // the close was never seen
  });
  std::vector<uint32_t> seen;
  for (int i = 0; i < 20; i++) drain(r, sv[1], &seen);
  r.exit(0);
  EXPECT_GE(sending.get(), 0);
  st.exit(0);
  EXPECT_EQ(s.run([] { return dm_check_area(0); }), 0);
}

}  // namespace
