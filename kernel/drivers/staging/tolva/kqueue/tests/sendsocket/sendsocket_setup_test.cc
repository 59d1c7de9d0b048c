// sendsocket set-up: the request's checks and what each refusal leaves behind, the early
// ends of sockets in a state that is not accepted, the pair record's reuse, the dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/staging/tolva/kqueue/tests/common/datamover_abi.h"
#include "drivers/staging/tolva/kqueue/tests/common/kqueue_abi.h"
#include "drivers/staging/tolva/kqueue/tests/sendsocket/sendsocket_abi.h"
#include "testing/fixture.h"
#include "drivers/staging/tolva/kqueue/sendsocket_internal.h"
#include "linux/net.h"
#include "drivers/staging/tolva/kqueue/envoy_uapi.h"

namespace {

using ktest::Kernel;
using ktest::Proc;

class SendsocketSetup : public ProcessTest {
 protected:
  int a[2] = {-1, -1}, b[2] = {-1, -1};
  int kq = -1;
  uint64_t value = 0;
  void SetUp() override {
    ProcessTest::SetUp();
    ASSERT_EQ(dmt::envoy_pair(p, 0, a), 0);
    ASSERT_EQ(dmt::envoy_pair(p, 0, b), 0);
    kq = (int)kqt::kqueue(p);
    value = p.alloc(8);
  }
  void TearDown() override {
    for (int fd : {a[0], a[1], b[0], b[1], kq}) p.close(fd);
    ProcessTest::TearDown();
  }
  long start(int src, int dst, int64_t limit = -1, int size = 0, int kqfd = -2) {
    p.put<int64_t>(value, limit);
    return sst::sendsocket(p, sst::Req{src, dst, kqfd == -2 ? kq : kqfd, 0, size, value, 0, 0x55});
  }
  // Runs fn on the sock behind fd, kernel-side.
  template <typename F>
  long on_sock(int fd, F fn) {
    return p.run([&] {
      int err = 0;
      struct socket *s = sockfd_lookup(fd, &err);
      if (!s) return (long)err;
      long r = fn(s->sk);
      sockfd_put(s);
      return r;
    });
  }
  struct sendsocket_dump_rec dump(int fd, long *ret = nullptr) {
    struct sendsocket_dump_rec r;
    memset(&r, 0xAB, sizeof(r));
    long rc = on_sock(fd, [&](struct sock *sk) { return (long)sendsocket_hook->dump(sk, &r); });
    if (ret) *ret = rc;
    return r;
  }
  long live_pairs() {
    return p.run([] { return (long)atomic_read(&ss_live_pairs); });
  }
  kqt::Kev one_event() {
    kqt::Result r = kqt::collect(p, kq, 4, 1000);
    EXPECT_EQ(r.ret, 1);
    return r.ret == 1 ? r.events[0] : kqt::Kev{};
  }
  void stop(int src) { EXPECT_EQ(sst::sendsocket(p, sst::Req{src, 0, 0, SS_FLAG_STOP, 0, value, 0, 0}), 0); }
};

TEST_F(SendsocketSetup, SizeIsClampedAndDumpShowsTheFlow) {
  for (auto [size, want] : {std::pair{0, 131072}, {500, 1024}, {200000, 131072}}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(start(a[1], b[0], -1, size), 0);
    Kernel::run_pending();
    struct sendsocket_dump_rec r = dump(a[1]);
    EXPECT_EQ(r.size, want);
    EXPECT_EQ(r.type, SS_TYPE_ENVOY_ENVOY);
    EXPECT_EQ(r.limit, -1);
    EXPECT_EQ(r.done, 0u);
    EXPECT_EQ(r.inuse, 1);
    EXPECT_EQ(r.waits_on, 0);
    EXPECT_EQ(r.reserved, 0);
    stop(a[1]);
    EXPECT_EQ(one_event().fflags, (uint32_t)SS_END_STOPPED);
  }
  long ret = 1;
  struct sendsocket_dump_rec r = dump(b[1], &ret);  // no flow source: untouched
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(r.size, (int)0xABABABAB);
}

TEST_F(SendsocketSetup, RefusalsLeaveNothingBehind) {
  int tcp = (int)kqt::tcp_socket(p);
  EXPECT_EQ(start(tcp, b[0]), -EINVAL);
  EXPECT_TRUE(Kernel::logged("sendsocket family/proto: (2/6), (11/0)", 3));
  p.close(tcp);
  int c7 = (int)p.syscall(41 /* socket */, AF_ENVOY, 5 /* SOCK_SEQPACKET */, 7);
  ASSERT_GE(c7, 0);
  EXPECT_EQ(start(c7, b[0]), -EINVAL);
  EXPECT_TRUE(Kernel::logged("sendsocket family/proto: (11/7), (11/0)", 3));
  p.close(c7);
  EXPECT_EQ(start(a[1], b[0], -1, 0, a[0]), -EBADF);
  EXPECT_TRUE(Kernel::logged("init_kqueue failed: -9", 3));
  EXPECT_EQ(start(a[1], a[1]), -EINVAL);  // source is its own destination
  EXPECT_EQ(start(a[1], a[0]), -EINVAL);  // the destination's peer is the source
  p.put<int64_t>(value, -1);
  EXPECT_EQ(sst::sendsocket(p, sst::Req{a[1], b[0], kq, 0, 0, value, 8, 0}), -EFAULT);  // ctl unreadable
  EXPECT_EQ(sst::sendsocket(p, sst::Req{a[1], b[0], kq, 0, 0, 8, 0, 0}), -EFAULT);      // value unreadable
  EXPECT_EQ(live_pairs(), 0);
  EXPECT_EQ(on_sock(a[1], [](struct sock *sk) { return (long)sk->sk_recv_sockpipe + (sk->sk_user_data != nullptr); }),
            0);
}

TEST_F(SendsocketSetup, SecondSetUpOnARunningSourceAndTheReverseFlow) {
  ASSERT_EQ(start(a[1], b[0]), 0);
  EXPECT_EQ(start(a[1], b[0]), -EEXIST);
  EXPECT_TRUE(Kernel::logged("sanity error inuse!", 3));
  EXPECT_TRUE(Kernel::logged(" slot:0 src_sk:", 3));
  EXPECT_TRUE(Kernel::logged("sanity error on ", 3));
  ASSERT_EQ(start(b[0], a[1]), 0);  // the other direction: slot 1 of the same record
  long same = on_sock(a[1], [&](struct sock *sk) {
    auto *scb = (struct sendsocket_cb *)sk->sk_user_data;
    return (long)(scb && scb->scb_flow[0].inuse && scb->scb_flow[1].inuse && scb->scb_flow[1].slot == 1 &&
                  sk->sk_recv_sockpipe == 1 && sk->sk_xmit_sockpipe == 2);
  });
  EXPECT_EQ(same, 1);
  EXPECT_EQ(live_pairs(), 1);
  // A socket that is the source of one flow and the destination of the other ends both.
  p.close(a[1]);
  a[1] = -1;
  kqt::Result r = kqt::collect(p, kq, 4, 1000);
  ASSERT_EQ(r.ret, 2);
  std::vector<uint32_t> codes = {r.events[0].fflags, r.events[1].fflags};
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<uint32_t>{SS_END_DST_CLOSED, SS_END_SRC_CLOSED}));
  EXPECT_EQ(live_pairs(), 0);
}

