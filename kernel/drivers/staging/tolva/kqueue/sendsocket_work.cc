// sendsocket's flows at work: scheduling on a CPU, the work item, the serialised transfer
// step with its end checks, the envoy-to-envoy mover, and ending a flow.
#include "sendsocket_internal.h"

#include "linux/errno.h"
#include "linux/jiffies.h"
#include "linux/printk.h"
#include "linux/slab.h"
#include "linux/smp.h"
#include "datamover.h"
#include "envoy_sock.h"

static struct sock *flow_src(struct sflow *f) { return f->slot == 0 ? f->scb->scb_src : f->scb->scb_dst; }
static struct sock *flow_dst(struct sflow *f) { return f->slot == 0 ? f->scb->scb_dst : f->scb->scb_src; }

void scb_put(struct sendsocket_cb *scb) {
  if (atomic_dec_and_test(&scb->scb_refcnt)) {
    kmem_cache_free(scb_cachep, scb);
    atomic_dec(&ss_live_pairs);
  }
}

/* ---- scheduling ---- */

// The current CPU, or its sibling when that one is online and less loaded.
static int ss_choose_cpu(void) {
  int cpu = smp_processor_id();
  if (num_online_cpus() <= 1) return cpu;
  if (odd_no_of_cpu && cpu + 1 == cpu_ss) return cpu;
  int sib = cpu ^ 1;
  if (sib >= nr_cpu_ids || !cpu_online(sib)) return cpu;
  auto load = [](int c) {
    return (unsigned)__atomic_load_n(&ss_stat.cpu_queued_flows[c], __ATOMIC_RELAXED) *
           (unsigned)(__atomic_load_n(&ss_stat.cpu_delay[c], __ATOMIC_RELAXED) + 1);
  };
  return load(sib) < load(cpu) ? sib : cpu;
}

// A queued work item holds the pair and both socks: the flow may end before it runs.
static void ss_hold(struct sflow *flow) {
  atomic_inc(&flow->scb->scb_refcnt);
  sock_hold(flow->scb->scb_src);
  sock_hold(flow->scb->scb_dst);
}

static void ss_put(struct sendsocket_cb *scb) {
  struct sock *src = scb->scb_src, *dst = scb->scb_dst;
  scb_put(scb);
  sock_put(dst);
  sock_put(src);
}

void sflow_schedule(struct sflow *flow) {
  if (test_and_set_bit(SF_QUEUED, &flow->flags)) return;
  ss_hold(flow);
  int cpu = ss_choose_cpu();
  __atomic_fetch_add(&ss_stat.cpu_queued_flows[cpu], 1, __ATOMIC_RELAXED);
  __atomic_fetch_add(&ss_stat.cpu_queued_counter[cpu], 1, __ATOMIC_RELAXED);
  __atomic_fetch_add(&ss_stat.queued_flows, 1, __ATOMIC_RELAXED);
  flow->queued_at = jiffies;
  if (queue_work_on(cpu, system_wq, &flow->work)) return;
  // Still queued for the flow that used this slot before: that item runs this one.
  __atomic_fetch_sub(&ss_stat.cpu_queued_flows[cpu], 1, __ATOMIC_RELAXED);
  __atomic_fetch_sub(&ss_stat.queued_flows, 1, __ATOMIC_RELAXED);
  ss_put(flow->scb);
}

// Runs under the wait queue's lock, maybe in softirq context: only bits, counts and work.
int sendsocket_wqdispatch(wait_queue_t *wait, unsigned, int, void *) {
  sflow_schedule(container_of(wait, struct sflow, wait));
  return 1;
}

// Moves the flow's wait entry onto sk's wait queue; the next wake-up schedules the flow.
static void callback_on_socket(struct sflow *flow, struct sock *sk) {
  wait_queue_head_t *head = sk_sleep(sk);
  if (flow->wq != head) {
    if (flow->wq) remove_wait_queue(flow->wq, &flow->wait);
    add_wait_queue(head, &flow->wait);
    flow->wq = head;
  }
  clear_bit(SF_QUEUED, &flow->flags);
}

static void ss_unhook(struct sflow *flow) {
  if (flow->wq) remove_wait_queue(flow->wq, &flow->wait);
  flow->wq = nullptr;
}

/* ---- the work item ---- */

