// Envoy message queues and the command channel.
//
// Locking: a commit holds the peer's en_peerlock (read) from its shutdown check through the
// append, and release sets the shutdown bits under the write side before it purges, so a
// message is either refused or purged. No path holds two socks' en_peerlocks: the peer
// pointer is copied with a reference under the own lock, which is then dropped.
#include "envoy_sock.h"

#include "linux/errno.h"
#include "linux/kernel.h"
#include "linux/printk.h"
#include "linux/slab.h"
#include "linux/uaccess.h"
#include "kqueue_uapi.h"

// ---- User buffers --------------------------------------------------------------------

template <typename F>
static int envoy_uio_walk(const struct envoy_uio *uio, size_t off, size_t n, F &&fn) {
  // Calls fn for each stretch of user memory that makes up n bytes from offset off. With segments
  // of 100 and 200 bytes, off 80 and n 50, it passes 20 bytes at base + 80 of the first segment,
  // then 30 bytes at the start of the second with done at 20.
  size_t done = 0;
  for (size_t i = 0; i < uio->nseg && done < n; i++) {
    const struct envoy_seg *s = &uio->seg[i];
    // Also skips empty segments, since an offset of 0 is not below a length of 0.
    if (off >= s->len) {
      off -= s->len;
      continue;
    }
    size_t k = min_t(size_t, s->len - off, n - done);
    if (fn((char __user *)s->base + off, done, k)) return -EFAULT;
    done += k;
    // The offset applies to the first segment used; later ones are taken from their start.
    off = 0;
  }
  // Segments that end before n bytes are reached count as a fault. With n equal to 0 the walk
  // succeeds without calling fn.
  return done == n ? 0 : -EFAULT;
}

int envoy_uio_copyout(const struct envoy_uio *uio, size_t off, const void *src, size_t n) {
  return envoy_uio_walk(uio, off, n, [&](char __user *u, size_t at, size_t k) {
    return copy_to_user(u, (const char *)src + at, k) != 0;
  });
}

int envoy_uio_copyin(const struct envoy_uio *uio, size_t off, void *dst, size_t n) {
  return envoy_uio_walk(
      uio, off, n, [&](char __user *u, size_t at, size_t k) { return copy_from_user((char *)dst + at, u, k) != 0; });
}

// ---- Control block ---------------------------------------------------------------------

struct envoy_cb *envoy_cb_alloc(struct sock *sk, struct envoy_protocol *proto, gfp_t gfp) {
  // Zeroed memory starts all queue counters at 0.
  auto *cb = static_cast<struct envoy_cb *>(kzalloc(sizeof(struct envoy_cb), gfp));
  if (!cb) return nullptr;
  INIT_LIST_HEAD(&cb->en_queue);
  INIT_LIST_HEAD(&cb->en_wqueue);
  spin_lock_init(&cb->en_qlock);
  rwlock_init(&cb->en_peerlock);
  cb->en_proto = proto;
  // No reference is taken on itself, which is why shutdown and release test peer != sk before they
  // hold or put.
  cb->en_peer = sk;  // its own peer until paired
  return cb;
}

void envoy_cb_free(struct envoy_cb *cb) { kfree(cb); }

// The peer with a reference, or null.
static struct sock *envoy_get_peer(struct sock *sk) {
  struct envoy_cb *cb = envoy_cb(sk);
  read_lock_bh(&cb->en_peerlock);
  struct sock *peer = cb->en_peer;
  // Taken under the lock: release clears en_peer under the write side and then drops its
  // reference, so an unlocked reader could be left with a freed sock. The caller has to put the
  // peer.
  if (peer) envoy_sk_hold(peer);
  read_unlock_bh(&cb->en_peerlock);
  return peer;
}

// ---- Committing ------------------------------------------------------------------------

