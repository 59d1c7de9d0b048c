// struct sock: allocation through the protocol's cache, the socket lock, the default
// callbacks, memory charging and the generic socket-level options.
#include <climits>
#include <cstring>
#include "net/sock.h"
#include "net/net_namespace.h"
#include "net/tcp_states.h"
#include "linux/slab.h"
#include "linux/jiffies.h"
#include "linux/capability.h"
#include "linux/uaccess.h"
#include "linux/mutex.h"
#include "linux/printk.h"
#include "linux/khost.h"
#include "net/net_internal.h"

using namespace khost_net;

/* zent: sendsocket's hook table and its do-nothing defaults, valid from kernel start */
static void null_sendsocket_close(struct sock *) {}
static int null_sendsocket_dump(struct sock *, void *) { return -1; }
struct sendsocket_hook_ops null_sendsocket_funcs = {null_sendsocket_close, null_sendsocket_dump};
struct sendsocket_hook_ops *sendsocket_hook = &null_sendsocket_funcs;
/* zent end */

// ---- protocols ----
static DEFINE_MUTEX(proto_list_mutex);
static LIST_HEAD(proto_list);

int proto_register(struct proto *prot, int alloc_slab) {
  if (alloc_slab) {
    // Objects are obj_size bytes, not sizeof(struct sock), because a protocol's own socket struct
    // begins with the sock.
    prot->slab = kmem_cache_create(prot->name, prot->obj_size, 64, SLAB_HWCACHE_ALIGN | prot->slab_flags, nullptr);
    if (!prot->slab) {
      printk(KERN_CRIT "%s: Can't create sock SLAB cache!\n", prot->name);
      return -ENOBUFS;
    }
  }
  mutex_lock(&proto_list_mutex);
  // Reached only once the cache exists, so a failed registration leaves nothing on the list.
  list_add(&prot->node, &proto_list);
  mutex_unlock(&proto_list_mutex);
  return 0;
}

void proto_unregister(struct proto *prot) {
  mutex_lock(&proto_list_mutex);
  list_del(&prot->node);
  mutex_unlock(&proto_list_mutex);
  if (prot->slab) {
    kmem_cache_destroy(prot->slab);
    // Cleared so that sk_prot_alloc and sk_prot_free, which choose by this pointer, don't use a
    // destroyed cache.
    prot->slab = nullptr;
  }
}

// ---- allocation ----
static struct sock *sk_prot_alloc(struct proto *prot, gfp_t priority) {
  struct sock *sk;
  if (prot->slab)
    sk = (struct sock *)kmem_cache_alloc(prot->slab, priority);
  else
    sk = (struct sock *)kmalloc(prot->obj_size, priority);
  // Cache objects are reused, so the whole protocol object is cleared. Later code relies on it:
  // the backlog starts empty, sk_rmem_alloc starts at 0 and unset callbacks are null.
  if (sk) memset((void *)sk, 0, prot->obj_size);
  return sk;
}

// Must see the same slab setting as the allocation did, which is why __sk_free passes the creating
// protocol.
static void sk_prot_free(struct proto *prot, struct sock *sk) {
  if (prot->slab)
    kmem_cache_free(prot->slab, sk);
  else
    kfree(sk);
}

static void sock_lock_init(struct sock *sk) {
  spin_lock_init(&sk->sk_lock.slock);
  init_waitqueue_head(&sk->sk_lock.wq);
  sk->sk_lock.owned = 0;
}

struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot) {
  struct sock *sk = sk_prot_alloc(prot, priority);
  if (!sk) return nullptr;
  sk->sk_family = (unsigned short)family;
  // The creator is remembered: the sock goes back to its cache even after sk_prot changes.
  sk->sk_prot = sk->sk_prot_creator = prot;
  sock_lock_init(sk);
  // The sock pins its namespace until __sk_free drops the reference.
  sock_net_set(sk, get_net(net));
  // This 1 stands for the sock itself and is dropped by sk_free; charged write buffers add their
  // truesize on top.
  atomic_set(&sk->sk_wmem_alloc, 1);
  return sk;
}

