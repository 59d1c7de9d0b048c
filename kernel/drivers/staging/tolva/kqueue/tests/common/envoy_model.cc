// Kernel-side model of the socks under the envoy queues.
#include "envoy_model.h"

#include <cstring>

#include "drivers/staging/tolva/kqueue/envoy_sock.h"
#include "drivers/staging/tolva/kqueue/punt.h"
#include "linux/interrupt.h"
#include "linux/errno.h"
#include "linux/slab.h"

// Plays the part of a struct sock. Pointers to it travel as struct sock pointers, so they may only
// be used through the envoy_sk_* functions and envoy_cb() below, which cast them back. Several
// fields just count how often such a function ran, for tests to read through envm_field and
// envm_sock_field.
struct envm_sock {
  struct envoy_cb *cb;
  int rcvbuf;
  int shutdown;
  int refs;
  int ready;
  int wakes;
  int err;
  bool reset;
  bool dead;
  int state_changes;
  int async_in, async_hup;
};
// Tests name a socket by its index here. A null cb marks the slot as free.
static struct envm_sock envm_socks[ENVM_NSOCK];
static int envm_live_count;  // changed under no lock by several threads: atomics
// While set, ENVM_CMD_HOLD commands fail with -ENOBUFS instead of being answered.
static bool envm_hold;

static struct envm_sock *ms(struct sock *sk) { return reinterpret_cast<struct envm_sock *>(sk); }
static struct sock *sk_of(int s) { return reinterpret_cast<struct sock *>(&envm_socks[s]); }

// What the queues need of a sock, on the model.
struct envoy_cb *envoy_cb(struct sock *sk) {
  return ms(sk)->cb;
}
int envoy_sk_rcvbuf(struct sock *sk) { return READ_ONCE(ms(sk)->rcvbuf); }
int envoy_sk_shutdown(struct sock *sk) { return READ_ONCE(ms(sk)->shutdown); }
void envoy_sk_data_ready(struct sock *sk, int) { __atomic_fetch_add(&ms(sk)->ready, 1, __ATOMIC_SEQ_CST); }
void envoy_sk_wake_writers(struct sock *sk) { __atomic_fetch_add(&ms(sk)->wakes, 1, __ATOMIC_SEQ_CST); }
void envoy_sk_hold(struct sock *sk) { __atomic_fetch_add(&ms(sk)->refs, 1, __ATOMIC_SEQ_CST); }
void envoy_sk_set_atomic(struct sock *) {}
// Adds bits without clearing those already set, and two threads setting different bits both
// succeed.
void envoy_sk_set_shutdown(struct sock *sk, int bits) { __atomic_fetch_or(&ms(sk)->shutdown, bits, __ATOMIC_SEQ_CST); }
int envoy_sk_err(struct sock *sk) { return __atomic_load_n(&ms(sk)->err, __ATOMIC_SEQ_CST); }
void envoy_sk_set_err(struct sock *sk, int err) { __atomic_store_n(&ms(sk)->err, err, __ATOMIC_SEQ_CST); }
bool envoy_sk_reset_on_close(struct sock *sk) { return ms(sk)->reset; }
void envoy_sk_state_change(struct sock *sk) { __atomic_fetch_add(&ms(sk)->state_changes, 1, __ATOMIC_SEQ_CST); }
void envoy_sk_wake_async(struct sock *sk, int what) {
  // Anything other than ENVOY_ASYNC_IN is counted as a hangup.
  __atomic_fetch_add(what == ENVOY_ASYNC_IN ? &ms(sk)->async_in : &ms(sk)->async_hup, 1, __ATOMIC_SEQ_CST);
}
void envoy_sk_kill(struct sock *sk) {
  ms(sk)->dead = true;
  __atomic_store_n(&ms(sk)->shutdown, ENVOY_RCV_SHUTDOWN | ENVOY_SEND_SHUTDOWN, __ATOMIC_SEQ_CST);
}