int envoy_commit(struct sock *sk, struct envoy_batch *batch) {
  // Messages go on the queue of the peer, not on that of sk, and are charged against the peer's
  // receive buffer.
  struct sock *peer = envoy_get_peer(sk);
  if (!peer) return -EPIPE;
  struct envoy_cb *pcb = envoy_cb(peer);
  int err = 0;
  read_lock_bh(&pcb->en_peerlock);
  // Tested for reserved messages as well: a reservation promises room, not that the reader is
  // still there.
  if (envoy_sk_shutdown(peer) & ENVOY_RCV_SHUTDOWN) {
    err = -EPIPE;
  } else if (!(batch->eb_flags & EB_RESERVED) && pcb->en_charged >= envoy_sk_rcvbuf(peer)) {
    err = -ENOBUFS;  // checked before adding: one message may go above the limit
  } else {
    unsigned long flags;
    spin_lock_irqsave(&pcb->en_qlock, flags);
    // eb_msg and eb_list share storage in a union, so the flag decides which one may be read.
    if (batch->eb_flags & EB_SINGLE)
      list_add_tail(batch->eb_msg, &pcb->en_queue);
    else
      list_splice_tail_init(&batch->eb_list, &pcb->en_queue);
    pcb->en_count += batch->eb_count;
    pcb->en_bytes += (int)batch->eb_bytes;
    pcb->en_truesize += (int)batch->eb_truesize;
    // Swaps the reservation for the real size. A reply page reserved at 4096 bytes and filled with
    // 100 changes the charge by -3996, which leaves 100. Without a reservation the full size is
    // added.
    pcb->en_charged += (int)batch->eb_bytes - (int)batch->eb_reserved;
    spin_unlock_irqrestore(&pcb->en_qlock, flags);
  }
  read_unlock_bh(&pcb->en_peerlock);
  // Called after both locks are dropped, because the wake-up runs filters that take them. The
  // reader may already have freed the messages by now, so only the batch's own numbers are used.
  if (!err) envoy_sk_data_ready(peer, (int)batch->eb_bytes);
  envoy_sk_put(peer);
  // On an error nothing was linked in and the messages still belong to the caller.
  return err;
}

int envoy_queue(struct sock *sk, struct list_head *msg, u32 bytes, u32 truesize) {
  struct envoy_batch b;
  envoy_batch_init(&b);
  b.eb_flags = EB_SINGLE;
  b.eb_count = 1;
  b.eb_bytes = bytes;
  b.eb_truesize = truesize;
  b.eb_msg = msg;
  return envoy_commit(sk, &b);
}

int envoy_queue_reserved(struct sock *sk, struct list_head *msg, u32 bytes, u32 truesize) {
  struct envoy_batch b;
  envoy_batch_init(&b);
  b.eb_flags = EB_SINGLE | EB_RESERVED;
  b.eb_count = 1;
  b.eb_bytes = bytes;
  b.eb_truesize = truesize;
  // The reservation covers the message exactly, so the charge does not change. bytes has to be
  // what envoy_reserve was given. On failure the reservation stands until the caller cancels it.
  b.eb_reserved = bytes;
  b.eb_msg = msg;
  return envoy_commit(sk, &b);
}

int envoy_queue_list(struct sock *sk, struct envoy_batch *batch) {
  // The caller fills eb_reserved itself; any part of eb_bytes it does not cover is charged now.
  batch->eb_flags = EB_RESERVED;
  return envoy_commit(sk, batch);
}

// The tests of a commit without committing: 0 when there is room, or -errno. With add,
// the bytes are charged at the peer under the same locks.
static int envoy_room(struct sock *sk, int add) {
  struct sock *peer = envoy_get_peer(sk);
  if (!peer) return -EPIPE;
  struct envoy_cb *pcb = envoy_cb(peer);
  int err = 0;
  read_lock_bh(&pcb->en_peerlock);
  if (envoy_sk_shutdown(peer) & ENVOY_RCV_SHUTDOWN) {
    err = -EPIPE;
  } else {
    unsigned long flags;
    spin_lock_irqsave(&pcb->en_qlock, flags);
    // Compared before adding, as in a commit. With a limit of 10000 and 9000 charged, 4096 more
    // are accepted and make 13096; the next request gets -ENOBUFS.
    if (pcb->en_charged >= envoy_sk_rcvbuf(peer))
      err = -ENOBUFS;
    else
      pcb->en_charged += add;
    spin_unlock_irqrestore(&pcb->en_qlock, flags);
  }
  read_unlock_bh(&pcb->en_peerlock);
  envoy_sk_put(peer);
  return err;
}

