// Envoy queues and the command channel, on model socks with two test protocols.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/envoy_model.h"
#include "testing/fixture.h"

using ktest::Kernel;
using ktest::Proc;

constexpr int LOG_ERR = 3;
constexpr int RCV = 1;

class EnvoyQueue : public ProcessTest {
 protected:
  EnvoyQueue() : ProcessTest("envoy") {}
  void SetUp() override {
    ProcessTest::SetUp();
    k([] {
      envm_register_protocols();
      return 0L;
    });
    ubuf = p.alloc(8192);
  }
  void TearDown() override {
    for (int s : socks)
      k([=] {
        envm_sk_release(s);
        return 0L;
      });
    EXPECT_EQ(k([] { return envm_live(); }), 0);
    k([] {
      envm_unregister_protocols();
      return 0L;
    });
    ProcessTest::TearDown();
  }
  int sock(int proto) {
    int s = (int)k([=] { return (long)envm_sk_new(proto); });
    EXPECT_GE(s, 0);
    socks.push_back(s);
    return s;
  }
  void release(int s) {
    k([=] {
      envm_sk_release(s);
      return 0L;
    });
    socks.erase(std::find(socks.begin(), socks.end(), s));
  }
  long f(int s, EnvmField fld) {
    return k([=] { return envm_field(s, fld); });
  }
  // A command message: number, then the reply length, padded to len.
  long cmd(int s, int32_t number, uint32_t reply, size_t len = 8) {
    std::vector<uint8_t> m(std::max<size_t>(len, 8), 0);
    std::memcpy(m.data(), &number, 4);
    std::memcpy(m.data() + 4, &reply, 4);
    p.write_mem(ubuf, m.data(), m.size());
    uint64_t u = ubuf;
    return k([=] { return envm_send(s, u, len); });
  }
  long recv(int s, size_t len, std::vector<uint8_t> *out = nullptr) {
    uint64_t u = ubuf;
    long n = k([=] { return envm_recv(s, u, len); });
    if (out && n > 0) {
      out->resize(n);
      p.read_mem(ubuf, out->data(), n);
    }
    return n;
  }
  uint64_t ubuf = 0;
  std::vector<int> socks;
};

TEST_F(EnvoyQueue, UnknownProtocol) {
  EXPECT_EQ(k([] { return (long)envm_sk_new(55); }), -EPROTONOSUPPORT);
}

TEST_F(EnvoyQueue, SelfPeerCommitAndRead) {
  int s = sock(ENVM_MSGPROTO);
  EXPECT_EQ(recv(s, 100), -EAGAIN);
  EXPECT_EQ(k([=] { return envm_queue(s, 40, false); }), 0);
  EXPECT_EQ(k([=] { return envm_queue(s, 60, false); }), 0);
  EXPECT_EQ(f(s, ENVM_COUNT), 2);
  EXPECT_EQ(f(s, ENVM_BYTES), 100);
  EXPECT_EQ(f(s, ENVM_CHARGED), 100);
  EXPECT_EQ(f(s, ENVM_READY), 2);
  EXPECT_EQ(k([=] { return envm_hasdata(s, 1); }), 100);
  // A 50-byte read takes the first message; the second goes back at the front.
  EXPECT_EQ(recv(s, 50), 40);
  EXPECT_EQ(f(s, ENVM_COUNT), 1);
  EXPECT_EQ(f(s, ENVM_BYTES), 60);
  EXPECT_EQ(f(s, ENVM_CHARGED), 60);
  EXPECT_EQ(f(s, ENVM_TRUESIZE), 60);
  EXPECT_GE(f(s, ENVM_WAKES), 1);  // write space wakes the peer (itself)
  EXPECT_EQ(recv(s, 100), 60);
  EXPECT_EQ(recv(s, 100), -EAGAIN);
  // End of file once the receive side is shut.
  k([=] {
    envm_sk_set(s, 65536, RCV);
    return 0L;
  });
  EXPECT_EQ(recv(s, 100), 0);
  EXPECT_EQ(k([=] { return envm_hasdata(s, 1); }), 1);
  EXPECT_EQ(k([=] { return envm_hasdata(s, 0); }), 0);
  EXPECT_EQ(k([=] { return envm_queue(s, 10, false); }), -EPIPE);
  EXPECT_EQ(k([=] { return envm_reserve(s, 10); }), -EPIPE);
  EXPECT_EQ(k([=] { return envm_maysend(s); }), -EPIPE);
}

