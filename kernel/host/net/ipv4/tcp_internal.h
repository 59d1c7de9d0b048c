#pragma once
// What the TCP model shares between its files: the lock, lists and knob state, and the
// steps the inet socket calls (af_inet.cc) and the test knobs (tcp_knobs.cc) use.
#include "net/tcp.h"
#include "linux/khost_net.h"
#include "linux/spinlock.h"
#include "linux/uaccess.h"
#include <cstring>

// One lock for ports, connections, queues between the ends and the knobs.
extern spinlock_t tcp_lock;
extern struct list_head tcp_bound;  // bound socks and children, on bind_link
extern struct list_head tcp_held;   // handshakes held by the knob, on held_link
extern int tcp_hold_mode;           // KHOST_TCP_HOLD_* for connections started now
extern bool tcp_stall;              // acknowledgements held back

// Called with tcp_lock held.
void tcp_unlink_locked(struct sock *sk);
void tcp_reset_locked(struct sock *sk, int err);
void tcp_push_locked(struct sock *sk);
int tcp_bind_locked(struct sock *sk, u16 port, __be32 addr);
struct sock *tcp_find_listener_locked(struct net *net, bool v6, u16 port, __be32 addr);
void tcp_complete_locked(struct sock *child);
void tcp_syn_locked(struct sock *client, struct sock *listener, int hold);

long inet_wait_for_connect(struct sock *sk, long timeo);
void tcp_close_sk(struct sock *sk);

// The stream sockets' data calls, in the inet stream operations.
int tcp_sendmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t size);
int tcp_recvmsg_sock(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len, int flags);
int tcp_ioctl_sock(struct socket *sock, unsigned int cmd, unsigned long arg);
ssize_t tcp_sendpage_khost(struct socket *sock, struct page *page, int offset, size_t size, int flags);