// Success has to be followed by a commit that names these bytes in eb_reserved, or by
// envoy_cancel.
int envoy_reserve(struct sock *sk, int bytes) { return envoy_room(sk, bytes); }

void envoy_cancel(struct sock *sk, int bytes) {
  struct sock *peer = envoy_get_peer(sk);
  // Without a peer there is nothing to correct: sk itself has been released.
  if (!peer) return;
  struct envoy_cb *pcb = envoy_cb(peer);
  unsigned long flags;
  spin_lock_irqsave(&pcb->en_qlock, flags);
  pcb->en_charged -= bytes;
  spin_unlock_irqrestore(&pcb->en_qlock, flags);
  envoy_sk_put(peer);
}

int envoy_maysend(struct sock *sk) {
  int err = envoy_room(sk, 0);
  // A full queue is a plain no here. The result is 1 for room, 0 for none and a negative error
  // once the peer is gone or shut.
  if (err == -ENOBUFS) return 0;
  return err ? err : 1;
}

int envoy_hasdata(struct sock *sk, int count_eof) {
  struct envoy_cb *cb = envoy_cb(sk);
  unsigned long flags;
  spin_lock_irqsave(&cb->en_qlock, flags);
  int n = cb->en_bytes;
  spin_unlock_irqrestore(&cb->en_qlock, flags);
  // Counts end of file as one byte, so an empty queue that is shut gives 1 and the caller does not
  // go on waiting.
  if (count_eof && (envoy_sk_shutdown(sk) & ENVOY_RCV_SHUTDOWN)) n++;
  return n;
}

// ---- Taking messages off ------------------------------------------------------------------

// Moves the whole queue into batch; -EAGAIN when empty, 0 at end of file, 1 with messages.
static int envoy_take(struct sock *sk, struct envoy_batch *batch) {
  struct envoy_cb *cb = envoy_cb(sk);
  unsigned long flags;
  envoy_batch_init(batch);
  spin_lock_irqsave(&cb->en_qlock, flags);
  // The counters keep including these messages until envoy_giveback, so senders stay limited while
  // the consumer works.
  list_splice_init(&cb->en_queue, &batch->eb_list);
  // Read under en_qlock: a commit waiting for this lock holds en_peerlock, which keeps the bit
  // from being set meanwhile. An empty queue with the bit set therefore means that nothing more
  // will come.
  bool shut = envoy_sk_shutdown(sk) & ENVOY_RCV_SHUTDOWN;
  spin_unlock_irqrestore(&cb->en_qlock, flags);
  if (list_empty(&batch->eb_list)) return shut ? 0 : -EAGAIN;
  return 1;
}

// Gives back what the consumer left, in order at the front, and uncounts what it took.
static void envoy_giveback(struct sock *sk, struct envoy_batch *batch) {
  struct envoy_cb *cb = envoy_cb(sk);
  unsigned long flags;
  spin_lock_irqsave(&cb->en_qlock, flags);
  // Goes in at the head, in front of messages that were committed while the consumer ran.
  list_splice_init(&batch->eb_list, &cb->en_queue);
  // The batch's sums started at 0 in envoy_take and were raised by the consumer, so they cover
  // only what it used up.
  cb->en_count -= batch->eb_count;
  cb->en_bytes -= (int)batch->eb_bytes;
  cb->en_truesize -= (int)batch->eb_truesize;
  cb->en_charged -= (int)batch->eb_bytes;
  spin_unlock_irqrestore(&cb->en_qlock, flags);
  // The freed room may let the peer send again.
  envoy_write_space(sk);
}

