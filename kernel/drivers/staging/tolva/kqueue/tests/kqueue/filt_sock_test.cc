// Socket filters on modelled UNIX-domain sockets, and the descriptor paths of watched sockets.
#include "kqueue_fixture.h"

using namespace kqt;
using ktest::Proc;

// Checks what the read, write and shutdown filters report for UNIX-domain, TCP, UDP, packet and
// netlink sockets, and what becomes of knotes when a watched descriptor goes away. The tests share
// one pattern: register filters on a queue with change, act on the socket, then compare the number
// of events from collect and their fields. A level-triggered knote reports again at each
// collection while its condition holds, so the expected counts include knotes left over from
// earlier steps. Some tests therefore delete a knote, or make it one-shot, before they go on.
constexpr int STREAM = 1, DGRAM = 2, SEQPACKET = 5;
constexpr int SHUT_RD = 0, SHUT_WR = 1;

TEST_F(KqTest, FlagSemanticsOnSocketpair) {
  struct Row {
    const char *what;
    std::vector<uint16_t> regs;  // flags of successive changes on the read filter of sv[0]
    std::vector<int> reports;    // events of successive collections, 1 byte kept unread
    bool exists_after;
  } rows[] = {
      {"level-triggered repeats", {EV_ADD}, {1, 1, 1}, true},
      {"EV_CLEAR once per activation", {EV_ADD | EV_CLEAR}, {1, 0, 0}, true},
      {"EV_DISPATCH silent until EV_ENABLE", {EV_ADD | EV_DISPATCH}, {1, 0, 0}, true},
      {"EV_ONESHOT removed after one report", {EV_ADD | EV_ONESHOT}, {1, 0}, false},
      {"EV_ADD|EV_DELETE adds", {EV_ADD | EV_DELETE}, {1, 1}, true},
      {"re-EV_ADD does not change flags", {EV_ADD, EV_ADD | EV_ONESHOT}, {1, 1}, true},
      {"DISABLE+ENABLE in one change", {EV_ADD | EV_DISABLE | EV_ENABLE}, {1, 1}, true},
      {"caller bits 0x2000/0x4000/0x8000 masked", {EV_ADD | EV_CLEAR | 0xe000}, {1, 0}, true},
  };
  // Each row gets a new queue and socket pair. The single byte is never read, so the condition
  // stays true and any change between collections comes from the flags alone: with EV_CLEAR the
  // counts are 1, 0, 0, without it 1, 1, 1.
  for (auto &r : rows) {
    SCOPED_TRACE(r.what);
    int kq = (int)kqueue(p);
    int sv[2];
    ASSERT_EQ(socketpair(p, STREAM, sv), 0);
    for (auto f : r.regs) ASSERT_EQ(change(p, kq, kev(sv[0], EVFILT_READ, f, 0, 0, 7)).ret, 0);
    ASSERT_EQ(write_bytes(p, sv[1], 1), 1);
    for (size_t i = 0; i < r.reports.size(); i++) {
      auto c = collect(p, kq);
      ASSERT_EQ(c.ret, r.reports[i]) << "collection " << i;
      if (c.ret == 1) {
        EXPECT_EQ(c.events[0].ident, (unsigned)sv[0]);
        EXPECT_EQ(c.events[0].filter, EVFILT_READ);
        EXPECT_EQ(c.events[0].data, 1);
        // None of the top four flag bits may come back, which includes the 0xe000 that the last
        // row passes in.
        EXPECT_EQ(c.events[0].flags & 0xf000, 0);
      }
    }
    // The delete doubles as a probe for the knote: 0 means it was still registered, -ENOENT that
    // it had already gone, as after the EV_ONESHOT report.
    EXPECT_EQ(change(p, kq, kev(sv[0], EVFILT_READ, EV_DELETE)).ret, r.exists_after ? 0 : -ENOENT);
    p.close(sv[0]);
    p.close(sv[1]);
    p.close(kq);
  }
}

