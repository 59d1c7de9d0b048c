/*
 * Gives simple datagram families a shared implementation of release, receive, ioctl and socket
 * creation. A family builds its operation table with PLAIN_DGRAM_OPS and passes it to
 * plain_dgram_create; operations it does not support go to the sock_no_ stubs. A family that
 * reports sender addresses can call the named receive form with its own fill_name callback.
 */
#pragma once
#include "net/sock.h"
int plain_dgram_release(struct socket *sock);
int plain_dgram_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t len, int flags);
// The same, with the sender's address filled in by the family.
int plain_dgram_recvmsg_named(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t len, int flags,
                              void (*fill_name)(const struct sk_buff *skb, struct msghdr *msg));
int plain_dgram_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
struct sock *plain_dgram_create(struct net *net, struct socket *sock, int family, int protocol, struct proto *prot,
                                const struct proto_ops *ops);
// Packet and netlink sockets' operation tables: the event queue's socket filters find a
// socket's filter by its table.
extern const struct proto_ops packet_ops, packet_ops_spkt, netlink_ops;

// The initialiser is positional, so its order must follow the members of struct proto_ops exactly.
// In C++ a const object at namespace scope is local to its source file unless an extern
// declaration comes first, as it does above for packet_ops, packet_ops_spkt and netlink_ops.
#define PLAIN_DGRAM_OPS(name, fam)                    \
  const struct proto_ops name = {fam,                 \
                                 nullptr,             \
                                 plain_dgram_release, \
                                 sock_no_bind,        \
                                 sock_no_connect,     \
                                 sock_no_socketpair,  \
                                 sock_no_accept,      \
                                 sock_no_getname,     \
                                 datagram_poll,       \
                                 plain_dgram_ioctl,   \
                                 nullptr,             \
                                 sock_no_listen,      \
                                 sock_no_shutdown,    \
                                 sock_no_setsockopt,  \
                                 sock_no_getsockopt,  \
                                 sock_no_sendmsg,     \
                                 plain_dgram_recvmsg, \
                                 sock_no_mmap,        \
                                 sock_no_sendpage}