// The last reference frees the block, as the sock's destructor does.
void envoy_sk_put(struct sock *sk) {
  // Only the caller that brings the count to zero goes on, so the teardown runs once.
  if (__atomic_sub_fetch(&ms(sk)->refs, 1, __ATOMIC_SEQ_CST) != 0) return;
  struct envoy_cb *cb = ms(sk)->cb;
  // Gives back the protocol reference that envm_sk_new_at took.
  envoy_proto_put(cb->en_proto);
  envoy_cb_free(cb);
  // Cleared last, because a null cb lets envm_sk_new hand the slot out again.
  __atomic_store_n(&ms(sk)->cb, nullptr, __ATOMIC_SEQ_CST);
}

// Plain messages.
struct envm_msg {
  struct list_head link;
  u32 bytes;
};

// Takes whole messages off the batch until the next one would pass len, and returns the bytes
// taken. With len 100 and messages of 40, 50 and 20 bytes it returns 90 and leaves the 20 on the
// list.
static int envm_msg_dequeue(struct envoy_batch *b, struct envoy_uio *uio, size_t len, int) {
  struct envm_msg *m, *n;
  list_for_each_entry_safe(m, n, &b->eb_list, link) {
    // Stops rather than looking for a smaller message further on, which keeps the order. A first
    // message larger than len gives 0.
    if (b->eb_bytes + m->bytes > len) break;
    u8 zero[64] = {};
    // A message has no payload, so at most 64 zero bytes are written at its offset, though its
    // full size is counted. The copy comes before the unlink: on a fault this message is still on
    // the list and not in the totals.
    if (m->bytes && envoy_uio_copyout(uio, b->eb_bytes, zero, m->bytes < sizeof(zero) ? m->bytes : sizeof(zero)))
      return -EFAULT;
    list_del(&m->link);
    b->eb_count++;
    b->eb_bytes += m->bytes;
    b->eb_truesize += m->bytes;
    kfree(m);
    __atomic_fetch_sub(&envm_live_count, 1, __ATOMIC_SEQ_CST);
  }
  return (int)b->eb_bytes;
}

static void envm_msg_purge(struct list_head *q) {
  struct envm_msg *m, *n;
  // The _safe form fetches the next entry first, since the body frees the current one.
  list_for_each_entry_safe(m, n, q, link) {
    list_del(&m->link);
    kfree(m);
    __atomic_fetch_sub(&envm_live_count, 1, __ATOMIC_SEQ_CST);
  }
}

// The command protocol.
static int envm_reply(struct envoy_cmdreq *req) {
  if (!req->cr_reply) {
    int err = envoy_outbuf_alloc(req);
    if (err) return err;
  }
  // The reply is 4 bytes long unless the command has at least 8 bytes; then bytes 4 to 7 give the
  // length in host byte order.
  u32 n = 4;
  if (req->cr_len >= 8) memcpy(&n, req->cr_msg + 4, 4);
  struct envoy_outbuf *ob = req->cr_reply;
  // Capped to the buffer's room: a request for 100 bytes with room for 60 gets 60.
  if (n > envoy_outbuf_room(ob)) n = (u32)envoy_outbuf_room(ob);
  // The bytes count up from the message id, so a reply can be matched to its command: id 7 gives
  // 7, 8, 9 and so on, wrapping at 256.
  for (u32 i = 0; i < n; i++) *ob->ob_wptr++ = (u8)(req->cr_msgid + i);
  return ENVOY_CMD_COMPLETE;
}
static int envm_held(struct envoy_cmdreq *req) { return envm_hold ? -ENOBUFS : envm_reply(req); }
// Builds its reply, then the socket's receive side is shut before the reply is queued.
static int envm_shut(struct envoy_cmdreq *req) {
  int rc = envm_reply(req);
  // Done even if building the reply failed; rc still carries that error.
  ms(req->cr_sk)->shutdown |= ENVOY_RCV_SHUTDOWN;
  return rc;
}

// The row with null handlers marks the end, as the table is passed on without a length.
static const struct envoy_cmd envm_cmds[] = {{ENVM_CMD_REPLY, envm_reply, nullptr},
                                             {ENVM_CMD_HOLD, envm_held, nullptr},
                                             {ENVM_CMD_SHUT, envm_shut, nullptr},
                                             {0, nullptr, nullptr}};

static struct envoy_protocol envm_msgproto, envm_cmdproto;

