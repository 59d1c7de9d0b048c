// sendsocket's call 323: stop, query and set-up of a flow, and the hook operations.
#include "sendsocket_internal.h"

#include "linux/errno.h"
#include "linux/net.h"
#include "linux/syscalls.h"
#include "linux/uaccess.h"
#include "linux/file.h"
#include "linux/slab.h"
#include "linux/printk.h"
#include "envoy_sock.h"
#include "envoy_uapi.h"

// The flow whose source is sk, or null; sk is locked by the caller.
static struct sflow *ss_source_flow(struct sock *sk) {
  auto *scb = (struct sendsocket_cb *)sk->sk_user_data;
  if (!sk->sk_recv_sockpipe || !scb) return nullptr;
  // The field holds 1 << slot, so 1 gives slot 0 and 2 gives slot 1.
  return &scb->scb_flow[(sk->sk_recv_sockpipe >> 1) & 0x7F];
}

static long ss_query(const struct sendsocket_req *req) {
  int err = 0;
  struct socket *sock = sockfd_lookup(req->src_fd, &err);
  if (!sock) return err;
  // The lock keeps the flow in place while its count is read; the pointer is afterwards only
  // compared with null.
  lock_sock(sock->sk);
  struct sflow *flow = ss_source_flow(sock->sk);
  u64 done = flow ? flow->done : 0;
  release_sock(sock->sk);
  sockfd_put(sock);
  if (!flow) return -EINVAL;
  if (copy_to_user((void __user *)(uintptr_t)req->value, &done, sizeof(done))) return -EFAULT;
  return 0;
}

// A return of 0 means that the end was asked for, not that it is complete. If a worker has the
// pair, or the flow is already queued, finish_sendsocket leaves the rest to that worker, and the
// completion event tells when it is over.
static long ss_stop(const struct sendsocket_req *req) {
  int err = 0;
  struct socket *sock = sockfd_lookup(req->src_fd, &err);
  if (!sock) return err;
  struct sock *sk = sock->sk;
  lock_sock(sk);
  // finish_sendsocket uses sk_user_data without a check, so both fields are tested under the
  // socket lock first.
  bool source = sk->sk_recv_sockpipe && sk->sk_user_data;
  if (source) finish_sendsocket(sk, SS_HOW_SRC, SS_END_STOPPED);
  release_sock(sk);
  sockfd_put(sock);
  return source ? 0 : -EINVAL;
}

// A size of 0 gives 131072, 500 gives 1024 and 200000 gives 131072; negative sizes also end at
// 1024.
static int ss_clamp_size(int size) {
  if (size == 0) size = SS_SIZE_DEFAULT;
  return size < SS_SIZE_MIN ? SS_SIZE_MIN : size > SS_SIZE_MAX ? SS_SIZE_MAX : size;
}

static void ss_flow_hooks(struct sflow *flow, struct sendsocket_cb *scb, int slot) {
  flow->scb = scb;
  flow->slot = slot;
  init_waitqueue_head(&flow->sleep);
  // A wake-up on the socket's queue calls sendsocket_wqdispatch, which queues work and wakes no
  // task.
  init_waitqueue_func_entry(&flow->wait, sendsocket_wqdispatch);
  // Null means that the wait entry is on no queue; ss_unhook relies on it.
  flow->wq = nullptr;
}

// For a flow whose work item can't be queued yet, because INIT_WORK on a queued item would corrupt
// its links. A reused slot gets ss_flow_hooks alone.
static void ss_flow_init(struct sflow *flow, struct sendsocket_cb *scb, int slot) {
  ss_flow_hooks(flow, scb, slot);
  INIT_WORK(&flow->work, sendsocket_check);
}

static struct sendsocket_cb *ss_alloc_pair(void) {
  // Zeroed memory matters: the second slot must start out not in use and with a null work
  // function, which set-up tests later.
  auto *scb = (struct sendsocket_cb *)kmem_cache_zalloc(scb_cachep, GFP_KERNEL);
  if (!scb) return nullptr;
  atomic_inc(&ss_live_pairs);
  spin_lock_init(&scb->scb_lock);
  // This reference belongs to the set-up; queued work items add their own.
  atomic_set(&scb->scb_refcnt, 1);
  return scb;
}

static bool ss_envoy0(struct sock *sk) { return sk->sk_family == AF_ENVOY && sk->sk_protocol == 0; }
// Tests the bit numbered by the state: state 1 gives 0x13A >> 1 = 0x9D, whose low bit is set,
// while state 2 gives 0x4E and is refused.
static bool ss_accepted(struct sock *sk) { return (SS_ACCEPTED_STATES >> sk->sk_state) & 1; }

