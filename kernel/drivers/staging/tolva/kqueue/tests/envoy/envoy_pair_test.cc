// Envoy shutdown, release, event filter states and queue statistics on model socks.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "drivers/staging/tolva/kqueue/envoy_uapi.h"
#include "drivers/staging/tolva/kqueue/kqueue_uapi.h"
#include "common/envoy_model.h"
#include "testing/fixture.h"

using ktest::Proc;

// Bits of a sock's shutdown state; BOTH is RCV | SEND.
constexpr int RCV = 1, SEND = 2, BOTH = 3;

// Fixture that calls the envoy code on model socks, without descriptors or a kqueue. SetUp pairs a
// and b, so what one queues lands on the other. Socks made by sock() stay in socks until release()
// or TearDown frees them, and the protocols are unregistered only after that.
class EnvoyPair : public ProcessTest {
 protected:
  EnvoyPair() : ProcessTest("envoy") {}
  void SetUp() override {
    ProcessTest::SetUp();
    k([] {
      envm_register_protocols();
      return 0L;
    });
    a = sock();
    b = sock();
    k([this] {
      envm_pair(a, b);
      return 0L;
    });
  }
  void TearDown() override {
    for (int s : socks)
      k([=] {
        envm_sk_release(s);
        return 0L;
      });
    // Runs after the last release, so a message that a release failed to purge shows up here.
    EXPECT_EQ(k([] { return envm_live(); }), 0);
    k([] {
      envm_unregister_protocols();
      return 0L;
    });
    ProcessTest::TearDown();
  }
  int sock() {
    int s = (int)k([] { return (long)envm_sk_new(ENVM_MSGPROTO); });
    EXPECT_GE(s, 0);
    socks.push_back(s);
    return s;
  }
  // Releases a sock early and forgets it, so that TearDown does not release it twice. s must still
  // be in socks: erasing the end iterator is undefined.
  void release(int s) {
    k([=] {
      envm_sk_release(s);
      return 0L;
    });
    socks.erase(std::find(socks.begin(), socks.end(), s));
  }
  long sf(int s, EnvmSockField f) {
    return k([=] { return envm_sock_field(s, f); });
  }
  // One evaluation of a filter: active is the call's return value, the rest is what it wrote to
  // out. data is meaningful even when active is 0.
  struct Ev {
    long active;
    int64_t data, flags, fflags;
  };
  Ev filter(int s, int filt, uint32_t sfflags = 0, int64_t sdata = 0) {
    int64_t out[3];
    long r = k([&] { return envm_filter(s, filt, sfflags, sdata, out); });
    return {r, out[0], out[1], out[2]};
  }
  int a = -1, b = -1;
  std::vector<int> socks;
};

TEST_F(EnvoyPair, ShutdownIsMirrored) {
  // A valid how sets the bits how + 1 on the caller and the swapped bits on the peer: how 0 gives
  // RCV here and SEND there. The values 3 and -1 return 0 as well but change nothing.
  struct {
    int how, own, peer;
  } cases[] = {{3, 0, 0}, {-1, 0, 0}, {0, RCV, SEND}, {1, SEND, RCV}, {2, BOTH, BOTH}};
  for (auto &c : cases) {
    // Shutdown bits and notification counts stick to a sock, so each case needs a new pair.
    int x = sock(), y = sock();
    k([=] {
      envm_pair(x, y);
      return 0L;
    });
    EXPECT_EQ(k([=] { return envm_shutdown(x, c.how); }), 0) << c.how;
    EXPECT_EQ(sf(x, ENVM_SHUT), c.own) << c.how;
    EXPECT_EQ(sf(y, ENVM_SHUT), c.peer) << c.how;
    EXPECT_EQ(sf(y, ENVM_STATE_CHANGES), c.peer ? 1 : 0) << c.how;
    // The peer gets a hang-up only when both its directions are shut, and an input notice when
    // just its receive side is. With how 0 it loses only its send side and gets neither, though
    // the state change is still counted.
    EXPECT_EQ(sf(y, ENVM_ASYNC_HUP), c.peer == BOTH ? 1 : 0) << c.how;
    EXPECT_EQ(sf(y, ENVM_ASYNC_IN), c.peer == RCV ? 1 : 0) << c.how;
    release(x);
    release(y);
  }
}

TEST_F(EnvoyPair, CloseGivesThePeerEndOfFile) {
  for (bool reset : {false, true}) {
    int x = sock(), y = sock();
    k([=] {
      envm_pair(x, y);
      envm_set_reset(x, reset);
      return 0L;
    });
    EXPECT_EQ(filter(y, EVFILT_READ).active, 0);
    release(x);
    Ev ev = filter(y, EVFILT_READ);
    EXPECT_EQ(ev.active, 1);
    // Releasing x shuts both directions of y, so the read filter reports the lost send side along
    // with end of file.
    EXPECT_EQ(ev.flags, EV_EOF | EV_WRSHUT);
    EXPECT_EQ(ev.fflags, reset ? ECONNRESET : 0);
    EXPECT_EQ(sf(y, ENVM_ASYNC_HUP), 1);
    // Its peer's receive side is shut: the write filter reports end of file.
    Ev w = filter(y, EVFILT_WRITE);
    EXPECT_EQ(w.active, 1);
    EXPECT_EQ(w.flags, EV_EOF);
    release(y);
  }
}