static void __sk_free(struct sock *sk) {
  // The destructor runs while the namespace reference and the memory are still held.
  if (sk->sk_destruct) sk->sk_destruct(sk);
  put_net(sock_net(sk));
  sk_prot_free(sk->sk_prot_creator, sk);
}

void sk_free(struct sock *sk) {
  // Write buffers still in flight hold sk_wmem_alloc; the last of them frees the sock.
  if (atomic_dec_and_test(&sk->sk_wmem_alloc)) __sk_free(sk);
}

void sk_common_release(struct sock *sk) {
  // The protocol lets go first, then unhash ends lookups, then the sock is cut from its socket.
  // sock_put drops only this reference, so the sock can live on while others hold one.
  if (sk->sk_prot->destroy) sk->sk_prot->destroy(sk);
  if (sk->sk_prot->unhash) sk->sk_prot->unhash(sk);
  sock_orphan(sk);
  sock_put(sk);
}

// ---- default callbacks ----
void sock_def_wakeup(struct sock *sk) {
  // sk_wq is read and used within one hold of the callback lock, so a writer of that lock can't
  // detach the queue in between.
  read_lock(&sk->sk_callback_lock);
  struct socket_wq *wq = sk->sk_wq;
  if (wq_has_sleeper(wq)) wake_up_interruptible_all(&wq->wait);
  read_unlock(&sk->sk_callback_lock);
}

void sock_def_error_report(struct sock *sk) {
  read_lock(&sk->sk_callback_lock);
  struct socket_wq *wq = sk->sk_wq;
  if (wq_has_sleeper(wq)) wake_up_interruptible_poll(&wq->wait, POLLERR);
  sk_wake_async(sk, SOCK_WAKE_IO, POLL_ERR);
  read_unlock(&sk->sk_callback_lock);
}

void sock_def_readable(struct sock *sk, int) {
  read_lock(&sk->sk_callback_lock);
  struct socket_wq *wq = sk->sk_wq;
  // A sync wakeup hints that the waker is about to sleep, so the reader need not be moved to
  // another CPU at once.
  if (wq_has_sleeper(wq)) wake_up_interruptible_sync_poll(&wq->wait, POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND);
  sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
  read_unlock(&sk->sk_callback_lock);
}

