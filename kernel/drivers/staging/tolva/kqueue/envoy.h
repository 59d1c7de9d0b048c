#pragma once
// The envoy socket family: the protocol switch, the message batch in which protocols and
// the family hand messages to each other, and the command channel's records.
#include "linux/types.h"
#include "linux/list.h"
#include "linux/spinlock.h"
#include "linux/module.h"
#include "envoy_uapi.h"

struct sock;
// A reader's or writer's user buffer, segments as the socket layer hands them in.
struct envoy_seg {
  void __user *base;
  size_t len;
};
struct envoy_uio {
  const struct envoy_seg *seg;
  size_t nseg;
};
struct envoy_cmdreq;

// A command table entry; a table ends with an entry whose number is 0.
struct envoy_cmd {
  int ec_cmd;
  int (*ec_handler)(struct envoy_cmdreq *req);
  void (*ec_destructor)(struct envoy_cmdreq *req);
};

#define EB_SINGLE 0x1    // eb_msg carries one message link instead of eb_list
#define EB_RESERVED 0x2  // the bytes were reserved beforehand: no limit check

// Messages handed between a protocol and the family. The count is an int: a dequeue takes
// the whole queue, and a 16-bit count would wrap on a long one.
struct envoy_batch {
  u16 eb_flags;
  int eb_count;
  u32 eb_bytes;
  u32 eb_truesize;
  u32 eb_reserved;
  union {
    struct list_head eb_list;
    struct list_head *eb_msg;
  };
};

static inline void envoy_batch_init(struct envoy_batch *b) {
  b->eb_flags = 0;
  b->eb_count = 0;
  b->eb_bytes = 0;
  b->eb_truesize = 0;
  b->eb_reserved = 0;
  INIT_LIST_HEAD(&b->eb_list);
}

struct envoy_protocol {
  struct list_head ep_link;
  int ep_protocol;
  struct module *ep_owner;
  int (*ep_create)(struct sock *sk);
  void (*ep_destroy)(struct sock *sk);
  int (*ep_dequeue)(struct envoy_batch *batch, struct envoy_uio *uio, size_t len, int flags);
  int (*ep_enqueue)(struct sock *sk, struct envoy_uio *uio, size_t len);
  void (*ep_purge)(struct list_head *queue);
  int (*ep_setsockopt)(struct sock *sk, int optname, char __user *optval, unsigned int optlen);
  int (*ep_getsockopt)(struct sock *sk, int optname, char __user *optval, int __user *optlen);
  int (*ep_ioctl)(unsigned int cmd, unsigned long arg);
  const struct envoy_cmd *ep_cmdtbl;
  int ep_limit;
};

// One command message, with the message bytes behind the record.
struct envoy_outbuf;
struct envoy_cmdreq {
  struct list_head cr_link;  // on the socket's write queue
  struct sock *cr_sk;
  size_t cr_len;
  int cr_cmd;
  int (*cr_handler)(struct envoy_cmdreq *req);
  void (*cr_destructor)(struct envoy_cmdreq *req);
  struct envoy_outbuf *cr_reply;
  u32 cr_msgid;
  u8 cr_msg[];  // the message as sent; its first 4 bytes are the command number
};

// A reply page: the header, then data up to the end of the 4096-byte page.
struct envoy_outbuf {
  struct list_head ob_link;
  u32 ob_msgid;
  u8 *ob_start;
  u8 *ob_rptr;
  u8 *ob_wptr;
  u8 *ob_end;
};

// ---- Protocol switch ------------------------------------------------------------------

int envoy_protocol_register(struct envoy_protocol *proto);
void envoy_protocol_unregister(struct envoy_protocol *proto);
// The record of a protocol number with a reference on its owner taken; null when the
// number is not registered or its owner is going away.
struct envoy_protocol *envoy_proto_get(int protocol);
void envoy_proto_put(struct envoy_protocol *proto);

// ---- Command channel -------------------------------------------------------------------

// The next command message id: unique across sockets, never 0.
u32 envoy_next_msgid(void);
const struct envoy_cmd *envoy_cmd_lookup(const struct envoy_cmd *table, int cmd);

struct sock;
int envoy_release_sock(struct sock *sk);
int envoy_kern_skpair(struct sock **a, struct sock **b);
