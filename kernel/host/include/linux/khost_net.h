#pragma once
// What the stand-in's network layer offers tests and no platform kernel has: model knobs,
// frame injection and the transmit capture of the test NIC, and counters.
#include <string>
#include <vector>
#include "linux/types.h"

struct sock;
struct net_device;

// Copies through message vectors use kernel addresses while this is set (the socket layer
// sets it for the duration of kernel_sendmsg and kernel_recvmsg).
bool khost_net_kernel_ds(void);
void khost_net_set_kernel_ds(bool on);

// Netlink: calls of nlmsg_new since boot.
unsigned long khost_nlmsg_new_calls(void);

// TCP model knobs.
enum khost_tcp_hold {
  KHOST_TCP_HOLD_NONE = 0,
  KHOST_TCP_HOLD_SYN,     // client stays in SYN_SENT, nothing reaches the listener
  KHOST_TCP_HOLD_SYNACK,  // client in SYN_SENT, a SYN_RECV child on the listener
};
void khost_tcp_hold_handshake(int hold);                    // applies to connections started afterwards
void khost_tcp_release_handshake(void);                     // completes every held handshake
void khost_tcp_stall_acks(bool stall);                      // clearing acknowledges what is outstanding
struct sock *khost_tcp_first_child(struct sock *listener);  // SYN_RECV or accept queue

// Test NIC.
struct khost_rx_opts {
  int linear = -1;  // bytes kept in the linear part (-1: all); the rest in page frags
  u32 priority = 0;
};
int khost_inject_rx(struct net_device *dev, const std::vector<u8> &frame, const khost_rx_opts &opts = {});
struct khost_tx_frame {
  std::vector<u8> bytes;
  std::string dev;
  u32 priority;
  u16 protocol;  // host order
};
// Test NICs made by a test: a driver name (on the parent device), several transmit queues
// and a recording ndo_tx_timeout. A hang stops a queue and its transmit time stands still.
struct net_device *khost_testnic_add(const char *driver, unsigned int txqs, int watchdog_timeo);
void khost_testnic_remove(struct net_device *dev);
void khost_testnic_hang(struct net_device *dev, unsigned int queue);
unsigned long khost_testnic_tx_timeouts(struct net_device *dev);
// Routes: the MTU towards a destination (loopback 65536 unless set), and the handshake
// segments the TCP model built in a namespace, oldest first.
void khost_route_set_mtu(__be32 daddr, unsigned int mtu);
struct khost_tcp_segment {
  bool ack;               // a SYN-ACK; else a SYN
  std::vector<u8> bytes;  // the TCP header with its options
};
std::vector<khost_tcp_segment> khost_tcp_segments(struct net *net, bool clear = true);

std::vector<khost_tx_frame> khost_tx_capture(bool clear = true);

// IPv4: addresses a test assigns to a device (the receive path delivers packets for them
// locally), and the receive path's counters.
void khost_inet_add_addr(struct net_device *dev, __be32 addr);
struct khost_ip_counters {
  unsigned long delivered = 0;      // passed LOCAL_IN
  unsigned long not_local = 0;      // passed PRE_ROUTING for an address of no device here
  unsigned long header_errors = 0;  // refused by the header checks
};
khost_ip_counters khost_ip_stats(bool clear = true);

// Packet tables: replace without the user copy, for tests. repl->num_counters must be the
// old entries' number; repl->counters (a kernel pointer here), when not null, receives
// their counters.
struct ipt_replace;
int khost_ipt_replace(struct net *net, const struct ipt_replace *repl);