TEST_F(SendsocketSetup, EndCodesOfSocketStatesAndErrors) {
  struct Row {
    const char *what;
    bool at_setup;  // the call ends the flow at once, with data 0
    uint32_t code;
    void (*prepare)(struct sock *src, struct sock *dst);
  };
  const Row rows[] = {
      {"source closed state", true, SS_END_SRC_STATE, [](struct sock *s, struct sock *) { s->sk_state = 7; }},
      {"destination closed state", true, SS_END_DST_STATE, [](struct sock *, struct sock *d) { d->sk_state = 7; }},
      {"destination error", false, SS_END_DST_ERROR, [](struct sock *, struct sock *d) { d->sk_err = 32; }},
      {"empty source error", false, SS_END_SRC_ERROR, [](struct sock *s, struct sock *) { s->sk_err = 104; }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    int s[2], d[2];
    ASSERT_EQ(dmt::envoy_pair(p, 0, s), 0);
    ASSERT_EQ(dmt::envoy_pair(p, 0, d), 0);
    long prepared = p.run([&] {
      int err = 0;
      struct socket *ss = sockfd_lookup(s[1], &err), *ds = sockfd_lookup(d[0], &err);
      if (!ss || !ds) return -1L;
      if (row.at_setup) row.prepare(ss->sk, ds->sk);
      sockfd_put(ss);
      sockfd_put(ds);
      return 0L;
    });
    ASSERT_EQ(prepared, 0);
    ASSERT_EQ(start(s[1], d[0]), 0);
    if (row.at_setup) {
      EXPECT_EQ(live_pairs(), 0);
    } else {
      p.run([&] {
        int err = 0;
        struct socket *ss = sockfd_lookup(s[1], &err), *ds = sockfd_lookup(d[0], &err);
        row.prepare(ss->sk, ds->sk);
        ss->sk->sk_state_change(ss->sk);
        sockfd_put(ss);
        sockfd_put(ds);
        return 0L;
      });
    }
    kqt::Kev e = one_event();
    EXPECT_EQ(e.fflags, row.code);
    EXPECT_EQ(e.data, 0);
    EXPECT_EQ(e.flags, 0x8035);
    EXPECT_EQ(live_pairs(), 0);
    for (int fd : {s[0], s[1], d[0], d[1]}) p.close(fd);
  }
}

TEST_F(SendsocketSetup, DestinationSendShut) {
  ASSERT_EQ(start(a[1], b[0]), 0);
  EXPECT_EQ(kqt::shutdown(p, b[0], 1), 0);
  EXPECT_EQ(one_event().fflags, (uint32_t)SS_END_DST_STATE);
}

}  // namespace