void sock_def_write_space(struct sock *sk) {
  read_lock(&sk->sk_callback_lock);
  // Writers are woken only when at most half the buffer is in use: with sk_sndbuf 100000, a charge
  // of 50000 wakes and 50001 doesn't. This avoids a wakeup for each small buffer freed.
  if ((atomic_read(&sk->sk_wmem_alloc) << 1) <= sk->sk_sndbuf) {
    struct socket_wq *wq = sk->sk_wq;
    if (wq_has_sleeper(wq)) wake_up_interruptible_sync_poll(&wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
    if (sock_writeable(sk)) sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
  }
  read_unlock(&sk->sk_callback_lock);
}

// Default destructor; a protocol that installs its own takes over freeing sk_protinfo.
void sock_def_destruct(struct sock *sk) { kfree(sk->sk_protinfo); }

void sk_wake_async(struct sock *sk, int how, int band) {
  // Recorded on the socket whether or not anyone asked for SIGIO.
  if (sk->sk_socket) sock_wake_async(sk->sk_socket, how, band);
}

void sock_init_data(struct socket *sock, struct sock *sk) {
  skb_queue_head_init(&sk->sk_receive_queue);
  skb_queue_head_init(&sk->sk_write_queue);
  skb_queue_head_init(&sk->sk_error_queue);
  sk->sk_allocation = GFP_KERNEL;
  sk->sk_rcvbuf = SK_DEFAULT_BUF;
  sk->sk_sndbuf = SK_DEFAULT_BUF;
  sk->sk_state = TCP_CLOSE;
  // sock may be null for a sock with no user socket. It then has no wait queue, and code that
  // needs sk_socket must test for it.
  if (sock) {
    sk->sk_type = sock->type;
    sk->sk_wq = sock->wq;
    sock->sk = sk;
  } else {
    sk->sk_wq = nullptr;
  }
  sk->sk_socket = sock;
  rwlock_init(&sk->sk_callback_lock);
  // These are defaults; a protocol that wants its own callbacks sets them after this call.
  sk->sk_state_change = sock_def_wakeup;
  sk->sk_data_ready = sock_def_readable;
  sk->sk_write_space = sock_def_write_space;
  sk->sk_error_report = sock_def_error_report;
  sk->sk_destruct = sock_def_destruct;
  sk->sk_rcvlowat = 1;
  // Blocking calls wait without limit until a timeout is set.
  sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;
  sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT;
  // Makes the fields above visible before the reference count, for a lookup that finds the sock
  // without a lock and trusts a nonzero count.
  smp_wmb();
  atomic_set(&sk->sk_refcnt, 1);
}

// ---- the socket lock ----
void lock_sock(struct sock *sk) {
  // May sleep, so it is for process context only; softirq code takes slock itself and checks
  // owned.
  might_sleep();
  spin_lock_bh(&sk->sk_lock.slock);
  // owned is the real lock and slock only guards it, so the owner can sleep while holding the
  // socket. Another waiter may get in first, hence the loop.
  while (sk->sk_lock.owned) {
    DEFINE_WAIT(wait);
    // Queued before slock is dropped, so a release in between still finds this waiter. Exclusive
    // waiting wakes one task per release.
    prepare_to_wait_exclusive(&sk->sk_lock.wq, &wait, TASK_UNINTERRUPTIBLE);
    spin_unlock_bh(&sk->sk_lock.slock);
    // Skips the sleep if the owner has already left.
    if (sk->sk_lock.owned) schedule();
    finish_wait(&sk->sk_lock.wq, &wait);
    spin_lock_bh(&sk->sk_lock.slock);
  }
  sk->sk_lock.owned = 1;
  spin_unlock_bh(&sk->sk_lock.slock);
}

// Takes no lock: the caller must hold slock. Packets arriving while a task owns the socket wait
// here for release_sock.
void sk_add_backlog_khost(struct sock *sk, struct sk_buff *skb) {
  skb->next = nullptr;
  // A null tail means the list is empty, and head is then stale or null, so it is set rather than
  // linked.
  if (!sk->sk_backlog.tail)
    sk->sk_backlog.head = skb;
  else
    sk->sk_backlog.tail->next = skb;
  sk->sk_backlog.tail = skb;
  sk->sk_backlog.len += (int)skb->truesize;
}

// A handler set on the sock wins over the protocol's. With neither, the packet is dropped here, so
// skb is used up on each path.
int sk_backlog_rcv(struct sock *sk, struct sk_buff *skb) {
  if (sk->sk_backlog_rcv) return sk->sk_backlog_rcv(sk, skb);
  if (sk->sk_prot->backlog_rcv) return sk->sk_prot->backlog_rcv(sk, skb);
  kfree_skb(skb);
  return 0;
}

void release_sock(struct sock *sk) {
  spin_lock_bh(&sk->sk_lock.slock);
  while (struct sk_buff *skb = sk->sk_backlog.head) {
    // The whole chain is detached under slock and then processed without it. owned is still 1, so
    // packets arriving meanwhile start a new chain, which the outer loop picks up.
    sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
    spin_unlock_bh(&sk->sk_lock.slock);
    while (skb) {
      // Saved before the handler runs, since it may free or requeue the buffer.
      struct sk_buff *next = skb->next;
      skb->next = nullptr;
      sk_backlog_rcv(sk, skb);
      skb = next;
    }
    spin_lock_bh(&sk->sk_lock.slock);
  }
  // Reset only after the backlog is drained, so until then len also covers packets being processed
  // and a steady stream can't hide behind the detached chain.
  sk->sk_backlog.len = 0;
  // Called with slock held and the socket still owned, so work the protocol put off runs before
  // anyone else gets in.
  if (sk->sk_prot->release_cb) sk->sk_prot->release_cb(sk);
  sk->sk_lock.owned = 0;
  if (waitqueue_active(&sk->sk_lock.wq)) wake_up(&sk->sk_lock.wq);
  spin_unlock_bh(&sk->sk_lock.slock);
}

// ---- memory charging ----
void sock_wfree(struct sk_buff *skb) {
  struct sock *sk = skb->sk;
  unsigned int len = skb->truesize;
  if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE)) {
    // All but one byte is returned before the callback. With truesize 768, 767 goes first,
    // sk_write_space sees the free room, then the last 1 goes. Returning everything at once could
    // let the sock be freed before the callback.
    atomic_sub((int)len - 1, &sk->sk_wmem_alloc);
    sk->sk_write_space(sk);
    len = 1;
  }
  // The count reaches zero only after sk_free has dropped the sock's own 1, so the last write
  // buffer may be what frees the sock.
  if (atomic_sub_and_test((int)len, &sk->sk_wmem_alloc)) __sk_free(sk);
}

