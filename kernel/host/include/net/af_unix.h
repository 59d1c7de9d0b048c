#pragma once
#include "net/sock.h"
#include "linux/un.h"
#include "linux/mutex.h"
struct unix_sock {
  struct sock sk;
  struct sockaddr_un addr;
  int addr_len;  // 0 while unbound
  struct sock *peer;
  struct list_head link;  // in the name table while bound
  struct mutex readlock;
  wait_queue_head_t peer_wait;
};
static inline struct unix_sock *unix_sk(const struct sock *sk) { return (struct unix_sock *)sk; }
extern const struct proto_ops unix_stream_ops;
extern const struct proto_ops unix_dgram_ops;
extern const struct proto_ops unix_seqpacket_ops;
extern struct proto unix_proto;
/* zent: queue statistics of UNIX sockets */
void unix_qstats(struct sock *sk, struct sock_qstats *first, struct sock_qstats *second);