int envoy_dequeue(struct sock *sk, int (*fn)(struct envoy_batch *batch, void *arg), void *arg) {
  struct envoy_batch batch;
  int rc = envoy_take(sk, &batch);
  if (rc <= 0) return rc;
  rc = fn(&batch, arg);
  // Also done when fn fails, otherwise the messages left in the local batch would be lost.
  envoy_giveback(sk, &batch);
  return rc;
}

int envoy_recv(struct sock *sk, struct envoy_uio *uio, size_t len, int flags) {
  struct envoy_cb *cb = envoy_cb(sk);
  struct envoy_batch batch;
  int rc = envoy_take(sk, &batch);
  if (rc > 0) {
    rc = cb->en_proto->ep_dequeue(&batch, uio, len, flags);
    envoy_giveback(sk, &batch);
  }
  // A request held up earlier goes on once the queue is empty, also when this read found
  // it empty already: a request whose reply page could not be had would otherwise wait
  // for a reply that never comes.
  if (cb->en_proto->ep_cmdtbl && READ_ONCE(cb->en_bytes) == 0) envoy_dispatch(sk);
  return rc;
}

void envoy_write_space(struct sock *sk) {
  struct envoy_cb *cb = envoy_cb(sk);
  // Here sk is the reader. Its writers sleep on the peer and are woken only when a commit would
  // find room again.
  if (READ_ONCE(cb->en_charged) >= envoy_sk_rcvbuf(sk)) return;
  struct sock *peer = envoy_get_peer(sk);
  if (!peer) return;
  envoy_sk_wake_writers(peer);
  envoy_sk_put(peer);
}

// ---- Command channel ---------------------------------------------------------------------

static void envoy_req_free(struct envoy_cmdreq *req) {
  if (req->cr_reply) {
    // A reply page still reserved at the peer: give the room back with the page.
    envoy_cancel(req->cr_sk, ENVOY_OUTBUF_SIZE);
    envoy_outbuf_free(req->cr_reply);
  }
  kfree(req);
}

int envoy_cmd_enqueue(struct sock *sk, struct envoy_uio *uio, size_t len) {
  struct envoy_cb *cb = envoy_cb(sk);
  struct envoy_protocol *proto = cb->en_proto;
  // The first 4 bytes hold the command number, so 4 is the shortest message.
  if (len <= 3 || len > (size_t)proto->ep_limit) return -EMSGSIZE;
  if (cb->en_npending >= ENVOY_MAX_PENDING) return -ENOBUFS;
  auto *req = static_cast<struct envoy_cmdreq *>(kzalloc(sizeof(struct envoy_cmdreq) + len, GFP_KERNEL));
  if (!req) return -ENOMEM;
  if (envoy_uio_copyin(uio, 0, req->cr_msg, len)) {
    kfree(req);
    return -EFAULT;
  }
  int cmd;
  // cr_msg is a plain byte array, so the number is copied out instead of being read through a cast
  // pointer.
  memcpy(&cmd, req->cr_msg, sizeof(cmd));
  const struct envoy_cmd *e = envoy_cmd_lookup(proto->ep_cmdtbl, cmd);
  if (!e) {
    kfree(req);
    return -ENOPROTOOPT;
  }
  req->cr_sk = sk;
  req->cr_len = len;
  req->cr_cmd = e->ec_cmd;
  req->cr_handler = e->ec_handler;
  req->cr_destructor = e->ec_destructor;
  req->cr_msgid = envoy_next_msgid();
  // Looked up before the append. A request behind others is not started here; it gets its turn
  // from envoy_recv, once the replies before it have been read.
  bool first = list_empty(&cb->en_wqueue);
  list_add_tail(&req->cr_link, &cb->en_wqueue);
  cb->en_npending++;
  return first ? envoy_dispatch(sk) : 0;
}