void sock_rfree(struct sk_buff *skb) {
  struct sock *sk = skb->sk;
  // Undoes the receive charge of skb_set_owner_r. Unlike sock_wfree it never frees the sock.
  atomic_sub((int)skb->truesize, &sk->sk_rmem_alloc);
}

struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority) {
  // The test looks at current use, not at the new size, so one buffer may overshoot: with
  // sk_sndbuf 1000 and 999 charged, any size is still accepted. force skips the limit.
  if (force || atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf) {
    struct sk_buff *skb = alloc_skb((unsigned int)size, priority);
    if (skb) {
      skb_set_owner_w(skb, sk);
      return skb;
    }
  }
  return nullptr;
}

static long sock_wait_for_wmem(struct sock *sk, long timeo) {
  DEFINE_WAIT(wait);
  clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
  for (;;) {
    if (!timeo) break;
    if (signal_pending(current)) break;
    set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
    // The task is queued before the conditions are tested, so a change between the test and the
    // sleep still wakes it.
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    if (atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf) break;
    if (sk->sk_shutdown & SEND_SHUTDOWN) break;
    if (sk->sk_err) break;
    // Carries the time left forward, so repeated wakeups don't extend the total wait.
    timeo = schedule_timeout(timeo);
  }
  finish_wait(sk_sleep(sk), &wait);
  return timeo;
}

struct sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len, unsigned long data_len, int noblock,
                                     int *errcode) {
  // 0 for a non-blocking call, otherwise the socket's send timeout.
  long timeo = sock_sndtimeo(sk, noblock);
  int err;
  for (;;) {
    // A pending error is reported, and cleared by sock_error, before shutdown or space is looked
    // at.
    err = sock_error(sk);
    if (err != 0) goto failure;
    err = -EPIPE;
    if (sk->sk_shutdown & SEND_SHUTDOWN) goto failure;
    if (atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf) {
      // Header and data go into one linear area; no fragments are made here.
      struct sk_buff *skb = alloc_skb((unsigned int)(header_len + data_len), sk->sk_allocation);
      if (!skb) {
        err = -ENOBUFS;
        goto failure;
      }
      skb_set_owner_w(skb, sk);
      return skb;
    }
    if (sk->sk_socket) {
      // The flags record that a writer ran out of room, for the wakeup side to act on once space
      // is freed.
      set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
      set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
    }
    err = -EAGAIN;
    // A sock without a socket has no wait queue to sleep on, so it fails like a non-blocking call.
    if (!timeo || !sk->sk_socket) goto failure;
    if (signal_pending(current)) {
      err = sock_intr_errno(timeo);
      goto failure;
    }
    // Whatever ended the wait, the loop starts over and checks errors, shutdown, space and signals
    // again.
    timeo = sock_wait_for_wmem(sk, timeo);
  }
failure:
  *errcode = err;
  return nullptr;
}

