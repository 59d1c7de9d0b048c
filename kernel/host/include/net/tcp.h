#pragma once
// The loopback TCP model: inet sockets and the tcp_sock sequence counters.
#include "net/sock.h"
#include "net/tcp_states.h"
#include "linux/in.h"

struct inet_sock {
  struct sock sk;
  bool v6;
  struct in6_addr rcv_saddr6;
  __be32 inet_rcv_saddr;
  __be32 inet_daddr;
  __be16 inet_sport;
  __be16 inet_dport;
  u16 inet_num;  // bound port, host order
  struct list_head bind_link;
};
static inline struct inet_sock *inet_sk(const struct sock *sk) { return (struct inet_sock *)sk; }

struct tcp_sock {
  struct inet_sock inet;
  u32 rcv_nxt;     // next sequence expected from the peer
  u32 copied_seq;  // head of the data not yet read
  u32 snd_una;     // first byte not acknowledged
  u32 write_seq;   // tail of the data written
  // Model state.
  struct sock *peer;                         // the other end while connected (holds a reference)
  struct sock *listener;                     // a child's listener until accepted
  struct list_head child_link;               // on the listener's SYN_RECV or accept list
  struct list_head syn_queue, accept_queue;  // a listener's children
  struct list_head held_link;                // a handshake held by the test knob
  int held;                                  // KHOST_TCP_HOLD_* stage it is held at
  u32 unacked;                               // truesize delivered but not yet acknowledged
  u32 unacked_bytes;                         // and its data bytes
  bool fin_queued;                           // a FIN follows the queued data
  bool fin_sent;
  u16 user_mss;  // TCP_MAXSEG, 0 when unset
};
static inline struct tcp_sock *tcp_sk(const struct sock *sk) { return (struct tcp_sock *)sk; }

extern struct proto tcp_prot;
extern const struct proto_ops inet_stream_ops;
extern const struct proto_ops inet6_stream_ops;
unsigned int tcp_poll(struct file *file, struct socket *sock, poll_table *wait);
void tcp_fin(struct sock *sk);
void tcp_set_state(struct sock *sk, int state);
void tcp_done(struct sock *sk);

// Shared by the inet protocols.
bool inet_addr_loopback(struct sock *sk, const struct sockaddr *uaddr, int len, __be32 *a4, u16 *port, bool allow_any);
int inet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer);
int tcp_create_sock(struct net *net, struct socket *sock, int protocol, bool v6);
int udp_create_sock(struct net *net, struct socket *sock, int protocol, bool v6);
long tcp_live_socks(void);
long udp_live_socks(void);
extern struct proto udp_prot;
extern const struct proto_ops inet_dgram_ops;
extern const struct proto_ops inet6_dgram_ops;

// Handshake segments: the active side's SYN and the listener's SYN-ACK carry an MSS option.
#define TCP_MAXSEG 2
#define TCP_MIN_MSS 88
#define MAX_TCP_WINDOW 32767U
void tcp_connect_syn(struct sock *sk, __be32 daddr);
void tcp_make_synack(struct sock *listener, struct sock *client);
int tcp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
void tcp_init(void);

/* zent: the cap on the MSS option of SYN-ACKs (/proc/sys/tolva/tcp/max_native_mss) */
extern int tcp_debug;