static void ss_count_delay(int cpu, unsigned long delay) {
  int d = (int)delay;
  __atomic_fetch_sub(&ss_stat.queued_flows, 1, __ATOMIC_RELAXED);
  __atomic_fetch_sub(&ss_stat.cpu_queued_flows[cpu], 1, __ATOMIC_RELAXED);
  if (d > ss_stat.cpu_max_delay[cpu]) ss_stat.cpu_max_delay[cpu] = d;
  if (d > ss_stat.max_delay) ss_stat.max_delay = d;
  ss_stat.cpu_delay[cpu] = ss_stat.cpu_delay[cpu] / 2 + d;
  unsigned long secs = delay / 1000;
  if (secs > 60)
    ss_stat.schedule[3]++;
  else if (secs > 10)
    ss_stat.schedule[2]++;
  else if (secs > 1)
    ss_stat.schedule[1]++;
  else if (secs == 1)
    ss_stat.schedule[0]++;
}

static void generic_sendsocket(struct sflow *flow);

void sendsocket_check(struct work_struct *work) {
  struct sflow *flow = container_of(work, struct sflow, work);
  struct sendsocket_cb *scb = flow->scb;
  ss_count_delay(smp_processor_id(), jiffies - flow->queued_at);
  generic_sendsocket(flow);
  ss_put(scb);
}

/* ---- the serialised step ---- */

// Asks the worker that owns the pair to finish the flow with error.
static void ss_request_finish(struct sflow *flow, int error) {
  struct sendsocket_cb *scb = flow->scb;
  spin_lock_bh(&scb->scb_lock);
  scb->scb_flags |= 5 << flow->slot;
  if (error) flow->error = error;
  spin_unlock_bh(&scb->scb_lock);
}

// The end checks and the transfer for one flow; both socks locked, the pair busy.
static int ss_step(struct sflow *flow, struct sock *src, struct sock *dst) {
  if (!src->sk_recv_sockpipe || !dst->sk_xmit_sockpipe) {
    printk(KERN_ERR "Sendsocket: not a sockpipe!  BUG... s:%d/%d, d:%d/%d\n", src->sk_recv_sockpipe,
           src->sk_xmit_sockpipe, dst->sk_recv_sockpipe, dst->sk_xmit_sockpipe);
    return 1;
  }
  if (!test_bit(SF_ACTIVE, &flow->flags)) {
    ss_request_finish(flow, 0);
    return 0;
  }
  if (src->sk_err && !envoy_hasdata(src, 0) && !sock_flag(src, SOCK_FIN_RECEIVED)) {
    ss_request_finish(flow, SS_END_SRC_ERROR);
    return 4;
  }
  if (dst->sk_err) {
    ss_request_finish(flow, SS_END_DST_ERROR);
    return 5;
  }
  if ((src->sk_shutdown & RCV_SHUTDOWN) && !envoy_hasdata(src, 0)) {
    ss_request_finish(flow, SS_END_SRC_STATE);
    return 8;
  }
  if (dst->sk_shutdown & SEND_SHUTDOWN) {
    ss_request_finish(flow, SS_END_DST_STATE);
    return 9;
  }
  flow->result = flow->handler(flow, src, dst);
  getnstimeofday(&flow->last_run);
  return flow->result;
}

static void generic_sendsocket(struct sflow *flow) {
  struct sendsocket_cb *scb = flow->scb;
  if (!flow->flags || !flow->inuse)
    printk(KERN_ERR "sendsocket sanity BUG: bitflags = %ld, inuse = %d\n", (long)flow->flags, flow->inuse);
  struct sock *src = flow_src(flow), *dst = flow_dst(flow);
  lock_sock(src);
  // Queued before the flow ended, or for a slot not yet set up again: nothing to run.
  if (!flow->inuse || !(src->sk_recv_sockpipe & (1 << flow->slot))) {
    release_sock(src);
    return;
  }
  spin_lock_bh(&scb->scb_lock);
  if (scb->scb_flags & SCB_BUSY) {
    scb->scb_flags |= SCB_RERUN(flow->slot);
    spin_unlock_bh(&scb->scb_lock);
    release_sock(src);
    return;
  }
  scb->scb_flags |= SCB_BUSY;
  spin_unlock_bh(&scb->scb_lock);
  lock_sock(dst);
  // Extra references: a finish below drops the set-up ones while both socks are locked.
  sock_hold(src);
  sock_hold(dst);
  for (;;) {
    int result = ss_step(flow, src, dst);
    if (result == 5 && dst->sk_recv_sockpipe && flow->inuse) {
      struct sflow *other = &scb->scb_flow[flow->slot ^ 1];
      if (other->inuse) {
        src->sk_sndbuf += 2 * sk_rmem_alloc_get(dst);
        sflow_schedule(other);
      }
    }
    spin_lock_bh(&scb->scb_lock);
    scb->scb_flags &= ~SCB_RERUN(flow->slot);
    int bits = scb->scb_flags & ~SCB_BUSY;
    spin_unlock_bh(&scb->scb_lock);
    if (bits & SCB_FINISH(0)) finish_sendsocket(scb->scb_src, SS_HOW_SRC | SS_HOW_WORKER, 0);
    if (bits & SCB_FINISH(1)) finish_sendsocket(scb->scb_dst, SS_HOW_SRC | SS_HOW_WORKER, 0);
    struct sflow *other = &scb->scb_flow[flow->slot ^ 1];
    spin_lock_bh(&scb->scb_lock);
    bits = scb->scb_flags & ~SCB_BUSY;
    bool rerun = (bits & SCB_RERUN(other->slot)) && other->inuse;
    if (!rerun) {
      if (bits) printk(KERN_ERR "sendsocket: residual lockflag: 0x%x\n", bits);
      scb->scb_flags = 0;
      spin_unlock_bh(&scb->scb_lock);
      break;
    }
    spin_unlock_bh(&scb->scb_lock);
    flow = other;
    struct sock *t = src;
    src = dst;
    dst = t;
  }
  release_sock(dst);
  release_sock(src);
  sock_put(dst);
  sock_put(src);
}

