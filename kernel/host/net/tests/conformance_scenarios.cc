// The scenarios, written once against the neutral interface.
#include "net/tests/conformance.h"

namespace conformance {
// Drives a SockApi through short exchanges and returns the observed numbers in the order they were
// made. Failed calls are recorded as values and the scenario goes on, except that a failed pair
// ends it with {-1}. The TCP scenarios start from listener, which supplies a bound port. Timed
// waits stand before observations that depend on loopback delivery having happened. Each scenario
// closes the descriptors it opened.
std::vector<long> unix_stream_fionread_and_eof(SockApi &a) {
  int fds[2];
  if (!a.pair(kUnix, kStream, fds)) return {-1};
  std::vector<long> r;
  r.push_back(a.send(fds[0], "1234567"));
  r.push_back(a.send(fds[0], "123456789"));
  r.push_back(a.fionread(fds[1]));  // every queued byte
  // Reads across the send boundary: 16 bytes are queued, 10 are taken, 6 remain.
  r.push_back(a.recv(fds[1], 10));
  r.push_back(a.fionread(fds[1]));
  a.close(fds[0]);
  // Bytes queued before the peer closed are still delivered, so this gives 6 and only the next
  // read gives 0.
  r.push_back(a.recv(fds[1], 100));
  r.push_back(a.recv(fds[1], 100));  // end of file
  a.close(fds[1]);
  return r;
}

std::vector<long> unix_record_fionread(SockApi &a) {
  std::vector<long> r;
  for (int type : {kDgram, kSeqpacket}) {
    int fds[2];
    if (!a.pair(kUnix, type, fds)) return {-1};
    r.push_back(a.send(fds[0], "1234567"));
    r.push_back(a.send(fds[0], "123456789"));
    r.push_back(a.fionread(fds[1]));  // dgram: the first datagram; seqpacket: all
    // Both types keep record boundaries, so even seqpacket, which counted 7 + 9 = 16, hands over
    // just the first 7.
    r.push_back(a.recv(fds[1], 100));
    a.close(fds[0]);
    a.close(fds[1]);
  }
  return r;
}

std::vector<long> sndbuf_doubling(SockApi &a) {
  std::vector<long> r;
  for (int family : {kUnix, kInet}) {
    int fd = a.socket(family, kStream);
    // The kernel doubles the requested size to leave room for bookkeeping, so 5000 reads back as
    // 10000.
    r.push_back(a.set_sndbuf(fd, 5000));
    r.push_back(a.get_sndbuf(fd));
    a.close(fd);
  }
  return r;
}

std::vector<long> unix_writer_refused_then_writable(SockApi &a) {
  int fds[2];
  if (!a.pair(kUnix, kStream, fds)) return {-1};
  std::vector<long> r;
  // A small buffer fills after few chunks; the loop bound of 10000 ends the scenario even if no
  // send is refused.
  a.set_sndbuf(fds[0], 16384);
  std::string chunk(1024, 'x');
  long last = 0, total = 0;
  for (int i = 0; i < 10000; i++) {
    // Reader and writer share one thread, so a blocking send on a full buffer would never return.
    last = a.send(fds[0], chunk, kDontWait);
    if (last < 0) break;
    total += last;
  }
  r.push_back(last);  // refused
  // Only whether something fitted is recorded, because the exact amount depends on how buffer
  // overhead is charged.
  r.push_back(total > 0);
  r.push_back(a.wait(fds[0], kPollOut, 0) & kPollOut);
  long drained = 0;
  // Stops exactly at total: the writer is still open, so one more blocking recv would hang.
  while (drained < total) {
    long n = a.recv(fds[1], 65536);
    if (n <= 0) break;
    drained += n;
  }
  r.push_back(drained == total);
  r.push_back(a.wait(fds[0], kPollOut, 1000) & kPollOut);  // writable again
  a.close(fds[0]);
  a.close(fds[1]);
  return r;
}

// Binding to port 0 lets the system choose a free port, which can be read back only after the
// bind. The caller closes the returned socket.
static int listener(SockApi &a, int *port, int backlog = 8) {
  int l = a.socket(kInet, kStream);
  a.bind_lo(l, 0);
  a.listen(l, backlog);
  *port = a.local_port(l);
  return l;
}

std::vector<long> tcp_fin_and_fionread(SockApi &a) {
  int port;
  int l = listener(a, &port);
  int c = a.socket(kInet, kStream);
  std::vector<long> r;
  r.push_back(a.connect_lo(c, port));
  int s = (int)a.accept(l, nullptr);
  r.push_back(a.send(c, "0123456789"));
  r.push_back(a.shutdown(c, kShutWr));
  // Waiting for kPollIn would not do, since the ten data bytes alone satisfy it and the FIN might
  // still be on its way.
  r.push_back((a.wait(s, kPollRdHup, 2000) & kPollRdHup) != 0);  // the FIN has arrived
  r.push_back(a.fionread(s));                                    // 10: the FIN is no byte
  r.push_back(a.recv(s, 100));
  r.push_back(a.fionread(s));
  r.push_back(a.recv(s, 100));  // 0 after the FIN
  a.close(c);
  a.close(s);
  a.close(l);
  return r;
}

std::vector<long> tcp_refused(SockApi &a) {
  int port;
  int l = listener(a, &port);
  // The port was just in use by this scenario, so it is known, and the connect draws a reset.
  a.close(l);  // nothing listens there any more
  int c = a.socket(kInet, kStream);
  std::vector<long> r = {a.connect_lo(c, port)};
  a.close(c);
  return r;
}

std::vector<long> tcp_reset_after_unread_close(SockApi &a) {
  int port;
  int l = listener(a, &port);
  int c = a.socket(kInet, kStream);
  std::vector<long> r;
  r.push_back(a.connect_lo(c, port));
  int s = (int)a.accept(l, nullptr);
  r.push_back(a.send(c, "never read"));
  // The data must be queued at s before the close; otherwise there would be nothing unread to
  // cause the reset.
  r.push_back(a.wait(s, kPollIn, 2000) & kPollIn);
  a.close(s);  // unread data: a reset, not a FIN
  r.push_back((a.wait(c, kPollErr | kPollHup, 2000) & (kPollErr | kPollHup)) != 0);
  r.push_back(a.recv(c, 100));
  a.close(c);
  a.close(l);
  return r;
}

std::vector<long> tcp_accept_fifo(SockApi &a) {
  int port;
  int l = listener(a, &port);
  std::vector<int> cs;
  std::vector<long> r;
  for (int i = 0; i < 4; i++) {
    cs.push_back(a.socket(kInet, kStream));
    // The handshake completes without accept, so four connections can wait in the queue; the
    // backlog of 8 leaves room.
    r.push_back(a.connect_lo(cs.back(), port));
  }
  for (int i = 0; i < 4; i++) {
    int peer = -1;
    int s = (int)a.accept(l, &peer);
    // The i-th accepted peer port must equal the i-th client's own port, which shows the order.
    r.push_back(peer == a.local_port(cs[i]));
    a.close(s);
  }
  for (int c : cs) a.close(c);
  a.close(l);
  return r;
}

std::vector<long> udp_fionread(SockApi &a) {
  int rfd = a.socket(kInet, kDgram);
  a.bind_lo(rfd, 0);
  int port = a.local_port(rfd);
  int w = a.socket(kInet, kDgram);
  std::vector<long> r;
  // For UDP this only sets the destination, so the sends below need no address.
  r.push_back(a.connect_lo(w, port));
  r.push_back(a.send(w, "1234567"));
  r.push_back(a.send(w, "123456789"));
  r.push_back(a.wait(rfd, kPollIn, 2000) & kPollIn);
  r.push_back(a.fionread(rfd));  // the first datagram
  r.push_back(a.recv(rfd, 100));
  r.push_back(a.fionread(rfd));
  a.close(w);
  a.close(rfd);
  return r;
}
}  // namespace conformance