TEST_F(KqTest, UnixStreamRows) {
  int kq = (int)kqueue(p);
  int sv[2];
  ASSERT_EQ(socketpair(p, STREAM, sv), 0);
  ASSERT_EQ(change(p, kq, kev(sv[0], EVFILT_READ, EV_ADD)).ret, 0);
  // One-shot, so the write knote is gone after its first report. Otherwise the always writable
  // sv[1] would add an event to each later collection and the counts of 0 and 1 below would not
  // hold.
  ASSERT_EQ(change(p, kq, kev(sv[1], EVFILT_WRITE, EV_ADD | EV_ONESHOT)).ret, 0);
  auto w = collect(p, kq);
  ASSERT_EQ(w.ret, 1) << "writable at once, nothing to read";
  EXPECT_EQ(w.events[0].ident, (unsigned)sv[1]);
  EXPECT_GT(w.events[0].data, 0) << "the free send space";
  ASSERT_EQ(write_bytes(p, sv[1], 5), 5);
  ASSERT_EQ(write_bytes(p, sv[1], 3), 3);
  auto r = collect(p, kq);
  ASSERT_EQ(r.ret, 1);
  EXPECT_EQ(r.events[0].data, 8) << "bytes summed over the queued buffers";
  EXPECT_EQ(r.events[0].flags & EV_EOF, 0);
  // NOTE_LOWAT: not true below the registered mark.
  ASSERT_EQ(change(p, kq, kev(sv[0], EVFILT_READ, EV_ADD, NOTE_LOWAT, 9)).ret, 0);
  EXPECT_EQ(collect(p, kq).ret, 0);
  // A second EV_ADD for the same ident and filter updates the mark in place. With 5 + 3 = 8 bytes
  // queued, a mark of 9 is not reached but a mark of 8 is.
  ASSERT_EQ(change(p, kq, kev(sv[0], EVFILT_READ, EV_ADD, NOTE_LOWAT, 8)).ret, 0);
  EXPECT_EQ(collect(p, kq).ret, 1);
  p.close(sv[1]);  // the peer's close: end of file
  r = collect(p, kq);
  ASSERT_EQ(r.ret, 1);
  EXPECT_TRUE(r.events[0].flags & EV_EOF);
  // The peer's close does not discard what it had sent: the 8 unread bytes are reported together
  // with the end of file.
  EXPECT_EQ(r.events[0].data, 8);
  p.close(sv[0]);
  p.close(kq);
}

TEST_F(KqTest, UnixDatagramCountsPackets) {
  for (int type : {DGRAM, SEQPACKET}) {
    SCOPED_TRACE(type);
    int kq = (int)kqueue(p);
    int sv[2];
    ASSERT_EQ(socketpair(p, type, sv), 0);
    ASSERT_EQ(change(p, kq, kev(sv[0], EVFILT_READ, EV_ADD)).ret, 0);
    for (int i = 0; i < 3; i++) ASSERT_EQ(write_bytes(p, sv[1], 10), 10);
    auto r = collect(p, kq);
    ASSERT_EQ(r.ret, 1);
    // Three packets of 10 bytes give 3, not 30: these socket types keep message boundaries, and
    // the filter counts messages.
    EXPECT_EQ(r.events[0].data, 3);
    ASSERT_EQ(change(p, kq, kev(sv[1], EVFILT_WRITE, EV_ADD)).ret, 0);
    r = collect(p, kq);
    // The unread packets keep the read knote on sv[0] true, and the new write knote on sv[1] is
    // true at once.
    EXPECT_EQ(r.ret, 2);
    p.close(sv[0]);
    p.close(sv[1]);
    p.close(kq);
  }
}

TEST_F(KqTest, ShutdownFilterReportsOnlyWhatWasAsked) {
  int kq = (int)kqueue(p);
  int sv[2];
  ASSERT_EQ(socketpair(p, STREAM, sv), 0);
  ASSERT_EQ(change(p, kq, kev(sv[0], EVFILT_SKSHUTDOWN, EV_ADD, NOTE_WRSHUT)).ret, 0);
  ASSERT_EQ(shutdown(p, sv[0], SHUT_RD), 0);
  EXPECT_EQ(collect(p, kq).ret, 0) << "a receive-side shutdown is not asked for";
  ASSERT_EQ(shutdown(p, sv[0], SHUT_WR), 0);
  auto r = collect(p, kq);
  ASSERT_EQ(r.ret, 1);
  // The receive side is already shut down here, yet EV_RDSHUT must be absent, since only
  // NOTE_WRSHUT was registered.
  EXPECT_EQ(r.events[0].flags & (EV_WRSHUT | EV_EOF | EV_RDSHUT), EV_WRSHUT | EV_EOF);
  EXPECT_EQ(collect(p, kq).ret, 1) << "the marks stay";

  // NOTE_RDSHUT reports what is left to read.
  int tv[2];
  ASSERT_EQ(socketpair(p, STREAM, tv), 0);
  ASSERT_EQ(write_bytes(p, tv[1], 4), 4);
  ASSERT_EQ(change(p, kq, kev(tv[0], EVFILT_SKSHUTDOWN, EV_ADD | EV_CLEAR, NOTE_RDSHUT)).ret, 0);
  EXPECT_EQ(collect(p, kq).ret, 1) << "sv[0]'s level-triggered knote";
  ASSERT_EQ(shutdown(p, tv[0], SHUT_RD), 0);
  r = collect(p, kq);
  ASSERT_EQ(r.ret, 2);
  bool seen = false;
  // The order of the two events is not relied on, so the one for tv[0] is looked up by ident. The
  // seen flag keeps the checks from being skipped silently if it is not there.
  for (auto &e : r.events)
    if (e.ident == (unsigned)tv[0]) {
      seen = true;
      EXPECT_EQ(e.flags & (EV_RDSHUT | EV_EOF), EV_RDSHUT | EV_EOF);
      EXPECT_EQ(e.data, 4);
    }
  EXPECT_TRUE(seen);
  for (int fd : {sv[0], sv[1], tv[0], tv[1], kq}) p.close(fd);
}