// Both structures are rebuilt from scratch, so this must not run while they are still registered:
// resetting ep_link would break the list they are on. The message protocol gets no ep_enqueue, so
// its sockets are filled through envm_queue instead of envm_send.
void envm_register_protocols() {
  envm_msgproto = envoy_protocol{};
  INIT_LIST_HEAD(&envm_msgproto.ep_link);
  envm_msgproto.ep_protocol = ENVM_MSGPROTO;
  envm_msgproto.ep_dequeue = envm_msg_dequeue;
  envm_msgproto.ep_purge = envm_msg_purge;
  envoy_protocol_register(&envm_msgproto);
  envm_cmdproto = envoy_protocol{};
  INIT_LIST_HEAD(&envm_cmdproto.ep_link);
  envm_cmdproto.ep_protocol = ENVM_CMDPROTO;
  envm_cmdproto.ep_dequeue = envoy_cmd_dequeue;
  envm_cmdproto.ep_enqueue = envoy_cmd_enqueue;
  envm_cmdproto.ep_purge = envoy_cmd_purge;
  envm_cmdproto.ep_cmdtbl = envm_cmds;
  envm_cmdproto.ep_limit = ENVM_LIMIT;
  envoy_protocol_register(&envm_cmdproto);
}

void envm_unregister_protocols() {
  envoy_protocol_unregister(&envm_msgproto);
  envoy_protocol_unregister(&envm_cmdproto);
}

int envm_sk_new(int proto) {
  for (int s = 0; s < ENVM_NSOCK; s++) {
    // The search does not claim the slot; it stays free until envm_sk_new_at stores a cb, so
    // creations must not run at the same time.
    if (envm_socks[s].cb) continue;
    return envm_sk_new_at(s, proto);
  }
  return -ENFILE;
}

// Sets up slot s and returns s, or a negative errno. The slot must be free, because its old
// contents are overwritten without a check. Each failure path undoes the earlier steps and leaves
// cb null, so the slot can be used again.
int envm_sk_new_at(int s, int proto) {
  struct envoy_protocol *p = envoy_proto_get(proto);
  if (!p) return -EPROTONOSUPPORT;
  envm_socks[s] = envm_sock{};
  envm_socks[s].rcvbuf = 65536;
  // The socket layer's reference, which envm_sk_release drops.
  envm_socks[s].refs = 1;
  if (p->ep_create) {
    int err = p->ep_create(sk_of(s));
    if (err) {
      // ep_destroy is not called here, since ep_create did not succeed.
      envoy_proto_put(p);
      return err;
    }
  }
  envm_socks[s].cb = envoy_cb_alloc(sk_of(s), p, GFP_KERNEL);
  if (!envm_socks[s].cb) {
    if (p->ep_destroy) p->ep_destroy(sk_of(s));
    envoy_proto_put(p);
    return -ENOMEM;
  }
  return s;
}

void envm_sk_release(int s) {
  // Runs while the reference dropped on the next line still keeps the block alive. If others hold
  // references, such as a paired socket, the block outlives this function.
  envoy_release_core(sk_of(s));
  envoy_sk_put(sk_of(s));  // the socket layer's reference
}

// Overwrites the shutdown bits instead of adding to them, so it can also reopen a direction, and
// it calls no wakeup.
void envm_sk_set(int s, int rcvbuf, int shutdown) {
  envm_socks[s].rcvbuf = rcvbuf;
  envm_socks[s].shutdown = shutdown;
}

// Each side holds a reference on the other, taken before the pointer is stored. Two new sockets
// read 2 in ENVM_REFS after this.
void envm_pair(int a, int b) {
  envoy_sk_hold(sk_of(b));
  envoy_cb(sk_of(a))->en_peer = sk_of(b);
  envoy_sk_hold(sk_of(a));
  envoy_cb(sk_of(b))->en_peer = sk_of(a);
}

long envm_field(int s, EnvmField f) {
  // Null once the last reference is gone; from then on only the ready, wake and reference counts
  // may be asked for.
  struct envoy_cb *cb = envm_socks[s].cb;
  switch (f) {
    case ENVM_COUNT:
      return cb->en_count;
    case ENVM_BYTES:
      return cb->en_bytes;
    case ENVM_TRUESIZE:
      return cb->en_truesize;
    case ENVM_CHARGED:
      return cb->en_charged;
    case ENVM_PENDING:
      return cb->en_npending;
    case ENVM_READY:
      return envm_socks[s].ready;
    case ENVM_WAKES:
      return envm_socks[s].wakes;
    case ENVM_REFS:
      return envm_socks[s].refs;
  }
  return -1;
}