TEST_F(EnvoyQueue, LimitReservationAndCancel) {
  int s = sock(ENVM_MSGPROTO);
  k([=] {
    envm_sk_set(s, 1000, 0);
    return 0L;
  });
  EXPECT_EQ(k([=] { return envm_queue(s, 999, false); }), 0);
  EXPECT_EQ(k([=] { return envm_maysend(s); }), 1);
  EXPECT_EQ(k([=] { return envm_queue(s, 5000, false); }), 0);  // checked before adding
  EXPECT_EQ(f(s, ENVM_CHARGED), 5999);
  EXPECT_EQ(k([=] { return envm_dequeue_all(s); }), 2);
  EXPECT_EQ(f(s, ENVM_CHARGED), 0);
  // Charged exactly at the limit: refused, while a reserved commit goes in.
  EXPECT_EQ(k([=] { return envm_reserve(s, 1000); }), 0);
  EXPECT_EQ(f(s, ENVM_CHARGED), 1000);
  EXPECT_EQ(k([=] { return envm_queue(s, 10, false); }), -ENOBUFS);
  EXPECT_EQ(k([=] { return envm_maysend(s); }), 0);
  EXPECT_EQ(k([=] { return envm_reserve(s, 1); }), -ENOBUFS);
  EXPECT_EQ(k([=] { return envm_queue(s, 300, true); }), 0);
  EXPECT_EQ(f(s, ENVM_CHARGED), 1000);  // the reserved bytes are not charged twice
  k([=] {
    envm_cancel(s, 700);
    return 0L;
  });
  EXPECT_EQ(f(s, ENVM_CHARGED), 300);
  EXPECT_EQ(k([=] { return envm_dequeue_all(s); }), 1);
  EXPECT_EQ(f(s, ENVM_CHARGED), 0);
  EXPECT_EQ(k([=] { return envm_dequeue_all(s); }), -EAGAIN);
}

TEST_F(EnvoyQueue, PairCommitsToThePeer) {
  int a = sock(ENVM_MSGPROTO), b = sock(ENVM_MSGPROTO);
  k([=] {
    envm_pair(a, b);
    return 0L;
  });
  EXPECT_EQ(k([=] { return envm_queue(a, 30, false); }), 0);
  EXPECT_EQ(f(a, ENVM_COUNT), 0);
  EXPECT_EQ(f(b, ENVM_COUNT), 1);
  EXPECT_EQ(f(b, ENVM_READY), 1);
  EXPECT_EQ(recv(b, 100), 30);
  EXPECT_GE(f(a, ENVM_WAKES), 1);  // b's read made room for a
  // Releasing b shuts a: a's commits now fail and a's reference on b is gone.
  EXPECT_EQ(k([=] { return envm_queue(b, 5, false); }), 0);  // lands on a
  release(b);
  EXPECT_EQ(k([=] { return envm_queue(a, 5, false); }), -EPIPE);
  EXPECT_EQ(recv(a, 100), 5);
  EXPECT_EQ(recv(a, 100), 0);
}

TEST_F(EnvoyQueue, CommandSizes) {
  int s = sock(ENVM_CMDPROTO);
  struct {
    size_t len;
    int32_t number;
    long rc;
  } cases[] = {
      {4, ENVM_CMD_REPLY, 0},    {3, ENVM_CMD_REPLY, -EMSGSIZE},    {0, ENVM_CMD_REPLY, -EMSGSIZE},
      {4008, ENVM_CMD_REPLY, 0}, {4009, ENVM_CMD_REPLY, -EMSGSIZE}, {8, 99, -ENOPROTOOPT},
  };
  for (auto &c : cases) {
    EXPECT_EQ(cmd(s, c.number, 4, c.len), c.rc) << c.len << " " << c.number;
    if (c.rc == 0) {
      EXPECT_EQ(recv(s, 100), 4);
    }
  }
  EXPECT_EQ(k([=] { return envm_send(s, 0x10, 8); }), -EFAULT);
  EXPECT_EQ(recv(s, 100), -EAGAIN);
  EXPECT_EQ(f(s, ENVM_PENDING), 0);
}

TEST_F(EnvoyQueue, LongReplyReadInPieces) {
  int s = sock(ENVM_CMDPROTO);
  ASSERT_EQ(cmd(s, ENVM_CMD_REPLY, 300), 0);
  std::vector<uint8_t> all, part;
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(recv(s, 100, &part), 100) << i;
    all.insert(all.end(), part.begin(), part.end());
  }
  EXPECT_EQ(recv(s, 100), -EAGAIN);
  for (size_t i = 1; i < all.size(); i++) EXPECT_EQ(uint8_t(all[i] - all[i - 1]), 1) << i;
  EXPECT_EQ(f(s, ENVM_CHARGED), 0);
  EXPECT_EQ(f(s, ENVM_TRUESIZE), 0);
}

