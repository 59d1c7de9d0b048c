#pragma once
// The sendsocket tests' fixture: two protocol-0 envoy pairs (a0, a1) and (b0, b1), a kqueue
// and the value word of the flows the test starts, with the calls and kernel-side looks the
// tests share. Descriptors still open at the end are closed before the clean-kernel check.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/staging/tolva/kqueue/tests/common/datamover_abi.h"
#include "drivers/staging/tolva/kqueue/tests/common/kqueue_abi.h"
#include "drivers/staging/tolva/kqueue/tests/sendsocket/sendsocket_abi.h"
#include "testing/fixture.h"
#include "drivers/staging/tolva/kqueue/sendsocket_internal.h"
#include "linux/net.h"

class SendsocketTest : public ProcessTest {
 protected:
  int a[2] = {-1, -1}, b[2] = {-1, -1};
  int kq = -1;
  uint64_t value = 0;

  void SetUp() override {
    ProcessTest::SetUp();
    ASSERT_EQ(dmt::envoy_pair(p, 0, a), 0);
    ASSERT_EQ(dmt::envoy_pair(p, 0, b), 0);
    kq = (int)kqt::kqueue(p);
    ASSERT_GE(kq, 0);
    value = p.alloc(8);
  }
  void TearDown() override {
    if (!p.exited())
      for (int fd : {a[0], a[1], b[0], b[1], kq}) close_fd(fd);
    ProcessTest::TearDown();
  }
  // Closes fd (when open) and forgets it.
  void close_fd(int &fd) {
    if (fd >= 0) p.close(fd);
    fd = -1;
  }
  // A fresh pair in place of the one given.
  void renew(int pair[2]) {
    close_fd(pair[0]);
    close_fd(pair[1]);
    ASSERT_EQ(dmt::envoy_pair(p, 0, pair), 0);
  }

  // A flow src -> dst with the limit in the value word; kq unless another queue is named.
  long start(int src, int dst, int64_t limit = -1, int size = 0, uint64_t udata = 0x55, int kqfd = -2) {
    p.put<int64_t>(value, limit);
    return sst::sendsocket(p, sst::Req{src, dst, kqfd == -2 ? kq : kqfd, 0, size, value, 0, udata});
  }
  long stop(int src) { return sst::sendsocket(p, sst::Req{src, 0, 0, SS_FLAG_STOP, 0, value, 0, 0}); }
  // The bytes a flow has moved so far, or the negative errno.
  long query(int src) {
    long rc = sst::sendsocket(p, sst::Req{src, 0, 0, SS_FLAG_QUERY, 0, value, 0, 0});
    return rc ? rc : (long)value_word();
  }
  int64_t value_word() { return p.get<int64_t>(value); }

  void write_containers(int fd, int n, size_t size) {
    for (int i = 0; i < n; i++) ASSERT_EQ(kqt::write_bytes(p, fd, size), (long)size) << i;
  }
  long read_at(int fd, size_t max) { return p.read(fd, p.alloc(max), max); }

  kqt::Result collect(int nevents = 4) { return kqt::collect(p, kq, nevents, 1000); }
  kqt::Kev one_event() {
    kqt::Result r = collect();
    EXPECT_EQ(r.ret, 1);
    return r.ret == 1 ? r.events[0] : kqt::Kev{};
  }
  // The completion event of a flow whose source is src.
  static kqt::Kev completion(int src, uint32_t code, int64_t data, uint64_t udata = 0x55) {
    return kqt::kev((uint64_t)src, EVFILT_SENDSOCKET, 0x8035, code, data, udata);
  }

  // Runs fn on the sock behind fd, kernel-side in p.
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
  // The sockpipe marks and the pair record of fd's sock: 0 when it carries none.
  long marks(int fd) {
    return on_sock(fd, [](struct sock *sk) {
      return (long)(sk->sk_recv_sockpipe | sk->sk_xmit_sockpipe << 8 | sk->sk_user_sockpipe << 16) |
             (sk->sk_user_data ? 1L << 24 : 0);
    });
  }
  long live_pairs() {
    return p.run([] { return (long)atomic_read(&ss_live_pairs); });
  }
  sst::Dump dump(int fd) { return sst::read_dump(p, fd); }
};
