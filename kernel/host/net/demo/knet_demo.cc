// knet-demo: boots the stand-in and shows its network layer at work: UNIX and TCP sockets
// with the system's socket options, the TCP model's knobs, devices and the packet path.
#include <cstdio>
#include <string>
#include "net/tests/net_test_util.h"
#include "net/tcp.h"
#include "net/net_namespace.h"
#include "linux/khost_net.h"
#include "linux/netdevice.h"

using namespace nettest;

// Runs one demo process through UNIX sockets, a TCP connection, device listing and frame
// reception, printing what the kernel reports at each stage. The stages run in sequence in main,
// and the TCP stage stops the handshake and the ACKs midway so that passing states can be read.
// on_frame handles the injected frame and counts it in frames_seen. The exit status is 0 only when
// the final check is clean and exactly one frame was counted.
static const char *state_name(int s) {
  static const char *names[] = {"?",         "ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
                                "TIME_WAIT", "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING"};
  return s >= 0 && s < 12 ? names[s] : "?";
}

static int frames_seen;
// The handler owns the buffer it is given, so it must free it on the way out. The count lets main
// tell a delivered frame from one that was lost silently.
static int on_frame(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *) {
  printf("  handler: %u payload bytes on %s, mac_len %u, in softirq: %s\n", skb->len, dev->name, skb->mac_len,
         in_softirq() ? "yes" : "no");
  frames_seen++;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

int main() {
  ktest::BootConfig cfg;
  cfg.console_level = 4;
  ktest::Kernel::boot(cfg);
  {
    Proc p = Proc::spawn("demo");
    Sock s(p);

    printf("UNIX stream pair: two writes of 60 and 40 bytes\n");
    int u[2];
    s.pair(AF_UNIX, SOCK_STREAM, u);
    s.send(u[0], std::string(60, 'a'));
    s.send(u[0], std::string(40, 'b'));
    int n, len = 4;
    // Nothing has been read yet, so 60 + 40 = 100 bytes are waiting at this end.
    s.ioctl_int(u[1], FIONREAD, &n);
    printf("  FIONREAD %d\n", n);
    s.getopt(u[1], SOL_SOCKET, SO_QUEUED_BYTES, &n, &len);
    printf("  SO_QUEUED_BYTES (48) %d\n", n);
    len = 4;
    s.getopt(u[1], SOL_SOCKET, SO_QUEUED_COUNT, &n, &len);
    printf("  SO_QUEUED_COUNT (49) %d\n", n);
    s.setopt(u[0], SOL_SOCKET, SO_RESET_ON_CLOSE, 5);
    len = 4;
    s.getopt(u[0], SOL_SOCKET, SO_RESET_ON_CLOSE, &n, &len);
    printf("  SO_RESET_ON_CLOSE (46) set 5, reads %d; option 47 gives %ld\n", n, s.setopt(u[0], SOL_SOCKET, 47, 1));
    p.close(u[0]);
    p.close(u[1]);

    printf("TCP on 127.0.0.1 with the handshake held\n");
    int l = (int)s.socket(AF_INET, SOCK_STREAM);
    // Port 0 leaves the choice of port to the kernel, which is why port_of reads it back for the
    // connect.
    s.inet(NR_bind, l, 0);
    p.syscall(NR_listen, l, 4);
    int port = s.port_of(l);
    // The socket must be non-blocking: the handshake is released later by this same thread, so a
    // blocking connect would sleep waiting for it.
    int c = (int)s.socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
    khost_tcp_hold_handshake(KHOST_TCP_HOLD_SYNACK);
    long r = s.inet(NR_connect, c, (uint16_t)port);
    struct sock *csk = s.sk_of(c), *lsk = s.sk_of(l);
    printf("  connect to port %d: %ld; client %s, listener's child %s\n", port, r, state_name(csk->sk_state),
           state_name(khost_tcp_first_child(lsk)->sk_state));
    khost_tcp_release_handshake();
    printf("  released: client %s, accept queue %d\n", state_name(csk->sk_state), lsk->sk_ack_backlog);
    int a = (int)p.syscall(NR_accept, l, 0, 0);
    struct sock *ask = s.sk_of(a);
    s.send(c, "0123456789");
    // Closes only the client's sending side. The server can still send, which the next step
    // depends on.
    p.syscall(NR_shutdown, c, SHUT_WR);
    s.ioctl_int(a, SIOCINQ, &n);
    printf("  10 bytes and a FIN: SIOCINQ %d, SOCK_FIN_RECEIVED %d, server %s\n", n,
           (int)sock_flag(ask, SOCK_FIN_RECEIVED), state_name(ask->sk_state));
    // Unacknowledged data stays charged to the sender, so writable space shrinks with the sends
    // until it drops below the minimum and ends the loop.
    khost_tcp_stall_acks(true);
    int sent = 0;
    while (sk_stream_wspace(ask) >= sk_stream_min_wspace(ask))
      sent += (int)s.send(a, std::string(8192, 'z'), MSG_DONTWAIT);
    printf("  ACKs stalled: %d bytes sent, sk_wmem_queued %d, wspace %d < min %d\n", sent, ask->sk_wmem_queued,
           sk_stream_wspace(ask), sk_stream_min_wspace(ask));
    khost_tcp_stall_acks(false);
    printf("  ACKs released: sk_wmem_queued %d\n", ask->sk_wmem_queued);
    std::string got;
    while (s.recv(c, &got, 1 << 20, MSG_DONTWAIT) > 0) {
    }
    for (int fd : {c, a, l}) p.close(fd);

    printf("Devices\n");
    p.run([&] {
      struct net_device *d;
      list_for_each_entry(d, &init_net.dev_base_head, dev_list)
          printf("  %d: %s mtu %u %s\n", d->ifindex, d->name, d->mtu, (d->flags & IFF_UP) ? "UP" : "DOWN");
      struct net *ns = copy_net_ns(0, &init_net);
      printf("  a new namespace starts with %s = %d\n", ns->loopback_dev->name, ns->loopback_dev->ifindex);
      put_net(ns);
      return 0L;
    });

    printf("A frame of ethertype 0x9500 injected on eth0 (payload partly in a page fragment)\n");
    struct packet_type pt = {};
    pt.type = htons(0x9500);
    pt.func = on_frame;
    p.run([&] {
      dev_add_pack(&pt);
      struct net_device *eth0 = dev_get_by_name(&init_net, "eth0");
      // The frame has 22 bytes: 14 of header and 8 of payload. With 16 bytes linear, 2 payload
      // bytes sit beside the header and 6 go to the fragment.
      std::vector<u8> f = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 9, 0x95, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
      khost_rx_opts o;
      o.linear = 16;
      khost_inject_rx(eth0, f, o);
      dev_put(eth0);
      // The handler is removed before pt, which lives on main's stack, goes away.
      dev_remove_pack(&pt);
      return 0L;
    });
    // The process ends before the check, so that what it held is not counted as left over.
    p.exit(0);
  }
  ktest::CleanReport rep = ktest::Kernel::check_clean();
  ktest::Kernel::halt();
  printf("halt: %s\n", rep.clean ? "clean" : rep.text().c_str());
  return rep.clean && frames_seen == 1 ? 0 : 1;
}