// Whether the destination's peer is the source: containers would go round for ever.
static bool ss_loops(struct sock *src, struct sock *dst) {
  struct envoy_cb *cb = envoy_cb(dst);
  // The peer pointer is only compared under the lock, never followed, so no reference is taken.
  read_lock_bh(&cb->en_peerlock);
  bool loop = cb->en_peer == src;
  read_unlock_bh(&cb->en_peerlock);
  return loop;
}

// The completion knote in kq_fd's queue, with the flow in its data.
static int ss_register(const struct sendsocket_req *req, struct sflow *flow) {
  struct file *fp = fget((unsigned int)req->kq_fd);
  if (!fp) return -EBADF;
  // private_data is a kqueue only if the file has the kqueue operations; any other file must be
  // refused before the cast.
  if (fp->f_op != kqueue_fop_hook) {
    fput(fp);
    return -EBADF;
  }
  struct kevent kev = {};
  kev.ident = (uintptr_t)req->src_fd;
  kev.filter = EVFILT_SENDSOCKET;
  // EV_FLAG1 is what filt_sendsocketattach demands before it reads the data as a flow.
  kev.flags = EV_ADD | EV_ENABLE | EV_FLAG1;
  kev.data = (intptr_t)flow;
  kev.udata = (void __user *)(uintptr_t)req->udata;
  int err = kqueue_register((struct kqueue *)fp->private_data, &kev);
  fput(fp);
  return err;
}

// Ignores the reference count, so it is only for a pair that no socket points to and no work item
// holds.
static void ss_free_new(struct sendsocket_cb *scb) {
  kmem_cache_free(scb_cachep, scb);
  atomic_dec(&ss_live_pairs);
}

// Steps 5 to 10 of a set-up, with the sockets looked up.
static long ss_setup_socks(const struct sendsocket_req *req, struct sendsocket_cb *scb, struct sock *src,
                           struct sock *dst) {
  // From here scb belongs to this function: each path frees it, attaches it to the sockets or
  // copies it into an existing pair.
  struct sflow *flow = &scb->scb_flow[0];
  if (!ss_envoy0(src) || !ss_envoy0(dst)) {
    printk(KERN_ERR "sendsocket family/proto: (%d/%d), (%d/%d)\n", src->sk_family, src->sk_protocol, dst->sk_family,
           dst->sk_protocol);
    ss_free_new(scb);
    return -EINVAL;
  }
  if (src == dst || ss_loops(src, dst)) {
    ss_free_new(scb);
    return -EINVAL;
  }
  flow->type = SS_TYPE_ENVOY_ENVOY;
  flow->handler = sendsocket_envoy_envoy;
  if (!ss_accepted(src) || !ss_accepted(dst)) {
    // If both sockets are in a refused state, the source is the one reported.
    flow->error = ss_accepted(src) ? SS_END_DST_STATE : SS_END_SRC_STATE;
    // A socket in the wrong state isn't an error of the call: it returns 0 and the completion
    // event follows at once with the end code and 0 bytes.
    int err = ss_register(req, flow);
    if (err)
      printk(KERN_ERR "init_kqueue failed: %d\n", err);
    else
      knote(&flow->sleep, SS_HINT_DONE);
    ss_free_new(scb);
    return err;
  }

  lock_sock(src);
  auto *pair = (struct sendsocket_cb *)src->sk_user_data;
  const char *why = nullptr;
  int slot = 0;
  if (pair) {
    if (dst->sk_user_data != pair) {
      why = "sanity error mismatch!";
    } else {
      // A pair serves both directions. If A to B made it, A is scb_src and that flow has slot 0; a
      // later call from B to A finds the same pair and takes slot 1.
      slot = pair->scb_src == src ? 0 : 1;
      if (pair->scb_flow[slot].inuse) {
        printk(KERN_ERR "sanity error inuse!\n");
        printk(KERN_ERR "scb:%p slot:%d src_sk:%p dst_sk:%p\n", (void *)pair, slot, (void *)src, (void *)dst);
        why = "";
      }
    }
  } else if (dst->sk_user_data) {
    why = "sanity error dst usr_data not null!";
  }
  if (why) {
    release_sock(src);
    if (*why) printk(KERN_ERR "%s\n", why);
    printk(KERN_ERR "sanity error on %p - %p\n", (void *)src, (void *)dst);
    ss_free_new(scb);
    return -EEXIST;
  }
  bool fresh = !pair;
  if (pair) {
    // The slot's work item may still be queued for the flow that ended there; it stays as
    // it is and finds the new flow when it runs.
    struct sflow *f = &pair->scb_flow[slot];
    spin_lock_bh(&pair->scb_lock);
    f->inuse = flow->inuse;
    f->type = flow->type;
    f->result = 0;
    f->uvalue = flow->uvalue;
    f->done = 0;
    f->limit = flow->limit;
    f->error = 0;
    f->size = flow->size;
    f->handler = flow->handler;
    // Replaces the whole word, which also clears the SF_QUEUED that finish_sendsocket left set;
    // otherwise sflow_schedule would ignore the new flow.
    __atomic_store_n(&f->flags, flow->flags, __ATOMIC_RELEASE);
    ss_flow_hooks(f, pair, slot);
    if (!f->work.func) INIT_WORK(&f->work, sendsocket_check);  // the slot's first flow
    spin_unlock_bh(&pair->scb_lock);
    // The new record only carried the request, which now lives in the pair's slot.
    ss_free_new(scb);
    flow = f;
  } else {
    pair = scb;
    pair->scb_src = src;
    pair->scb_dst = dst;
    pair->scb_seq = __atomic_fetch_add(&ss_cpu, 1, __ATOMIC_RELAXED);
    ss_flow_init(flow, pair, 0);
    src->sk_user_data = pair;
    dst->sk_user_data = pair;
  }
  release_sock(src);

  u64 done = 0;
  // The word held the limit until now; from here on it stands for bytes moved.
  int err = copy_to_user((void __user *)(uintptr_t)req->value, &done, sizeof(done)) ? -EFAULT : 0;
  if (!err) {
    // The knote must be on flow->sleep before the flow can run, or a quick end would post its hint
    // to nobody.
    err = ss_register(req, flow);
    if (err) printk(KERN_ERR "init_kqueue failed: %d\n", err);
  }
  if (err) {
    lock_sock(src);
    flow->inuse = 0;
    // The sockets were unlocked meanwhile, so a call for the other direction may have joined this
    // pair. It is then left to that flow.
    bool drop = fresh && !pair->scb_flow[slot ^ 1].inuse;
    if (drop) {
      src->sk_user_data = nullptr;
      dst->sk_user_data = nullptr;
    }
    release_sock(src);
    if (drop) scb_put(pair);
    return err;
  }

  lock_sock(src);
  // The flow first waits on its source; the mover shifts the entry to the destination when that is
  // full.
  add_wait_queue(sk_sleep(src), &flow->wait);
  flow->wq = sk_sleep(src);
  src->sk_recv_sockpipe = (u8)(1 << slot);
  src->sk_user_sockpipe = req->flags == 1;
  dst->sk_xmit_sockpipe = (u8)(1 << slot);
  // finish_sendsocket drops these two references.
  sock_hold(src);
  sock_hold(dst);
  release_sock(src);
  // Data that arrived before the wait entry was added brings no wake-up of its own, so the
  // source's waiters are called once here to get the flow going.
  src->sk_state_change(src);
  return 0;
}