TEST_F(KqTest, ClosingWatchedSocketDropsKnotesOfTwoQueuesFirst) {
  int a = (int)kqueue(p), b = (int)kqueue(p);
  int sv[2];
  ASSERT_EQ(socketpair(p, STREAM, sv), 0);
  ASSERT_EQ(change(p, a, kev(sv[0], EVFILT_READ, EV_ADD)).ret, 0);
  ASSERT_EQ(change(p, a, kev(sv[0], EVFILT_WRITE, EV_ADD)).ret, 0);
  ASSERT_EQ(change(p, b, kev(sv[0], EVFILT_READ, EV_ADD)).ret, 0);
  ASSERT_EQ(change(p, b, kev(sv[1], EVFILT_READ, EV_ADD)).ret, 0);
  // Three knotes sit on sv[0], two in queue a and one in queue b, and one sits on sv[1]. Closing
  // sv[0] must take the three from both queues and leave the fourth.
  EXPECT_EQ(live_knotes(), 4);
  p.close(sv[0]);
  EXPECT_EQ(live_knotes(), 1);
  // The socket itself went with its last reference: the peer sees end of file.
  auto r = collect(p, b);
  ASSERT_EQ(r.ret, 1);
  EXPECT_EQ(r.events[0].ident, (unsigned)sv[1]);
  EXPECT_TRUE(r.events[0].flags & EV_EOF);
  for (int fd : {sv[1], a, b}) p.close(fd);
}

TEST_F(KqTest, Dup2OverWatchedSocketReleasesIt) {
  int kq = (int)kqueue(p);
  int other = (int)kqueue(p);
  int sv[2];
  ASSERT_EQ(socketpair(p, STREAM, sv), 0);
  ASSERT_EQ(change(p, kq, kev(sv[0], EVFILT_READ, EV_ADD)).ret, 0);
  // dup2 closes the socket behind sv[0] implicitly and puts a queue under the same number. The old
  // knote must go with the socket, or it would stay tied to a descriptor that now means something
  // else.
  ASSERT_EQ(p.dup2(other, sv[0]), sv[0]);
  EXPECT_EQ(live_knotes(), 0);
  // Registered only after the socket was released, so the filter has to see the end of file from
  // the peer's present state, not from a later wakeup.
  ASSERT_EQ(change(p, kq, kev(sv[1], EVFILT_READ, EV_ADD)).ret, 0);
  auto r = collect(p, kq);
  ASSERT_EQ(r.ret, 1);
  EXPECT_TRUE(r.events[0].flags & EV_EOF) << "the old socket was released";
  for (int fd : {sv[0], sv[1], other, kq}) p.close(fd);
}

TEST_F(KqTest, ExitWithWatchedSocketsIsClean) {
  Proc q = p.fork();
  int kq = (int)kqueue(q);
  int sv[2];
  ASSERT_EQ(socketpair(q, STREAM, sv), 0);
  ASSERT_EQ(change(q, kq, kev(sv[0], EVFILT_READ, EV_ADD)).ret, 0);
  ASSERT_EQ(change(q, kq, kev(sv[1], EVFILT_WRITE, EV_ADD)).ret, 0);
  // Makes both knotes true and leaves them uncollected, so the exit has to tear down a queue with
  // events pending.
  ASSERT_EQ(write_bytes(q, sv[1], 5), 5);
  q.exit(0);
  // Wait for the child first, so that its descriptors are closed before the knotes are counted.
  EXPECT_EQ(p.wait(q.pid()), q.pid());
  EXPECT_EQ(live_knotes(), 0);
}