// Queues a message that is only a size: bytes is passed as both its length and its true size, and
// no payload is allocated, so large sizes cost no memory.
long envm_queue(int s, uint32_t bytes, bool reserved) {
  auto *m = static_cast<struct envm_msg *>(kzalloc(sizeof(struct envm_msg), GFP_KERNEL));
  if (!m) return -ENOMEM;
  m->bytes = bytes;
  // Counted before queueing, because another thread may dequeue and free the message as soon as it
  // is on the queue. For the same reason m is not touched after success.
  __atomic_fetch_add(&envm_live_count, 1, __ATOMIC_SEQ_CST);
  int err =
      reserved ? envoy_queue_reserved(sk_of(s), &m->link, bytes, bytes) : envoy_queue(sk_of(s), &m->link, bytes, bytes);
  // A refused message still belongs to this function, so it is freed and uncounted here.
  if (err) {
    kfree(m);
    __atomic_fetch_sub(&envm_live_count, 1, __ATOMIC_SEQ_CST);
  }
  return err;
}

long envm_reserve(int s, int n) { return envoy_reserve(sk_of(s), n); }
void envm_cancel(int s, int n) { envoy_cancel(sk_of(s), n); }
long envm_maysend(int s) { return envoy_maysend(sk_of(s)); }
long envm_hasdata(int s, int eof) { return envoy_hasdata(sk_of(s), eof); }

long envm_recv(int s, uint64_t ubuf, size_t len) {
  // The user buffer is described as a single segment covering all of len.
  struct envoy_seg seg = {(void __user *)ubuf, len};
  struct envoy_uio uio = {&seg, 1};
  return envoy_recv(sk_of(s), &uio, len, 0);
}

long envm_send(int s, uint64_t ubuf, size_t len) {
  struct envoy_seg seg = {(void __user *)ubuf, len};
  struct envoy_uio uio = {&seg, 1};
  struct envoy_cb *cb = envoy_cb(sk_of(s));
  // Sockets of the plain message protocol end here, as it registers no ep_enqueue.
  if (!cb->en_proto->ep_enqueue) return -ENOSYS;
  return cb->en_proto->ep_enqueue(sk_of(s), &uio, len);
}

// Empties the batch whatever its size, copies nothing out and returns the number of messages. It
// frees each entry as an envm_msg, so it fits only sockets filled through envm_queue.
static int envm_take_all(struct envoy_batch *b, void *) {
  struct envm_msg *m, *n;
  int k = 0;
  list_for_each_entry_safe(m, n, &b->eb_list, link) {
    list_del(&m->link);
    b->eb_count++;
    b->eb_bytes += m->bytes;
    b->eb_truesize += m->bytes;
    kfree(m);
    __atomic_fetch_sub(&envm_live_count, 1, __ATOMIC_SEQ_CST);
    k++;
  }
  return k;
}
long envm_dequeue_all(int s) { return envoy_dequeue(sk_of(s), envm_take_all, nullptr); }

// Messages allocated and not yet freed; a value above zero once the queues are empty points to a
// leak.
long envm_live() { return __atomic_load_n(&envm_live_count, __ATOMIC_SEQ_CST); }
void envm_set_hold(bool hold) { envm_hold = hold; }

long envm_setsockopt(int s, int level, int optname, uint64_t optval, unsigned optlen) {
  return envoy_proto_setsockopt(sk_of(s), level, optname, (char __user *)optval, optlen);
}
// Here optlen is the user address of an int, unlike in envm_setsockopt, where it is the length
// itself.
long envm_getsockopt(int s, int level, int optname, uint64_t optval, uint64_t optlen) {
  return envoy_proto_getsockopt(sk_of(s), level, optname, (char __user *)optval, (int __user *)optlen);
}
long envm_ioctl(int s, unsigned cmd, uint64_t arg) { return envoy_proto_ioctl(sk_of(s), cmd, (unsigned long)arg); }