struct sk_buff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode) {
  return sock_alloc_send_pskb(sk, size, 0, noblock, errcode);
}

int sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb) {
  // Charged by truesize, not payload: with sk_rcvbuf 10000 and 9000 in use, a buffer of truesize
  // 1000 is refused and 999 fits. On failure the caller still owns skb.
  if (atomic_read(&sk->sk_rmem_alloc) + (int)skb->truesize >= sk->sk_rcvbuf) return -ENOMEM;
  // Runs the previous owner's destructor, so the old charge is returned before the receive charge
  // is added.
  skb_orphan(skb);
  skb->dev = nullptr;
  skb_set_owner_r(skb, sk);
  // Read before queueing: from then on a reader may take and free the buffer.
  int len = (int)skb->len;
  skb_queue_tail(&sk->sk_receive_queue, skb);
  if (!sock_flag(sk, SOCK_DEAD)) sk->sk_data_ready(sk, len);
  return 0;
}

// ---- datagrams ----
static int wait_for_packet(struct sock *sk, int *err, long *timeo_p) {
  DEFINE_WAIT(wait);
  // Joins the wait queue before checking anything, so a packet arriving during the checks isn't
  // missed. Exclusive, so one packet need not wake all readers.
  prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
  int error = sock_error(sk);
  if (error) goto out_err;
  if (!skb_queue_empty(&sk->sk_receive_queue)) goto out;
  // Tested after the queue, so packets received before the shutdown are still delivered.
  if (sk->sk_shutdown & RCV_SHUTDOWN) goto out_noerr;
  error = -ENOTCONN;
  if ((sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) &&
      !(sk->sk_state == TCP_ESTABLISHED || sk->sk_state == TCP_LISTEN))
    goto out_err;
  if (signal_pending(current)) goto interrupted;
  *timeo_p = schedule_timeout(*timeo_p);
out:
  // Returning 0 means look again, not that a packet is there; it may have been a timeout or
  // another reader may have won.
  finish_wait(sk_sleep(sk), &wait);
  return 0;
interrupted:
  error = sock_intr_errno(*timeo_p);
out_err:
  *err = error;
  finish_wait(sk_sleep(sk), &wait);
  return -1;
out_noerr:
  *err = 0;
  finish_wait(sk_sleep(sk), &wait);
  return -1;
}

struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned flags, int noblock, int *err) {
  // The time left is kept in timeo across rounds, so the limit covers the whole call.
  long timeo = sock_rcvtimeo(sk, noblock);
  int error = sock_error(sk);
  if (error) goto no_packet;
  do {
    unsigned long cpu_flags;
    spin_lock_irqsave(&sk->sk_receive_queue.lock, cpu_flags);
    struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
    if (skb) {
      // Peeking leaves the buffer queued and takes a reference under the queue lock, so a
      // concurrent reader can't free it first. Either way the caller ends up with one reference to
      // drop.
      if (flags & MSG_PEEK)
        atomic_inc(&skb->users);
      else
        __skb_unlink(skb, &sk->sk_receive_queue);
    }
    spin_unlock_irqrestore(&sk->sk_receive_queue.lock, cpu_flags);
    if (skb) return skb;
    error = -EAGAIN;
    // Checked after the queue, so a non-blocking call still gets a packet that is ready and
    // otherwise -EAGAIN.
    if (!timeo) goto no_packet;
  } while (!wait_for_packet(sk, &error, &timeo));
  // wait_for_packet sets error 0 for a shut receive side: end of file.
no_packet:
  *err = error;
  return nullptr;
}

void skb_free_datagram(struct sock *, struct sk_buff *skb) { consume_skb(skb); }

