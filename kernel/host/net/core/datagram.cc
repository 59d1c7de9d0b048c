// Plain datagram sockets: a receive queue and nothing else, for families that carry no
// traffic in this build yet.
#include <cstring>
#include "net/sock.h"
#include "linux/sockios.h"
#include "linux/uaccess.h"
#include "net/plain_dgram.h"

// Supplies the socket calls that plain datagram families share: create ties a new sock to its
// socket, receive takes one skb per call, ioctl reports queue amounts, and release detaches the
// sock, empties its queue and drops a reference. Release clears sock->sk first, so a repeated call
// returns 0 at once.
int plain_dgram_release(struct socket *sock) {
  struct sock *sk = sock->sk;
  if (!sk) return 0;
  sock->sk = nullptr;
  sk->sk_shutdown = SHUTDOWN_MASK;
  sock_orphan(sk);
  skb_queue_purge(&sk->sk_receive_queue);
  sock_put(sk);
  return 0;
}

int plain_dgram_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t len, int flags) {
  return plain_dgram_recvmsg_named(iocb, sock, msg, len, flags, nullptr);
}

int plain_dgram_recvmsg_named(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len, int flags,
                              void (*fill_name)(const struct sk_buff *skb, struct msghdr *msg)) {
  struct sock *sk = sock->sk;
  int err;
  struct sk_buff *skb = skb_recv_datagram(sk, flags, flags & MSG_DONTWAIT, &err);
  if (!skb) return err;
  // A 100-byte datagram read into 60 bytes copies 60 and sets MSG_TRUNC in the message; the call
  // returns 60, or 100 if the caller passed MSG_TRUNC.
  size_t copied = skb->len < len ? skb->len : len;
  if (copied < skb->len) msg->msg_flags |= MSG_TRUNC;
  msg->msg_namelen = 0;
  if (fill_name) fill_name(skb, msg);
  err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);
  if (!err) err = (flags & MSG_TRUNC) ? (int)skb->len : (int)copied;
  skb_free_datagram(sk, skb);
  return err;
}

int plain_dgram_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg) {
  struct sock *sk = sock->sk;
  int amount = 0;
  switch (cmd) {
    case SIOCOUTQ:
      amount = sk_wmem_alloc_get(sk);
      break;
    case SIOCINQ: {
      // The lock keeps a concurrent receive from dequeuing and freeing the skb between the peek
      // and the read of its length; an empty queue reports 0.
      spin_lock_bh(&sk->sk_receive_queue.lock);
      struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
      if (skb) amount = (int)skb->len;
      spin_unlock_bh(&sk->sk_receive_queue.lock);
      break;
    }
    default:
      return -ENOIOCTLCMD;
  }
  return put_user(amount, (int __user *)arg);
}

struct sock *plain_dgram_create(struct net *net, struct socket *sock, int family, int protocol, struct proto *prot,
                                const struct proto_ops *ops) {
  sock->state = SS_UNCONNECTED;
  sock->ops = ops;
  struct sock *sk = sk_alloc(net, family, GFP_KERNEL, prot);
  if (!sk) return nullptr;
  sock_init_data(sock, sk);
  sk->sk_protocol = (unsigned short)protocol;
  return sk;
}