// ---- TCP on the loopback model ------------------------------------------------------

TEST_F(KqTest, TcpReadListenAndFin) {
  int kq = (int)kqueue(p);
  int early = (int)tcp_socket(p);
  ASSERT_GE(early, 0);
  // The udata values 1, 2 and 3 tell the three knotes of this test apart: the early socket, the
  // listener and the accepted socket.
  ASSERT_EQ(change(p, kq, kev(early, EVFILT_READ, EV_ADD, 0, 0, 1)).ret, 0);  // before listen: the read filter
  ASSERT_EQ(tcp_listen(p, early, 5001), 0);
  int l = (int)tcp_socket(p);
  ASSERT_EQ(tcp_listen(p, l, 5002), 0);
  ASSERT_EQ(change(p, kq, kev(l, EVFILT_READ, EV_ADD, 0, 0, 2)).ret, 0);  // after listen: the backlog
  EXPECT_EQ(collect(p, kq).ret, 0);

  int c1 = (int)tcp_socket(p), c2 = (int)tcp_socket(p);
  // Both listeners now have a connection waiting, but only the one registered after listen reports
  // it.
  ASSERT_EQ(tcp_connect(p, c1, 5001), 0);
  ASSERT_EQ(tcp_connect(p, c2, 5002), 0);
  auto r = collect(p, kq);
  ASSERT_EQ(r.ret, 1) << "the socket registered before listen keeps the read filter";
  EXPECT_EQ(r.events[0].udata, 2u);
  EXPECT_EQ(r.events[0].data, 1) << "listen backlog";

  int s = (int)tcp_accept(p, l);
  ASSERT_GE(s, 0);
  // With the listener's knote gone and the one on the early socket silent, the single event
  // expected below can only come from s.
  ASSERT_EQ(change(p, kq, kev(l, EVFILT_READ, EV_DELETE)).ret, 0);
  ASSERT_EQ(change(p, kq, kev(s, EVFILT_READ, EV_ADD, 0, 0, 3)).ret, 0);
  ASSERT_EQ(write_bytes(p, c2, 3), 3);
  r = collect(p, kq);
  ASSERT_EQ(r.ret, 1);
  EXPECT_EQ(r.events[0].data, 3);
  EXPECT_EQ(r.events[0].flags & EV_EOF, 0);
  p.close(c2);  // FIN after the data
  r = collect(p, kq);
  ASSERT_EQ(r.ret, 1);
  EXPECT_TRUE(r.events[0].flags & EV_EOF);
  EXPECT_EQ(r.events[0].data, 3) << "the FIN is not counted as a byte";
  uint64_t buf = p.alloc(8);
  // Reading takes the 3 bytes but not the end of file, so the level-triggered knote fires again
  // with data 0.
  ASSERT_EQ(p.read(s, buf, 8), 3);
  r = collect(p, kq);
  ASSERT_EQ(r.ret, 1);
  EXPECT_TRUE(r.events[0].flags & EV_EOF);
  EXPECT_EQ(r.events[0].data, 0) << "FIN without data";
  for (int fd : {s, c1, l, early, kq}) p.close(fd);
}