int envoy_dispatch(struct sock *sk) {
  struct envoy_cb *cb = envoy_cb(sk);
  if (list_empty(&cb->en_wqueue)) return 0;
  auto *req = list_first_entry(&cb->en_wqueue, struct envoy_cmdreq, cr_link);
  int rc;
  // A handler works in steps: 0 asks for another call at once, ENVOY_CMD_COMPLETE ends the
  // request, and a negative value leaves the loop with the request still at the head.
  while ((rc = req->cr_handler(req)) == 0) {
  }
  if (rc == ENVOY_CMD_COMPLETE) {
    rc = 0;
    // Null when the handler produced no reply or has already queued its last page.
    if (req->cr_reply) {
      struct envoy_outbuf *ob = req->cr_reply;
      int err = envoy_outbuf_queue(req);
      if (err) {
        pr_err("%s: EOR (%d bytes) failed, error %d\n", "envoy_dispatch", (int)(ob->ob_wptr - ob->ob_rptr), err);
        rc = err;
      }
    }
    // The request is finished even if its reply could not be queued. envoy_req_free then frees the
    // page and returns its reservation.
    list_del(&req->cr_link);
    cb->en_npending--;
    // Before the free, while the destructor can still use the request.
    if (req->cr_destructor) req->cr_destructor(req);
    envoy_req_free(req);
  }
  // -ENOBUFS means that the request waits for room at the head of the queue, which is no error for
  // the sender. envoy_recv calls here again after the queue has been drained. Only one request is
  // completed per call.
  return rc == -ENOBUFS ? 0 : rc;
}

int envoy_outbuf_alloc(struct envoy_cmdreq *req) {
  // Room comes before memory, so a full reader stops the handler with -ENOBUFS before a page is
  // allocated. A whole page is reserved, as the final length is not known yet.
  int err = envoy_reserve(req->cr_sk, ENVOY_OUTBUF_SIZE);
  if (err) return err;
  auto *ob = static_cast<struct envoy_outbuf *>(kmalloc(ENVOY_OUTBUF_SIZE, GFP_KERNEL));
  if (!ob) {
    envoy_cancel(req->cr_sk, ENVOY_OUTBUF_SIZE);
    return -ENOMEM;
  }
  INIT_LIST_HEAD(&ob->ob_link);
  ob->ob_msgid = req->cr_msgid;
  // Data begins right behind the header, so a page holds ENVOY_OUTBUF_SIZE less the header.
  ob->ob_start = (u8 *)(ob + 1);
  ob->ob_rptr = ob->ob_wptr = ob->ob_start;
  ob->ob_end = (u8 *)ob + ENVOY_OUTBUF_SIZE;
  // Overwrites the pointer, so a previous page has to be queued before another one is allocated.
  req->cr_reply = ob;
  return 0;
}

void envoy_outbuf_free(struct envoy_outbuf *ob) { kfree(ob); }

int envoy_outbuf_queue(struct envoy_cmdreq *req) {
  struct envoy_outbuf *ob = req->cr_reply;
  if (!ob) return 0;
  struct envoy_batch b;
  envoy_batch_init(&b);
  b.eb_flags = EB_SINGLE | EB_RESERVED;
  b.eb_count = 1;
  // Only the filled part counts as readable bytes, while the whole page was reserved. The commit
  // returns the difference to the peer's room.
  b.eb_bytes = (u32)(ob->ob_wptr - ob->ob_rptr);
  b.eb_truesize = ENVOY_OUTBUF_SIZE;
  b.eb_reserved = ENVOY_OUTBUF_SIZE;
  b.eb_msg = &ob->ob_link;
  int err = envoy_commit(req->cr_sk, &b);
  // The page now belongs to the queue. Clearing the pointer keeps envoy_req_free from freeing it
  // and cancelling its reservation a second time.
  if (!err) req->cr_reply = nullptr;
  return err;  // on failure the request still holds the page; freeing it gives the room back
}