unsigned int datagram_poll(struct file *file, struct socket *sock, poll_table *wait) {
  struct sock *sk = sock->sk;
  // Registers on the wait queue before the state is read, so a change after the reads still wakes
  // the poller.
  sock_poll_wait(file, sk_sleep(sk), wait);
  unsigned int mask = 0;
  if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue)) mask |= POLLERR;
  // A shut receive side counts as readable, since a read returns end of file without blocking.
  if (sk->sk_shutdown & RCV_SHUTDOWN) mask |= POLLRDHUP | POLLIN | POLLRDNORM;
  if (sk->sk_shutdown == SHUTDOWN_MASK) mask |= POLLHUP;
  if (!skb_queue_empty(&sk->sk_receive_queue)) mask |= POLLIN | POLLRDNORM;
  bool connection_based = sk->sk_type == SOCK_SEQPACKET || sk->sk_type == SOCK_STREAM;
  if (connection_based) {
    if (sk->sk_state == TCP_CLOSE) mask |= POLLHUP;
    // Still connecting: returns before the write test, so free buffer space isn't reported as
    // writable.
    if (sk->sk_state == TCP_SYN_SENT) return mask;
  }
  // When there is no room, the flag below asks for a notice once space returns.
  if (sock_writeable(sk))
    mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
  else
    set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
  return mask;
}

// ---- streams ----
void sk_stream_write_space(struct sock *sk) {
  struct socket *sock = sk->sk_socket;
  if (sk_stream_is_writeable(sk) && sock) {
    // Cleared before the wakeup, so a writer that runs out again can set it afresh without losing
    // it.
    clear_bit(SOCK_NOSPACE, &sock->flags);
    read_lock(&sk->sk_callback_lock);
    struct socket_wq *wq = sk->sk_wq;
    if (wq_has_sleeper(wq)) wake_up_interruptible_poll(&wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
    read_unlock(&sk->sk_callback_lock);
    if (!(sk->sk_shutdown & SEND_SHUTDOWN)) sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
  }
}

// Waits (socket lock dropped) until the stream has room; 0, -EPIPE, -EAGAIN or an interrupt.
int sk_stream_wait_memory(struct sock *sk, long *timeo_p) {
  long timeo = *timeo_p;
  int err = 0;
  DEFINE_WAIT(wait);
  for (;;) {
    set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    // Queued before the conditions are read, so wakeups from here on count.
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN)) {
      // A socket error outranks the shutdown, which gives -EPIPE.
      err = sk->sk_err ? -sk->sk_err : -EPIPE;
      break;
    }
    if (!timeo) {
      err = -EAGAIN;
      break;
    }
    if (signal_pending(current)) {
      err = sock_intr_errno(timeo);
      break;
    }
    clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    // There is room: leaves with err 0 and the socket still locked.
    if (sk_stream_is_writeable(sk)) break;
    set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
    // The lock must go before sleeping, as the packets that free space are handled under it.
    // Releasing also runs the backlog, which may itself make room, hence the second test below.
    release_sock(sk);
    if (!sk_stream_is_writeable(sk) && !sk->sk_err && !(sk->sk_shutdown & SEND_SHUTDOWN))
      timeo = schedule_timeout(timeo);
    // Retaken before the loop reads the state again, so the function returns with the lock held on
    // each path.
    lock_sock(sk);
  }
  finish_wait(sk_sleep(sk), &wait);
  *timeo_p = timeo;
  return err;
}

ssize_t sock_no_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);

// ---- options ----
static int get_int_opt(char __user *optval, unsigned int optlen, int *val) {
  // A longer buffer is accepted and only its first int is read.
  if (optlen < sizeof(int)) return -EINVAL;
  return copy_from_base(val, optval, sizeof(int));
}