// Frames: the bytes from the network header on, with a reference count.
struct envm_frame {
  int refs;
  u32 len;
  u8 data[];
};
static int envm_frames;
// As with the socks, the sk_buff pointer is really an envm_frame and may only be used through the
// punt_skb_* functions.
static struct envm_frame *fr(struct sk_buff *skb) { return reinterpret_cast<struct envm_frame *>(skb); }
u32 punt_skb_len(struct sk_buff *skb) { return fr(skb)->len; }
const u8 *punt_skb_data(struct sk_buff *skb) { return fr(skb)->data; }
struct sk_buff *punt_skb_get(struct sk_buff *skb) {
  __atomic_fetch_add(&fr(skb)->refs, 1, __ATOMIC_SEQ_CST);
  return skb;
}
void punt_skb_free(struct sk_buff *skb) {
  // The last holder frees the frame; earlier calls only lower the count.
  if (__atomic_sub_fetch(&fr(skb)->refs, 1, __ATOMIC_SEQ_CST) != 0) return;
  kfree(fr(skb));
  __atomic_fetch_sub(&envm_frames, 1, __ATOMIC_SEQ_CST);
}

// Copies body into a new frame and feeds it to the receive path. The frame's one reference goes to
// punt_rcv_frame, as nothing here drops it. The result 0 says only that the frame was delivered,
// not what became of it.
long envm_frame_rcv(const uint8_t *body, uint32_t len, uint16_t ethertype, int ifindex) {
  auto *f = static_cast<struct envm_frame *>(kmalloc(sizeof(struct envm_frame) + len, GFP_ATOMIC));
  if (!f) return -ENOMEM;
  f->refs = 1;
  f->len = len;
  memcpy(f->data, body, len);
  // Counted before delivery, since the frame may already be freed when punt_rcv_frame returns.
  __atomic_fetch_add(&envm_frames, 1, __ATOMIC_SEQ_CST);
  local_bh_disable();  // as the receive softirq runs it
  punt_rcv_frame(reinterpret_cast<struct sk_buff *>(f), ethertype, ifindex);
  local_bh_enable();
  return 0;
}
long envm_live_frames() { return __atomic_load_n(&envm_frames, __ATOMIC_SEQ_CST); }

long envm_shutdown(int s, int how) { return envoy_shutdown_sock(sk_of(s), how); }
void envm_set_reset(int s, bool on) { envm_socks[s].reset = on; }
// Reads only the model's own fields, so it still works after the control block is freed, until the
// slot is reused.
long envm_sock_field(int s, EnvmSockField f) {
  struct envm_sock *m = &envm_socks[s];
  switch (f) {
    case ENVM_SHUT:
      return m->shutdown;
    case ENVM_ERR:
      return m->err;
    case ENVM_STATE_CHANGES:
      return m->state_changes;
    case ENVM_ASYNC_IN:
      return m->async_in;
    case ENVM_ASYNC_HUP:
      return m->async_hup;
  }
  return -1;
}
long envm_filter(int s, int filter, uint32_t sfflags, int64_t sdata, int64_t out[3]) {
  struct envoy_filt_state st;
  // -1 selects the read filter, -2 the write filter and any other value the shutdown filter. sdata
  // matters only to the read filter, and the write filter ignores sfflags too.
  int r = filter == -1   ? envoy_filt_read(sk_of(s), sfflags, sdata, &st)
          : filter == -2 ? envoy_filt_write(sk_of(s), &st)
                         : envoy_filt_shutdown(sk_of(s), sfflags, &st);
  out[0] = st.data;
  out[1] = st.flags;
  out[2] = st.fflags;
  return r;
}
void envm_qstats(int s, uint32_t out[7]) {
  // Zeroed first, so a record that envoy_qstats_fill leaves alone reads as not valid. Of the
  // second record only the valid flag is reported.
  struct envoy_qstats_rec a = {}, b = {};
  envoy_qstats_fill(sk_of(s), &a, &b);
  out[0] = a.valid;
  out[1] = a.count;
  out[2] = a.bytes;
  out[3] = a.truesize;
  out[4] = a.charged;
  out[5] = a.rcvbuf;
  out[6] = b.valid;
}
// The address belongs to the slot, so a later socket in the same slot has the same value.
uintptr_t envm_sk_ptr(int s) { return reinterpret_cast<uintptr_t>(sk_of(s)); }