int envoy_cmd_dequeue(struct envoy_batch *batch, struct envoy_uio *uio, size_t len, int) {
  struct envoy_outbuf *ob, *next;
  bool first = true;
  u32 id = 0;
  list_for_each_entry_safe(ob, next, &batch->eb_list, ob_link) {
    // eb_bytes serves both as the position in the user's buffer and as the sum that envoy_giveback
    // subtracts.
    if (batch->eb_bytes >= len) break;
    if (first)
      id = ob->ob_msgid;
    else if (ob->ob_msgid != id)
      break;  // one reply per read
    first = false;
    // Pages of one reply are joined. With pages of 4000 and 500 bytes and a len of 4200, the read
    // takes the first page whole and 200 bytes of the second, and the next read begins with the
    // remaining 300.
    size_t n = min_t(size_t, (size_t)(ob->ob_wptr - ob->ob_rptr), len - batch->eb_bytes);
    if (envoy_uio_copyout(uio, batch->eb_bytes, ob->ob_rptr, n)) return -EFAULT;
    ob->ob_rptr += n;
    batch->eb_bytes += (u32)n;
    // A page read in part stays on the batch's list with ob_rptr moved on. It is counted as taken
    // only when it is used up, though its bytes are uncounted read by read.
    if (ob->ob_rptr == ob->ob_wptr) {
      list_del(&ob->ob_link);
      envoy_outbuf_free(ob);
      batch->eb_count++;
      batch->eb_truesize += ENVOY_OUTBUF_SIZE;
    }
  }
  return (int)batch->eb_bytes;
}

// Leaves the counters alone: envoy_release_core has set them to 0 and hands over a private list.
void envoy_cmd_purge(struct list_head *queue) {
  struct envoy_outbuf *ob, *next;
  list_for_each_entry_safe(ob, next, queue, ob_link) {
    list_del(&ob->ob_link);
    envoy_outbuf_free(ob);
  }
}

void envoy_free_requests(struct sock *sk) {
  struct envoy_cb *cb = envoy_cb(sk);
  struct envoy_cmdreq *req, *next;
  list_for_each_entry_safe(req, next, &cb->en_wqueue, cr_link) {
    list_del(&req->cr_link);
    cb->en_npending--;
    if (req->cr_destructor) req->cr_destructor(req);
    envoy_req_free(req);
  }
}

// ---- Options and ioctl of pipe sockets ---------------------------------------------------

int envoy_proto_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen) {
  struct envoy_protocol *proto = envoy_cb(sk)->en_proto;
  if (level != SOL_ENVOY) return -ENOPROTOOPT;
  if (!proto->ep_setsockopt) {
    pr_err("setsockopt operator not found for optname: %d\n", optname);
    return -ENOPROTOOPT;
  }
  return proto->ep_setsockopt(sk, optname, optval, optlen);
}

int envoy_proto_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen) {
  struct envoy_protocol *proto = envoy_cb(sk)->en_proto;
  if (level != SOL_ENVOY || !proto->ep_getsockopt) return -ENOPROTOOPT;
  return proto->ep_getsockopt(sk, optname, optval, optlen);
}

int envoy_proto_ioctl(struct sock *sk, unsigned int cmd, unsigned long arg) {
  struct envoy_protocol *proto = envoy_cb(sk)->en_proto;
  // A protocol without an ioctl function answers every command with 0.
  return proto->ep_ioctl ? proto->ep_ioctl(cmd, arg) : 0;
}

// ---- Shutdown and release ------------------------------------------------------------------