int sock_setsockopt(struct socket *sock, int, int optname, char __user *optval, unsigned int optlen) {
  struct sock *sk = sock->sk;
  int val, ret = 0;
  // Handled apart from the rest because its value is a struct, not an int.
  if (optname == SO_LINGER) {
    struct linger_k ling;
    if (optlen < sizeof(ling)) return -EINVAL;
    if (copy_from_base(&ling, optval, sizeof(ling))) return -EFAULT;
    lock_sock(sk);
    if (!ling.l_onoff) {
      sock_reset_flag(sk, SOCK_LINGER);
    } else {
      // Seconds are stored as jiffies: 5 becomes 5 * HZ. Turning linger off leaves the old time in
      // place.
      sk->sk_lingertime = (unsigned long)ling.l_linger * HZ;
      sock_set_flag(sk, SOCK_LINGER);
    }
    release_sock(sk);
    return 0;
  }
  // Runs before the option is looked at, so a value shorter than an int gives -EINVAL even for an
  // unknown option.
  ret = get_int_opt(optval, optlen, &val);
  if (ret) return ret;
  int valbool = val ? 1 : 0;
  lock_sock(sk);
  switch (optname) {
    case SO_REUSEADDR:
      sk->sk_reuse = valbool;
      break;
    case SO_TYPE:
    case SO_PROTOCOL:
    case SO_DOMAIN:
    case SO_ERROR:
      ret = -ENOPROTOOPT;
      break;
    case SO_SNDBUF:
      // Taken as unsigned (a negative value asks for the most), capped, doubled, floored.
      sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
      sk->sk_sndbuf = (int)max_t(u32, min_t(u32, val, SK_MAX_BUF) * 2, SOCK_MIN_SNDBUF);
      // A larger buffer may already have room, so blocked writers are told now and don't wait for
      // the next freed buffer.
      sk->sk_write_space(sk);
      break;
    case SO_RCVBUF:
      sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
      // Same rule as for sending: a value of 3000, if within the cap, is stored as 6000, or as the
      // minimum if that is higher.
      sk->sk_rcvbuf = (int)max_t(u32, min_t(u32, val, SK_MAX_BUF) * 2, SOCK_MIN_RCVBUF);
      break;
    case SO_KEEPALIVE:
      sock_valbool_flag(sk, SOCK_KEEPOPEN, valbool);
      break;
    case SO_PRIORITY:
      // 0 to 6 are open to everyone; 7 or -1, for example, needs CAP_NET_ADMIN.
      if ((val >= 0 && val <= 6) || capable(CAP_NET_ADMIN))
        sk->sk_priority = (u32)val;
      else
        ret = -EPERM;
      break;
    case SO_RCVLOWAT:
      // A negative mark means as much as possible. 0 becomes 1, so a read never counts as
      // satisfied with no data.
      if (val < 0) val = INT_MAX;
      sk->sk_rcvlowat = val ? val : 1;
      break;
    /* zent: set SO_RESET_ON_CLOSE; 47 and the two read-only queue options are refused */
    case SO_RESET_ON_CLOSE:
      sock_valbool_flag(sk, SOCK_RESET_ON_CLOSE, valbool);
      break;
    case 47:  // reserved by the system, never answered
    case SO_QUEUED_BYTES:
    case SO_QUEUED_COUNT:
      ret = -ENOPROTOOPT;
      break;
    /* zent end */
    default:
      ret = -ENOPROTOOPT;
      break;
  }
  release_sock(sk);
  return ret;
}