TEST_F(EnvoyPair, ReadFilterCountsBytesOrMessages) {
  EXPECT_EQ(k([this] { return envm_queue(a, 30, false); }), 0);
  EXPECT_EQ(k([this] { return envm_queue(a, 50, false); }), 0);
  // b holds two messages, 30 + 50 = 80 bytes. NOTE_LOWAT sets the least data that activates the
  // filter: 80 passes, 81 does not. With NOTE_MSGCOUNT both data and threshold count messages, so
  // 2 falls short of 3. Evaluating the filter consumes nothing, so the cases share one queue.
  struct {
    uint32_t sfflags;
    int64_t sdata;
    long active;
    int64_t data;
  } cases[] = {
      {0, 0, 1, 80},
      {NOTE_MSGCOUNT, 0, 1, 2},
      {NOTE_LOWAT, 80, 1, 80},
      {NOTE_LOWAT, 81, 0, 80},
      {NOTE_LOWAT | NOTE_MSGCOUNT, 3, 0, 2},
  };
  for (auto &c : cases) {
    Ev ev = filter(b, EVFILT_READ, c.sfflags, c.sdata);
    EXPECT_EQ(ev.active, c.active) << c.sfflags << " " << c.sdata;
    EXPECT_EQ(ev.data, c.data) << c.sfflags << " " << c.sdata;
  }
}

TEST_F(EnvoyPair, WriteFilterIsRoomAtThePeer) {
  k([this] {
    envm_sk_set(b, 100, 0);
    return 0L;
  });
  EXPECT_EQ(filter(a, EVFILT_WRITE).data, 100);
  EXPECT_EQ(k([this] { return envm_queue(a, 60, false); }), 0);
  Ev w = filter(a, EVFILT_WRITE);
  EXPECT_EQ(w.data, 40);
  EXPECT_EQ(w.active, 1);
  // The limit is tested before the message is added: 60 is below 100, so this one is accepted and
  // brings the charge to 120. Room would be 100 - 120 = -20.
  EXPECT_EQ(k([this] { return envm_queue(a, 60, false); }), 0);  // above the limit now
  w = filter(a, EVFILT_WRITE);
  EXPECT_EQ(w.data, 0);  // floored
  EXPECT_EQ(w.active, 0);
}

TEST_F(EnvoyPair, ShutdownFilter) {
  EXPECT_EQ(filter(a, EVFILT_SKSHUTDOWN, NOTE_RDSHUT | NOTE_WRSHUT).active, 0);
  EXPECT_EQ(k([this] { return envm_queue(b, 25, false); }), 0);  // lands on a
  k([this] { return envm_shutdown(b, 1); });                     // b's send side: a's receive side
  Ev ev = filter(a, EVFILT_SKSHUTDOWN, NOTE_RDSHUT);
  EXPECT_EQ(ev.active, 1);
  // The bytes still unread on a at the shutdown.
  EXPECT_EQ(ev.data, 25);
  EXPECT_EQ(ev.flags, EV_EOF | EV_RDSHUT);
  // Only a's receive side is shut, so watching the send side stays inactive.
  EXPECT_EQ(filter(a, EVFILT_SKSHUTDOWN, NOTE_WRSHUT).active, 0);
  ev = filter(b, EVFILT_SKSHUTDOWN, NOTE_WRSHUT);
  EXPECT_EQ(ev.flags, EV_EOF | EV_WRSHUT);
  EXPECT_EQ(ev.data, 0);
}

TEST_F(EnvoyPair, QueueStatistics) {
  k([this] {
    envm_sk_set(b, 5000, 0);
    return 0L;
  });
  EXPECT_EQ(k([this] { return envm_queue(a, 100, false); }), 0);
  EXPECT_EQ(k([this] { return envm_queue(a, 20, false); }), 0);
  // A reservation is charged without queueing anything: the charge in q[4] becomes 100 + 20 + 30 =
  // 150, while the message count stays 2 and the bytes 120.
  EXPECT_EQ(k([this] { return envm_reserve(a, 30); }), 0);
  uint32_t q[7];
  k([&] {
    envm_qstats(b, q);
    return 0L;
  });
  EXPECT_EQ(q[0], 0x7u);
  EXPECT_EQ(q[1], 2u);
  EXPECT_EQ(q[2], 120u);
  EXPECT_EQ(q[3], 120u);  // the message protocol's truesize is its bytes
  EXPECT_EQ(q[4], 150u);
  EXPECT_EQ(q[5], 5000u);
  EXPECT_EQ(q[6], 0x20u);
  k([this] {
    envm_cancel(a, 30);
    return 0L;
  });
}

TEST_F(EnvoyPair, ReleasePurgesAndRefusesLaterCommits) {
  EXPECT_EQ(k([this] { return envm_queue(b, 10, false); }), 0);  // on a
  EXPECT_EQ(k([this] { return envm_queue(b, 10, false); }), 0);
  release(a);
  // b still exists here, so this count covers queued messages and not socks.
  EXPECT_EQ(k([] { return envm_live(); }), 0);  // purged
  EXPECT_EQ(k([this] { return envm_queue(b, 10, false); }), -EPIPE);
  EXPECT_EQ(k([this] { return envm_reserve(b, 10); }), -EPIPE);
  // A shut peer gives an error, unlike a full one, for which maysend returns 0.
  EXPECT_EQ(k([this] { return envm_maysend(b); }), -EPIPE);
}