int envoy_shutdown_sock(struct sock *sk, int how) {
  if (how < 0 || how > 2) return 0;
  int mode = how + 1;  // 0 receive, 1 send, 2 both
  struct envoy_cb *cb = envoy_cb(sk);
  write_lock_bh(&cb->en_peerlock);
  envoy_sk_set_shutdown(sk, mode);
  struct sock *peer = cb->en_peer;
  if (peer && peer != sk) envoy_sk_hold(peer);
  write_unlock_bh(&cb->en_peerlock);
  envoy_sk_state_change(sk);
  // A sock that is its own peer has no other side to tell.
  if (!peer || peer == sk) return 0;
  // The directions swap: what one side stops sending, the other stops receiving. envoy_commit
  // looks only at the receiver's bits, so this mirrored bit is what makes later sends from sk fail
  // with -EPIPE.
  int mirrored =
      ((mode & ENVOY_RCV_SHUTDOWN) ? ENVOY_SEND_SHUTDOWN : 0) | ((mode & ENVOY_SEND_SHUTDOWN) ? ENVOY_RCV_SHUTDOWN : 0);
  struct envoy_cb *pcb = envoy_cb(peer);
  write_lock_bh(&pcb->en_peerlock);
  envoy_sk_set_shutdown(peer, mirrored);
  // Read back under the lock, so the wake-up below follows the peer's full state and not just the
  // bits mirrored here.
  int now = envoy_sk_shutdown(peer);
  write_unlock_bh(&pcb->en_peerlock);
  envoy_sk_state_change(peer);
  if (now == (ENVOY_RCV_SHUTDOWN | ENVOY_SEND_SHUTDOWN))
    envoy_sk_wake_async(peer, ENVOY_ASYNC_HUP);
  else if (now & ENVOY_RCV_SHUTDOWN)
    envoy_sk_wake_async(peer, ENVOY_ASYNC_IN);
  envoy_sk_put(peer);
  return 0;
}

void envoy_release_core(struct sock *sk) {
  struct envoy_cb *cb = envoy_cb(sk);
  write_lock_bh(&cb->en_peerlock);
  envoy_sk_set_shutdown(sk, ENVOY_RCV_SHUTDOWN | ENVOY_SEND_SHUTDOWN);
  struct sock *peer = cb->en_peer;  // its reference is ours now
  // From now on envoy_get_peer finds nothing, and sends, reservations and cancels on this sock
  // stop early.
  cb->en_peer = nullptr;
  write_unlock_bh(&cb->en_peerlock);
  // The callback lock after en_peerlock, not inside it: the filters take en_peerlock under
  // the wait queue's lock, and wake-ups take that lock under the callback lock.
  envoy_sk_kill(sk);
  if (peer && peer != sk) {
    struct envoy_cb *pcb = envoy_cb(peer);
    write_lock_bh(&pcb->en_peerlock);
    // The peer keeps its pointer and reference to sk until its own release, so its later commits
    // still find sk and are refused by the shutdown bits.
    envoy_sk_set_shutdown(peer, ENVOY_RCV_SHUTDOWN | ENVOY_SEND_SHUTDOWN);
    if (envoy_sk_reset_on_close(sk)) envoy_sk_set_err(peer, ECONNRESET);
    write_unlock_bh(&pcb->en_peerlock);
    envoy_sk_state_change(peer);
    envoy_sk_wake_async(peer, ENVOY_ASYNC_HUP);
    envoy_sk_put(peer);
  }
  // No commit appends once the receive side is shut under en_peerlock: take what is
  // queued and purge it.
  LIST_HEAD(dead);
  unsigned long flags;
  spin_lock_irqsave(&cb->en_qlock, flags);
  list_splice_init(&cb->en_queue, &dead);
  // Cleared together with the queue under the same lock, so statistics and filters never see bytes
  // without messages.
  cb->en_count = cb->en_bytes = cb->en_truesize = cb->en_charged = 0;
  spin_unlock_irqrestore(&cb->en_qlock, flags);
  // Works on the private list, so the protocol's purge function runs without the spinlock and with
  // interrupts as they were.
  cb->en_proto->ep_purge(&dead);
  // Reservations of unfinished requests need no return here: en_peer is null, so envoy_cancel does
  // nothing, and a sock that was its own peer had its charge cleared above.
  envoy_free_requests(sk);
  if (cb->en_proto->ep_destroy) cb->en_proto->ep_destroy(sk);
}

// ---- Event filters and statistics ---------------------------------------------------------