int sock_getsockopt(struct socket *sock, int, int optname, char __user *optval, int __user *optlen) {
  struct sock *sk = sock->sk;
  union {
    int val;
    struct linger_k ling;
  } v;
  // Size of the full answer; SO_LINGER, the one struct option, raises it.
  int lv = sizeof(int);
  int len;
  if (copy_from_base(&len, optlen, sizeof(int))) return -EFAULT;
  if (len < 0) return -EINVAL;
  // Clears the union so that no stale stack bytes are copied out with the answer.
  memset(&v, 0, sizeof(v));
  switch (optname) {
    case SO_REUSEADDR:
      v.val = sk->sk_reuse;
      break;
    case SO_KEEPALIVE:
      v.val = sock_flag(sk, SOCK_KEEPOPEN);
      break;
    case SO_TYPE:
      v.val = sk->sk_type;
      break;
    case SO_PROTOCOL:
      v.val = sk->sk_protocol;
      break;
    case SO_DOMAIN:
      v.val = sk->sk_family;
      break;
    case SO_ERROR:
      // Reading clears: sock_error takes the pending error as a negative number, turned positive
      // here. Only if there is none is the soft error swapped for 0 and reported.
      v.val = -sock_error(sk);
      if (v.val == 0) v.val = __atomic_exchange_n(&sk->sk_err_soft, 0, __ATOMIC_SEQ_CST);
      break;
    case SO_SNDBUF:
      v.val = sk->sk_sndbuf;
      break;
    case SO_RCVBUF:
      v.val = sk->sk_rcvbuf;
      break;
    case SO_PRIORITY:
      v.val = (int)sk->sk_priority;
      break;
    case SO_LINGER:
      lv = sizeof(v.ling);
      v.ling.l_onoff = sock_flag(sk, SOCK_LINGER);
      // Back from jiffies to seconds, dropping any fraction.
      v.ling.l_linger = (int)(sk->sk_lingertime / HZ);
      break;
    case SO_RCVLOWAT:
      v.val = sk->sk_rcvlowat;
      break;
    case SO_ACCEPTCONN:
      v.val = sk->sk_state == TCP_LISTEN;
      break;
    /* zent: get SO_RESET_ON_CLOSE, and the queued bytes and count through the protocol's queue_stats */
    case SO_RESET_ON_CLOSE:
      v.val = sock_flag(sk, SOCK_RESET_ON_CLOSE) ? 1 : 0;
      break;
    case SO_QUEUED_BYTES: {
      if (!sk->sk_prot->queue_stats) return -ENOPROTOOPT;
      struct sock_qstats first = {}, second = {};
      sk->sk_prot->queue_stats(sk, &first, &second);
      // The protocol marks which figures it filled in; without the bytes bit the option counts as
      // unsupported.
      if (!(first.valid & SOCK_QSTATS_BYTES)) return -ENOPROTOOPT;
      v.val = (int)first.bytes;
      break;
    }
    case SO_QUEUED_COUNT: {
      if (!sk->sk_prot->queue_stats) return -ENOPROTOOPT;
      struct sock_qstats first = {};
      // Only the first queue is wanted, so null is passed for the second.
      sk->sk_prot->queue_stats(sk, &first, nullptr);
      if (!(first.valid & SOCK_QSTATS_COUNT)) return -ENOPROTOOPT;
      v.val = first.count;
      break;
    }
    /* zent end */
    case 47:
    default:
      return -ENOPROTOOPT;
  }
  // Cuts the answer to the caller's length and reports what was copied: for an int option, len 2
  // returns 2 bytes and len 16 returns 4.
  if (len > lv) len = lv;
  if (copy_to_base(optval, &v, len)) return -EFAULT;
  if (copy_to_base(optlen, &len, sizeof(int))) return -EFAULT;
  return 0;
}

int sock_common_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen) {
  struct sock *sk = sock->sk;
  // The protocol gets the level unchanged and decides itself which levels it serves.
  if (!sk->sk_prot->getsockopt) return -ENOPROTOOPT;
  return sk->sk_prot->getsockopt(sk, level, optname, optval, optlen);
}
int sock_common_setsockopt(struct socket *sock, int level, int optname, char __user *optval, unsigned int optlen) {
  struct sock *sk = sock->sk;
  if (!sk->sk_prot->setsockopt) return -ENOPROTOOPT;
  return sk->sk_prot->setsockopt(sk, level, optname, optval, optlen);
}
int sock_common_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size, int flags) {
  struct sock *sk = sock->sk;
  int addr_len = 0;
  // MSG_DONTWAIT goes in as the separate non-blocking argument and is removed from flags, so the
  // protocol sees it in one place only.
  int err = sk->sk_prot->recvmsg(iocb, sk, msg, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
  // The address length is stored only on success; after an error msg_namelen keeps its old value.
  if (err >= 0) msg->msg_namelen = addr_len;
  return err;
}