SYSCALL_DEFINE1(sendsocket, struct sendsocket_req __user *, ureq) {
  struct sendsocket_req req;
  if (copy_from_user(&req, ureq, sizeof(req))) return -EFAULT;
  // Stop wins if both flags are set.
  if (req.flags & SS_FLAG_STOP) return ss_stop(&req);
  if (req.flags & SS_FLAG_QUERY) return ss_query(&req);

  struct sendsocket_cb *scb = ss_alloc_pair();
  if (!scb) return -ENOMEM;
  struct sflow *flow = &scb->scb_flow[0];
  flow->inuse = 1;
  flow->uvalue = req.value;
  flow->size = ss_clamp_size(req.size);
  // The flow's queue must be ready even before the sockets are checked, as a refused state posts
  // its completion there.
  ss_flow_init(flow, scb, 0);
  set_bit(SF_ACTIVE, &flow->flags);
  scb->scb_ctl[0] &= (u8)~1;
  if ((req.ctl && copy_from_user(scb->scb_ctl, (const void __user *)(uintptr_t)req.ctl, SS_CTL_SIZE)) ||
      copy_from_user(&flow->limit, (const void __user *)(uintptr_t)req.value, sizeof(flow->limit))) {
    ss_free_new(scb);
    return -EFAULT;
  }
  if (req.ctl) scb->scb_ctl[0] &= (u8)~1;
  // Nothing to move: success without an event, and the descriptors aren't looked at. A negative
  // limit passes and means no limit, since the mover only counts down positive ones.
  if (flow->limit == 0) {
    ss_free_new(scb);
    return 0;
  }
  int err = 0;
  struct socket *ssock = sockfd_lookup(req.src_fd, &err);
  if (!ssock) {
    ss_free_new(scb);
    return err;
  }
  struct socket *dsock = sockfd_lookup(req.dst_fd, &err);
  if (!dsock) {
    sockfd_put(ssock);
    ss_free_new(scb);
    return err;
  }
  long rc = ss_setup_socks(&req, scb, ssock->sk, dsock->sk);
  // The descriptors' references can go because a running flow holds the socks itself.
  sockfd_put(dsock);
  sockfd_put(ssock);
  return rc;
}