int envoy_filt_read(struct sock *sk, u32 sfflags, s64 sdata, struct envoy_filt_state *st) {
  struct envoy_cb *cb = envoy_cb(sk);
  unsigned long flags;
  spin_lock_irqsave(&cb->en_qlock, flags);
  // Reported at end of file as well, so the reader learns how much is still left to read.
  st->data = (sfflags & NOTE_MSGCOUNT) ? cb->en_count : cb->en_bytes;
  spin_unlock_irqrestore(&cb->en_qlock, flags);
  st->flags = 0;
  st->fflags = 0;
  int shut = envoy_sk_shutdown(sk);
  // End of file makes the filter active whatever the low-water mark says, since no more data can
  // come to reach it.
  if (shut & ENVOY_RCV_SHUTDOWN) {
    st->flags = EV_EOF | ((shut & ENVOY_SEND_SHUTDOWN) ? EV_WRSHUT : 0);
    st->fflags = (u32)envoy_sk_err(sk);
    return 1;
  }
  // With 300 bytes queued and a mark of 512 the filter stays quiet. A mark of 0 is met even by an
  // empty queue.
  if (sfflags & NOTE_LOWAT) return st->data >= sdata;
  return st->data != 0;
}

// Filters run under their wait queue's lock with interrupts off: no softirq can come in,
// and giving bottom halves back there would run them under that lock, so the peer locks
// are read plainly here.
int envoy_filt_write(struct sock *sk, struct envoy_filt_state *st) {
  st->flags = 0;
  st->fflags = 0;
  st->data = 0;
  struct envoy_cb *cb = envoy_cb(sk);
  read_lock(&cb->en_peerlock);
  struct sock *peer = cb->en_peer;
  if (peer) envoy_sk_hold(peer);
  // Released before the peer's lock is taken; the reference keeps the peer alive in between.
  read_unlock(&cb->en_peerlock);
  if (!peer) {
    st->flags = EV_EOF;
    return 1;
  }
  struct envoy_cb *pcb = envoy_cb(peer);
  read_lock(&pcb->en_peerlock);
  // Signed, because one message may push the charge above the limit: 65536 less 70000 gives -4464,
  // which is reported as 0.
  s64 room = (s64)envoy_sk_rcvbuf(peer) - READ_ONCE(pcb->en_charged);
  if (envoy_sk_shutdown(peer) & ENVOY_RCV_SHUTDOWN) {
    st->flags = EV_EOF;
    st->fflags = (u32)envoy_sk_err(peer);
  }
  read_unlock(&pcb->en_peerlock);
  envoy_sk_put(peer);
  st->data = room > 0 ? room : 0;
  // End of file also counts as writable, so that a waiting writer wakes up and gets its error.
  return st->data > 0 || (st->flags & EV_EOF);
}

int envoy_filt_shutdown(struct sock *sk, u32 sfflags, struct envoy_filt_state *st) {
  st->data = 0;
  st->flags = 0;
  int shut = envoy_sk_shutdown(sk);
  // A shut direction counts only if the knote asked for it.
  if ((sfflags & NOTE_RDSHUT) && (shut & ENVOY_RCV_SHUTDOWN)) {
    st->data = READ_ONCE(envoy_cb(sk)->en_bytes);
    st->flags |= EV_EOF | EV_RDSHUT;
  }
  if ((sfflags & NOTE_WRSHUT) && (shut & ENVOY_SEND_SHUTDOWN)) st->flags |= EV_EOF | EV_WRSHUT;
  // Set even when the filter is not active; filt_envoyshutdown passes it on either way.
  st->fflags = (u32)envoy_sk_err(sk);
  return (st->flags & EV_EOF) != 0;
}

void envoy_qstats_fill(struct sock *sk, struct envoy_qstats_rec *first, struct envoy_qstats_rec *second) {
  struct envoy_cb *cb = envoy_cb(sk);
  unsigned long flags;
  first->valid = 0x7;
  // The four counters are read under one lock so that they belong to the same moment.
  spin_lock_irqsave(&cb->en_qlock, flags);
  first->count = (u16)cb->en_count;
  first->bytes = (u32)cb->en_bytes;
  first->truesize = (u32)cb->en_truesize;
  first->charged = (u32)cb->en_charged;
  spin_unlock_irqrestore(&cb->en_qlock, flags);
  first->rcvbuf = (u32)envoy_sk_rcvbuf(sk);
  if (second) second->valid = 0x20;
}
