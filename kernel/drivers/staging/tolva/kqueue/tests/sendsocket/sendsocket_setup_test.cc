// sendsocket set-up: the request's checks and what each refusal leaves behind, the early
// ends of sockets in a state that is not accepted, the pair record's reuse, the dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/staging/tolva/kqueue/tests/sendsocket/sendsocket_fixture.h"
#include "drivers/staging/tolva/kqueue/envoy_uapi.h"

namespace {

using ktest::Kernel;

// Checks what the sendsocket call decides at once and what a flow's pair record shows afterwards.
// The tests start flows through the fixture, let queued work run where progress matters, then
// compare the dump, the completion event and the sock fields seen from the kernel side. Some write
// states, errors or buffer sizes straight into the sock. A flow that ended leaves its completion
// in the queue, so a test collects it before the same source carries another flow.
class SendsocketSetup : public SendsocketTest {};

TEST_F(SendsocketSetup, SizeIsClamped) {
  // A size of 0 gives 131072, which is also the ceiling that 200000 is cut to; 500 is raised to
  // 1024.
  for (auto [size, want] : {std::pair{0, 131072}, {500, 1024}, {200000, 131072}}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(start(a[1], b[0], -1, size), 0);
    EXPECT_EQ(dump(a[1]).size, want);
    ASSERT_EQ(stop(a[1]), 0);
    // Collected in each pass, because a source whose completion still waits is refused a new flow.
    EXPECT_EQ(one_event().fflags, (uint32_t)SS_END_STOPPED);
  }
}

// The dump of a flow source, field by field, against the socks as the kernel sees them.
TEST_F(SendsocketSetup, DumpOfAFlowWaitingOnEachSide) {
  // With this buffer b1 is full after one container, so the second one written below stalls the
  // flow on its destination.
  on_sock(b[1], [](struct sock *sk) { return (long)(sk->sk_rcvbuf = 4096); });
  ASSERT_EQ(start(a[1], b[0], 100000, 5000), 0);
  Kernel::run_pending();
  // Reads the socks at the moment of the call, so no work may run between taking the dump and this
  // comparison.
  auto expect_socks = [&](const sst::Dump &d) {
    long src_ok = on_sock(a[1], [&](struct sock *sk) {
      return (long)(d.src_rcvbuf == sk->sk_rcvbuf && d.src_rmem_alloc == sk_rmem_alloc_get(sk) &&
                    d.src_forward_alloc == sk->sk_forward_alloc);
    });
    long dst_ok = on_sock(b[0], [&](struct sock *sk) {
      // What is queued is taken off the send buffer; a result of exactly 0 counts as no space.
      int space = sk->sk_sndbuf - sk->sk_wmem_queued;
      return (long)(d.dst_sndbuf == sk->sk_sndbuf && d.dst_wmem_queued == sk->sk_wmem_queued &&
                    d.dst_wmem_alloc == sk_wmem_alloc_get(sk) && d.dst_forward_alloc == sk->sk_forward_alloc &&
                    d.dst_space == space && d.dst_has_space == (space > 0));
    });
    EXPECT_EQ(src_ok, 1);
    EXPECT_EQ(dst_ok, 1);
    EXPECT_FALSE(d.overrun);
  };

  // Nothing queued: waiting on the source.
  sst::Dump d = dump(a[1]);
  EXPECT_EQ(d.ret, 0);
  EXPECT_EQ(d.done, 0u);
  EXPECT_EQ(d.limit, 100000);
  EXPECT_EQ(d.size, 5000);
  EXPECT_EQ(d.type, SS_TYPE_ENVOY_ENVOY);
  EXPECT_EQ(d.waits_on, 0);
  EXPECT_EQ(d.inuse, 1);
  // SF_ACTIVE is a bit number, hence the shift. No other bit is set, as the queued work has
  // finished.
  EXPECT_EQ(d.flags, 1 << SF_ACTIVE);
  EXPECT_EQ(d.result, 6);
  EXPECT_EQ(d.reserved, 0);
  expect_socks(d);

  // b1 full after one container: waiting on the destination.
  write_containers(a[0], 2, 4096);
  Kernel::run_pending();
  d = dump(a[1]);
  EXPECT_EQ(d.done, 4096u);
  // The limit in the dump is what remains: of 8192 bytes written 4096 have moved, which leaves
  // 95904.
  EXPECT_EQ(d.limit, 100000 - 4096);
  EXPECT_EQ(d.waits_on, 1);
  EXPECT_EQ(d.flags, 1 << SF_ACTIVE);
  EXPECT_EQ(d.result, 10);
  expect_socks(d);

  // Off every wait queue for a moment: waiting on neither.
  wait_queue_head_t *was = nullptr;
  // The entry has to leave the queue while f->wq still names it. After the swap f->wq is null and
  // was keeps the queue for the way back.
  on_sock(a[1], [&](struct sock *sk) {
    struct sflow *f = &((struct sendsocket_cb *)sk->sk_user_data)->scb_flow[0];
    lock_sock(sk);
    remove_wait_queue(f->wq, &f->wait);
    std::swap(f->wq, was);
    release_sock(sk);
    return 0L;
  });
  EXPECT_EQ(dump(a[1]).waits_on, -1);
  // The reverse order: the swap restores f->wq first, then the entry is added to that queue, so
  // the flow is whole again for the stop below.
  on_sock(a[1], [&](struct sock *sk) {
    struct sflow *f = &((struct sendsocket_cb *)sk->sk_user_data)->scb_flow[0];
    lock_sock(sk);
    std::swap(f->wq, was);
    add_wait_queue(f->wq, &f->wait);
    release_sock(sk);
    return 0L;
  });

  // No flow source: the record stays as it was.
  for (int fd : {b[0], b[1], a[0]}) {
    SCOPED_TRACE(fd);
    d = dump(fd);
    // The call succeeds here too, so only written tells whether a record was filled in. Even b0,
    // the flow's destination, gets none.
    EXPECT_EQ(d.ret, 0);
    EXPECT_FALSE(d.written);
  }
  ASSERT_EQ(stop(a[1]), 0);
  EXPECT_EQ(one_event(), completion(a[1], SS_END_STOPPED, 4096));
}

TEST_F(SendsocketSetup, RefusalsLeaveNothingBehind) {
  int tcp = (int)kqt::tcp_socket(p);
  EXPECT_EQ(start(tcp, b[0]), -EINVAL);
  // The log names the family and protocol of the source, then of the destination: 2/6 is a TCP
  // socket, 11/0 is b0.
  EXPECT_TRUE(Kernel::logged("sendsocket family/proto: (2/6), (11/0)", 3));
  close_fd(tcp);
  int c7 = (int)p.syscall(41 /* socket */, AF_ENVOY, 5 /* SOCK_SEQPACKET */, 7);
  ASSERT_GE(c7, 0);
  EXPECT_EQ(start(c7, b[0]), -EINVAL);
  EXPECT_TRUE(Kernel::logged("sendsocket family/proto: (11/7), (11/0)", 3));
  close_fd(c7);
  // a0 is open but is no kqueue, which gives the same error as a descriptor that is not open.
  EXPECT_EQ(start(a[1], b[0], -1, 0, 0x55, a[0]), -EBADF);
  EXPECT_TRUE(Kernel::logged("init_kqueue failed: -9", 3));
  EXPECT_EQ(start(a[1], b[0], -1, 0, 0x55, 99), -EBADF);  // not open
  EXPECT_EQ(start(a[1], a[1]), -EINVAL);                  // source is its own destination
  EXPECT_EQ(start(a[1], a[0]), -EINVAL);                  // the destination's peer is the source
  // The calls below bypass start(), so the word is set by hand; a 0 left there would let the call
  // succeed with nothing to do.
  p.put<int64_t>(value, -1);
  EXPECT_EQ(sst::sendsocket(p, sst::Req{a[1], b[0], kq, 0, 0, value, 8, 0}), -EFAULT);  // ctl unreadable
  EXPECT_EQ(sst::sendsocket(p, sst::Req{a[1], b[0], kq, 0, 0, 8, 0, 0}), -EFAULT);      // value unreadable
  EXPECT_EQ(live_pairs(), 0);
  EXPECT_EQ(marks(a[1]), 0);
  EXPECT_EQ(marks(b[0]), 0);
  // A refused call answers by its return value alone and queues no event.
  EXPECT_EQ(collect().ret, 0);
}

TEST_F(SendsocketSetup, SecondSetUpOnARunningSourceAndTheReverseFlow) {
  ASSERT_EQ(start(a[1], b[0]), 0);
  // Noted so that the check below can tell this record from a newly made one.
  long seq = on_sock(a[1], [](struct sock *sk) { return (long)((struct sendsocket_cb *)sk->sk_user_data)->scb_seq; });
  EXPECT_EQ(start(a[1], b[0]), -EEXIST);
  EXPECT_TRUE(Kernel::logged("sanity error inuse!", 3));
  EXPECT_TRUE(Kernel::logged(" slot:0 src_sk:", 3));
  EXPECT_TRUE(Kernel::logged("sanity error on ", 3));
  ASSERT_EQ(start(b[0], a[1]), 0);  // the other direction: slot 1 of the same record
  // a1 is the source of slot 0 and the destination of slot 1. Its marks hold the slot number plus
  // one, so receiving shows 1 and sending shows 2, while 0 means no flow.
  long same = on_sock(a[1], [&](struct sock *sk) {
    auto *scb = (struct sendsocket_cb *)sk->sk_user_data;
    return (long)(scb && scb->scb_seq == seq && scb->scb_flow[0].inuse && scb->scb_flow[1].inuse &&
                  scb->scb_flow[1].slot == 1 && sk->sk_recv_sockpipe == 1 && sk->sk_xmit_sockpipe == 2);
  });
  EXPECT_EQ(same, 1);
  EXPECT_EQ(live_pairs(), 1);
  // A socket that is the source of one flow and the destination of the other ends both.
  int a1 = a[1];
  // close_fd sets a[1] to -1, so the expected event takes its number from the copy.
  close_fd(a[1]);
  kqt::Result r = collect();
  ASSERT_EQ(r.ret, 2);
  std::vector<kqt::Kev> got = r.events;
  // Sorted by end code, so the test does not depend on the order in which the two completions
  // arrive.
  std::sort(got.begin(), got.end(), [](const kqt::Kev &x, const kqt::Kev &y) { return x.fflags < y.fflags; });
  EXPECT_EQ(got[0], completion(b[0], SS_END_DST_CLOSED, 0));
  EXPECT_EQ(got[1], completion(a1, SS_END_SRC_CLOSED, 0));
  EXPECT_EQ(live_pairs(), 0);
  EXPECT_EQ(marks(b[0]), 0);
}

TEST_F(SendsocketSetup, EndCodesOfSocketStatesAndErrors) {
  struct Row {
    const char *what;
    bool at_setup;  // the call ends the flow at once, with data 0
    uint32_t code;
    void (*prepare)(struct sock *src, struct sock *dst);
  };
  // A bad state is set before the call, which then ends the flow itself; an error is set on a flow
  // that already runs.
  const Row rows[] = {
      {"source closed state", true, SS_END_SRC_STATE, [](struct sock *s, struct sock *) { s->sk_state = 7; }},
      {"destination closed state", true, SS_END_DST_STATE, [](struct sock *, struct sock *d) { d->sk_state = 7; }},
      {"destination error", false, SS_END_DST_ERROR, [](struct sock *, struct sock *d) { d->sk_err = 32; }},
      {"empty source error", false, SS_END_SRC_ERROR, [](struct sock *s, struct sock *) { s->sk_err = 104; }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    auto prepare = [&] {
      return p.run([&] {
        int err = 0;
        struct socket *ss = sockfd_lookup(a[1], &err), *ds = sockfd_lookup(b[0], &err);
        row.prepare(ss->sk, ds->sk);
        // Writing the field alone wakes nobody. The source's callback serves for a destination
        // error too, because a flow with nothing queued waits on its source.
        if (!row.at_setup) ss->sk->sk_state_change(ss->sk);
        sockfd_put(ss);
        sockfd_put(ds);
        return 0L;
      });
    };
    if (row.at_setup) prepare();
    // Succeeds even when the flow ends within the call; the reason comes only with the completion.
    ASSERT_EQ(start(a[1], b[0]), 0);
    if (row.at_setup) {
      // Checked before the event is collected: record and marks are already gone when the call
      // returns.
      EXPECT_EQ(live_pairs(), 0);
      EXPECT_EQ(marks(a[1]), 0);
      EXPECT_EQ(marks(b[0]), 0);
    } else {
      prepare();
    }
    EXPECT_EQ(one_event(), completion(a[1], row.code, 0));
    // start() put -1 here, so the 0 was written by the kernel as the count of bytes moved.
    EXPECT_EQ(value_word(), 0);
    EXPECT_EQ(live_pairs(), 0);
    // States and errors set by hand stay on the socks, so the next row needs fresh pairs.
    renew(a);
    renew(b);
  }
}

TEST_F(SendsocketSetup, DestinationSendShut) {
  ASSERT_EQ(start(a[1], b[0]), 0);
  // Shutting the sending side of b0 ends an idle flow with no write to trigger it. The code is
  // that of a destination state, not of a close, as the descriptor stays open.
  EXPECT_EQ(kqt::shutdown(p, b[0], 1), 0);
  EXPECT_EQ(one_event(), completion(a[1], SS_END_DST_STATE, 0));
}

}  // namespace