/* ---- envoy to envoy ---- */

struct ss_move {
  struct sflow *flow;
  struct sock *src, *dst;
};

static void ss_take(struct envoy_batch *b, struct container *c, int sign) {
  b->eb_count += sign;
  b->eb_bytes += (u32)(sign * c->c_length);
  b->eb_truesize += (u32)(sign * c->c_truesize);
}

// Waits on the destination for room; schedules again when room came meanwhile (or the
// peer went away, which the next run reports).
static int ss_wait_dst(struct sflow *flow, struct sock *dst) {
  callback_on_socket(flow, dst);
  if (envoy_maysend(dst) != 0) sflow_schedule(flow);
  return 10;
}

static int ss_wait_src(struct sflow *flow, struct sock *src, struct envoy_batch *b, int result) {
  callback_on_socket(flow, src);
  if ((u32)envoy_hasdata(src, 1) != b->eb_bytes) sflow_schedule(flow);
  return result;
}

static int _sendsocket_envoy_envoy(struct envoy_batch *b, void *arg) {
  auto *m = (struct ss_move *)arg;
  struct sflow *flow = m->flow;
  while (envoy_maysend(m->dst) == 1) {
    if (list_empty(&b->eb_list)) return ss_wait_src(flow, m->src, b, 6);
    struct container *c = list_first_entry(&b->eb_list, struct container, c_link);
    list_del_init(&c->c_link);
    ss_take(b, c, 1);
    if (flow->limit > 0 && flow->limit < c->c_length) {
      list_add(&c->c_link, &b->eb_list);
      ss_take(b, c, -1);
      int err = 0;
      c = cs_dequeue_limited(b, (int)flow->limit, 0, &err);
      if (!c) return ss_wait_src(flow, m->src, b, 12);
    }
    int len = c->c_length;
    if (envoy_queue(m->dst, &c->c_link, (u32)len, (u32)c->c_truesize)) {
      list_add(&c->c_link, &b->eb_list);
      ss_take(b, c, -1);
      return ss_wait_dst(flow, m->dst);
    }
    flow->done += (u64)len;
    if (flow->limit > 0) {
      flow->limit -= len;
      if (flow->limit == 0) {
        ss_request_finish(flow, SS_END_LIMIT);
        return 3;
      }
    }
  }
  return ss_wait_dst(flow, m->dst);
}

int sendsocket_envoy_envoy(struct sflow *flow, struct sock *src, struct sock *dst) {
  struct ss_move m = {flow, src, dst};
  int rc = envoy_dequeue(src, _sendsocket_envoy_envoy, &m);
  if (rc == -EAGAIN) {
    callback_on_socket(flow, src);
    if (envoy_hasdata(src, 1)) sflow_schedule(flow);
    return 6;
  }
  if (rc == 0) {
    bool err = src->sk_err != 0;
    ss_request_finish(flow, err ? SS_END_SRC_ERROR : SS_END_SRC_STATE);
    return err ? 4 : 8;
  }
  return rc;
}

/* ---- ending ---- */

// What others asked of the pair while a finisher owned it goes to a worker: a worker that
// found the pair busy left its flow marked queued and only its rerun bit behind, and a
// finisher that found it busy left its finish request.
static void ss_hand_over(struct sendsocket_cb *scb, int left) {
  for (int slot = 0; slot < 2; slot++) {
    struct sflow *flow = &scb->scb_flow[slot];
    if (!(left & (SCB_RERUN(slot) | SCB_FINISH(slot))) || !flow->inuse) continue;
    if (left & SCB_RERUN(slot)) clear_bit(SF_QUEUED, &flow->flags);
    sflow_schedule(flow);
  }
}