TEST_F(EnvoyQueue, HeldRequestsRunInOrderAndRepliesStaySeparate) {
  int s = sock(ENVM_CMDPROTO);
  k([] {
    envm_set_hold(true);
    return 0L;
  });
  EXPECT_EQ(cmd(s, ENVM_CMD_HOLD, 10), 0);   // held: -ENOBUFS is reported as 0
  EXPECT_EQ(cmd(s, ENVM_CMD_REPLY, 20), 0);  // waits behind the first
  EXPECT_EQ(f(s, ENVM_PENDING), 2);
  EXPECT_EQ(recv(s, 100), -EAGAIN);  // nothing queued; the read runs dispatch again
  k([] {
    envm_set_hold(false);
    return 0L;
  });
  EXPECT_EQ(recv(s, 100), -EAGAIN);  // dispatch served the first
  EXPECT_EQ(f(s, ENVM_PENDING), 1);
  EXPECT_EQ(recv(s, 100), 10);  // its reply alone; the read then serves the second
  EXPECT_EQ(recv(s, 100), 20);
  EXPECT_EQ(f(s, ENVM_PENDING), 0);
}

TEST_F(EnvoyQueue, ReplyHeldByTheLimitGoesOnAfterARead) {
  int s = sock(ENVM_CMDPROTO);
  ASSERT_EQ(cmd(s, ENVM_CMD_REPLY, 300), 0);
  k([=] {
    envm_sk_set(s, 200, 0);  // charged 300 >= 200: the next reply page cannot be reserved
    return 0L;
  });
  EXPECT_EQ(cmd(s, ENVM_CMD_REPLY, 50), 0);
  EXPECT_EQ(f(s, ENVM_PENDING), 1);
  EXPECT_EQ(recv(s, 1000), 300);
  EXPECT_EQ(f(s, ENVM_PENDING), 0);  // dispatch ran when the queue emptied
  EXPECT_EQ(recv(s, 1000), 50);
}

TEST_F(EnvoyQueue, PendingRequestsAreCapped) {
  int s = sock(ENVM_CMDPROTO);
  k([] {
    envm_set_hold(true);
    return 0L;
  });
  for (int i = 0; i < 16; i++) ASSERT_EQ(cmd(s, ENVM_CMD_HOLD, 4), 0) << i;
  EXPECT_EQ(cmd(s, ENVM_CMD_HOLD, 4), -ENOBUFS);
  EXPECT_EQ(f(s, ENVM_PENDING), 16);
  // Release frees every pending request (checked by the clean-kernel check).
}

TEST_F(EnvoyQueue, FailedReplyQueueingIsLogged) {
  int s = sock(ENVM_CMDPROTO);
  EXPECT_EQ(cmd(s, ENVM_CMD_SHUT, 5), -EPIPE);
  EXPECT_TRUE(Kernel::logged("envoy_dispatch: EOR (5 bytes) failed, error -32", LOG_ERR));
  EXPECT_EQ(f(s, ENVM_PENDING), 0);  // the request is done with
  EXPECT_EQ(f(s, ENVM_CHARGED), 0);  // and its page's room given back
  EXPECT_EQ(recv(s, 100), 0);
}

TEST_F(EnvoyQueue, FaultSweepOverRequestsAndPages) {
  int s = sock(ENVM_CMDPROTO);
  // Fault the user buffer in first: the injected failure is meant for the kernel side only.
  std::vector<uint8_t> zeros(64, 0);
  p.write_mem(ubuf, zeros.data(), zeros.size());
  for (unsigned nth = 1; nth <= 2; nth++) {
    Kernel::fail_nth("kmalloc", nth);
    long rc = cmd(s, ENVM_CMD_REPLY, 40);
    bool injected = Kernel::injected();
    Kernel::fail_clear();
    ASSERT_TRUE(injected) << nth;
    // The request itself (-ENOMEM, nothing queued), or the reply page (held, retried).
    if (nth == 1) {
      EXPECT_EQ(rc, -ENOMEM);
      EXPECT_EQ(f(s, ENVM_PENDING), 0);
    } else {
      EXPECT_EQ(rc, -ENOMEM);
      EXPECT_EQ(f(s, ENVM_PENDING), 1);
      EXPECT_EQ(f(s, ENVM_CHARGED), 0);  // the reservation was given back
      EXPECT_EQ(recv(s, 100), -EAGAIN);  // dispatch again: the reply goes out now
      EXPECT_EQ(recv(s, 100), 40);
    }
  }
}