TEST_F(KqTest, TcpWriteFalseInSynSentAndWithStalledAcks) {
  constexpr int NONBLOCK = 04000;
  int kq = (int)kqueue(p);
  int l = (int)tcp_socket(p);
  ASSERT_EQ(tcp_listen(p, l, 5003), 0);
  // Has to come before the connect, so that the handshake stays unfinished and the socket remains
  // in SYN_SENT.
  p.run([] {
    kqt_tcp_hold(true);
    return 0L;
  });
  // 04000 is O_NONBLOCK in octal. A blocking connect would wait for a handshake that this same
  // thread only lets through further down.
  int c = (int)tcp_socket(p, NONBLOCK);
  EXPECT_EQ(tcp_connect(p, c, 5003), -EINPROGRESS);
  ASSERT_EQ(change(p, kq, kev(c, EVFILT_WRITE, EV_ADD)).ret, 0);
  EXPECT_EQ(collect(p, kq).ret, 0) << "not writable in SYN_SENT";
  p.run([] {
    kqt_tcp_hold(false);
    return 0L;
  });
  auto r = collect(p, kq);
  ASSERT_EQ(r.ret, 1) << "writable once established";
  EXPECT_EQ(r.events[0].data, 1);

  p.run([] {
    kqt_tcp_stall(true);
    return 0L;
  });
  long sent = 0;
  // Fills the send buffer while nothing is acknowledged. It ends when a write is refused or the
  // filter turns false, and at the latest after 64 writes of up to 16384 bytes, 1 MiB in all.
  for (int i = 0; i < 64; i++) {
    long w = write_bytes(p, c, 16384);
    if (w <= 0) break;
    sent += w;
    if (collect(p, kq).ret == 0) break;
  }
  EXPECT_GT(sent, 0);
  EXPECT_EQ(collect(p, kq).ret, 0) << "stalled ACKs: below the stream rule";
  p.run([] {
    kqt_tcp_stall(false);
    return 0L;
  });
  r = collect(p, kq);
  ASSERT_EQ(r.ret, 1) << "writable again once acknowledged";
  // The connection stood in the listen queue all this time; it is accepted now only to get a
  // descriptor to close.
  int s = (int)tcp_accept(p, l);
  for (int fd : {s, c, l, kq}) p.close(fd);
}

TEST_F(KqTest, UdpRows) {
  int kq = (int)kqueue(p);
  int rx = (int)udp_socket(p), tx = (int)udp_socket(p);
  ASSERT_GE(rx, 0);
  ASSERT_EQ(inet_bind(p, rx, 6001), 0);
  ASSERT_EQ(tcp_connect(p, tx, 6001), 0);  // connect works for datagram sockets too
  ASSERT_EQ(change(p, kq, kev(rx, EVFILT_READ, EV_ADD)).ret, 0);
  EXPECT_EQ(collect(p, kq).ret, 0);
  // Three datagrams of 7 bytes must be reported as 3, not 21.
  for (int i = 0; i < 3; i++) ASSERT_EQ(write_bytes(p, tx, 7), 7);
  auto r = collect(p, kq);
  ASSERT_EQ(r.ret, 1);
  EXPECT_EQ(r.events[0].data, 3) << "packets on the receive queue";
  // The three packets are still unread, so a read knote left in place would add a second event to
  // the next collection.
  ASSERT_EQ(change(p, kq, kev(rx, EVFILT_READ, EV_DELETE)).ret, 0);
  ASSERT_EQ(change(p, kq, kev(tx, EVFILT_WRITE, EV_ADD)).ret, 0);
  r = collect(p, kq);
  ASSERT_EQ(r.ret, 1);
  EXPECT_GT(r.events[0].data, 0) << "the free send space";
  EXPECT_EQ(r.events[0].flags & EV_EOF, 0);
  for (int fd : {rx, tx, kq}) p.close(fd);
}

// Packet and netlink sockets take the datagram filters: a read filter attaches, and the write
// filter reports the free send space at once.
TEST_F(KqTest, PacketAndNetlinkSocketsTakeTheDatagramFilters) {
  constexpr long NR_socket = 41, AF_NETLINK_ = 16, AF_PACKET_ = 17, SOCK_RAW_ = 3, SOCK_PACKET_ = 10;
  const struct {
    long family, type, protocol;
  } kinds[] = {{AF_PACKET_, SOCK_RAW_, 0x0300}, {AF_PACKET_, SOCK_PACKET_, 0x0300}, {AF_NETLINK_, SOCK_RAW_, 0}};
  int kq = (int)kqueue(p);
  for (const auto &k : kinds) {
    int fd = (int)p.syscall(NR_socket, k.family, k.type, k.protocol);
    ASSERT_GE(fd, 0) << k.family << "/" << k.type;
    EXPECT_EQ(change(p, kq, kev(fd, EVFILT_READ, EV_ADD)).ret, 0) << k.family << "/" << k.type;
    ASSERT_EQ(change(p, kq, kev(fd, EVFILT_WRITE, EV_ADD)).ret, 0);
    auto r = collect(p, kq);
    // Both filters are attached, but with nothing to read only the write filter reports.
    ASSERT_EQ(r.ret, 1) << k.family << "/" << k.type;
    EXPECT_EQ(r.events[0].filter, EVFILT_WRITE);
    EXPECT_GT(r.events[0].data, 0);
    p.close(fd);
  }
  p.close(kq);
}