void finish_sendsocket(struct sock *sk, int how, int error) {
  struct sendsocket_cb *scb = (struct sendsocket_cb *)sk->sk_user_data;
  int slot = ((how & SS_HOW_SRC) && sk == scb->scb_src) || ((how & SS_HOW_DST) && sk == scb->scb_dst) ? 0 : 1;
  struct sflow *flow = &scb->scb_flow[slot];
  // Under the pair's lock: a finisher of the other sock that finds the flow inactive must
  // not release its socket (and wait queue) before the entry is off that queue.
  spin_lock_bh(&scb->scb_lock);
  if (test_and_clear_bit(SF_ACTIVE, &flow->flags)) ss_unhook(flow);
  spin_unlock_bh(&scb->scb_lock);
  struct sock *other = nullptr;
  if (!(how & SS_HOW_WORKER)) {
    spin_lock_bh(&scb->scb_lock);
    if (scb->scb_flags & SCB_BUSY) {
      scb->scb_flags |= 5 << slot;
      if (error) flow->error = error;
      spin_unlock_bh(&scb->scb_lock);
      return;
    }
    if (test_and_set_bit(SF_QUEUED, &flow->flags)) {
      if (error) flow->error = error;
      spin_unlock_bh(&scb->scb_lock);
      return;
    }
    scb->scb_flags |= SCB_BUSY;
    spin_unlock_bh(&scb->scb_lock);
    other = sk == flow_src(flow) ? flow_dst(flow) : flow_src(flow);
    lock_sock(other);
  } else {
    set_bit(SF_QUEUED, &flow->flags);
  }
  struct sock *src = flow_src(flow), *dst = flow_dst(flow);
  ASSERT_TEXT(flow->inuse, __LINE__, "sflow->inuse");
  if (error) flow->error = error;
  src->sk_recv_sockpipe = 0;
  src->sk_user_sockpipe = 0;
  dst->sk_xmit_sockpipe = 0;
  flow->inuse = 0;
  bool release = false;
  spin_lock_bh(&scb->scb_lock);
  scb->scb_flags &= ~(5 << slot);
  if (!scb->scb_flow[slot ^ 1].inuse) {
    src->sk_user_data = nullptr;
    dst->sk_user_data = nullptr;
    release = true;
  }
  spin_unlock_bh(&scb->scb_lock);
  knote(&flow->sleep, SS_HINT_DONE);
  dst->sk_state_change(dst);
  src->sk_state_change(src);
  if (other) {
    spin_lock_bh(&scb->scb_lock);
    scb->scb_flags &= ~SCB_BUSY;
    int left = scb->scb_flags;
    spin_unlock_bh(&scb->scb_lock);
    release_sock(other);
    ss_hand_over(scb, left);
  }
  sock_put(dst);
  sock_put(src);
  if (release) scb_put(scb);
}

void sendsocket_close(struct sock *sk) {
  if (sk->sk_xmit_sockpipe && sk->sk_user_data) finish_sendsocket(sk, SS_HOW_DST, SS_END_DST_CLOSED);
  if (sk->sk_recv_sockpipe && sk->sk_user_data) finish_sendsocket(sk, SS_HOW_SRC, SS_END_SRC_CLOSED);
}

int sendsocket_dump(struct sock *sk, void *out) {
  auto *scb = (struct sendsocket_cb *)sk->sk_user_data;
  if (!sk->sk_recv_sockpipe || !scb) return 0;
  struct sflow *flow = &scb->scb_flow[(sk->sk_recv_sockpipe >> 1) & 0x7F];
  struct sock *src = flow_src(flow), *dst = flow_dst(flow);
  auto *r = (struct sendsocket_dump_rec *)out;
  r->done = flow->done;
  r->limit = flow->limit;
  r->size = flow->size;
  r->type = flow->type;
  r->waits_on = flow->wq == sk_sleep(src) ? 0 : flow->wq == sk_sleep(dst) ? 1 : -1;
  r->inuse = flow->inuse;
  r->flags = (long)flow->flags;
  r->result = flow->result;
  r->reserved = 0;
  r->src_rcvbuf = src->sk_rcvbuf;
  r->src_rmem_alloc = sk_rmem_alloc_get(src);
  r->src_forward_alloc = src->sk_forward_alloc;
  r->dst_sndbuf = dst->sk_sndbuf;
  r->dst_wmem_queued = dst->sk_wmem_queued;
  r->dst_wmem_alloc = sk_wmem_alloc_get(dst);
  r->dst_forward_alloc = dst->sk_forward_alloc;
  r->dst_space = dst->sk_sndbuf - dst->sk_wmem_queued;
  r->dst_has_space = r->dst_space > 0;
  return 0;
}
