// The datamover's envoy protocols: protocol 0 carries containers written and read with the
// ordinary socket calls, protocol 7 is its command channel (statistics dump, counter reset).
#include "datamover_internal.h"

#include "envoy_sock.h"
#include "linux/errno.h"
#include "linux/kernel.h"
#include "linux/percpu.h"
#include "linux/preempt.h"
#include "linux/rculist.h"
#include "linux/rcupdate.h"
#include "linux/slab.h"
#include "net/sock.h"

/* ---- protocol 0 ---- */

static int cs_envoy_sendmsg(struct sock *sk, struct envoy_uio *uio, size_t len) {
  // One message must fit the peer's receive buffer: its bytes are all new memory.
  struct envoy_cb *cb = envoy_cb(sk);
  // The peer is read under its lock because the pointer may change as sockets connect and go. A
  // missing peer travels in the same int as a negative error, so one variable carries both
  // outcomes out of the lock.
  read_lock_bh(&cb->en_peerlock);
  int rcvbuf = cb->en_peer ? envoy_sk_rcvbuf(cb->en_peer) : -EPIPE;
  read_unlock_bh(&cb->en_peerlock);
  if (rcvbuf < 0) return rcvbuf;
  // Past this check len fits an int, which the casts below rely on.
  if (len > (size_t)rcvbuf) return -EMSGSIZE;

  struct container *c = container_alloc();
  if (!c) return -ENOMEM;
  // Room is taken before any bytes are copied. From here on each failure must hand it back with
  // envoy_cancel, while a failed reservation has only the empty container to drop.
  int err = envoy_reserve(sk, (int)len);
  if (err) {
    cs_destroy(c);
    return err;
  }
  err = cs_alloc_maps(c, (int)len);
  if (!err) err = cs_alloc_data(nullptr, c);
  if (!err) {
    size_t off = 0;
    struct container_map *cm;
    // Truesize charges a map's whole cm_size, not the bytes used in it; cs_envoy_recvmsg gives
    // back the same amounts.
    c->c_truesize = CS_CONTAINER_TRUESIZE;
    list_for_each_entry(cm, &c->c_maps, cm_link) {
      // A part may be larger than its share of the bytes (a page for a short last piece).
      size_t n = min_t(size_t, (size_t)cm->cm_size, len - off);
      if (envoy_uio_copyin(uio, off, cm_kmap(cm), n)) {
        err = -EFAULT;
        break;
      }
      cm->cm_offset = 0;
      cm->cm_length = (int)n;
      off += n;
      c->c_truesize += CS_MAP_TRUESIZE + cm->cm_size;
    }
    c->c_length = (int)len;
  }
  // Once queued, the container belongs to the queue and a reader may free it, so the return below
  // uses len and not c.
  if (!err) err = envoy_queue_reserved(sk, &c->c_link, (u32)len, (u32)c->c_truesize);
  if (err) {
    cs_destroy(c);
    envoy_cancel(sk, (int)len);
    return err;
  }
  return (int)len;
}

// A stream across the queued containers: what is read completely goes.
static int cs_envoy_recvmsg(struct envoy_batch *batch, struct envoy_uio *uio, size_t len, int) {
  // Queued containers can also come from cs_send_envoy, so maps may start at a nonzero offset.
  size_t copied = 0;
  while (copied < len && !list_empty(&batch->eb_list)) {
    struct container *c = list_first_entry(&batch->eb_list, struct container, c_link);
    while (copied < len && !list_empty(&c->c_maps)) {
      struct container_map *cm = list_first_entry(&c->c_maps, struct container_map, cm_link);
      // With len 100 and maps of 60 and 80 bytes, the first gives 60 and is freed. The second
      // gives 40 and stays at the front with its offset advanced by 40 and 20 bytes left for the
      // next call.
      size_t n = (size_t)cm->cm_length < len - copied ? (size_t)cm->cm_length : len - copied;
      if (n && envoy_uio_copyout(uio, copied, (u8 *)cm_kmap(cm) + cm->cm_offset, n)) return -EFAULT;
      copied += n;
      cm->cm_offset += (int)n;
      cm->cm_length -= (int)n;
      c->c_length -= (int)n;
      batch->eb_bytes += (u32)n;
      if (cm->cm_length == 0) {
        // Taken now, as the map is gone by the time the totals are adjusted.
        int ts = CS_MAP_TRUESIZE + cm->cm_size;
        list_del(&cm->cm_link);
        cm_release_backing(nullptr, cm);
        cm_free_one(cm);
        c->c_nmaps--;
        c->c_truesize -= ts;
        batch->eb_truesize += (u32)ts;
      }
    }
    // Also reached by a container that never had maps, such as one sent with only a control block;
    // it goes without yielding bytes.
    if (list_empty(&c->c_maps)) {
      list_del(&c->c_link);
      container_free(c);
      batch->eb_count++;
      batch->eb_truesize += CS_CONTAINER_TRUESIZE;
    }
  }
  return (int)batch->eb_bytes;
}

static void cs_envoy_purge(struct list_head *queue) {
  // Taken from the front: a container is cache-aligned, and the list head is not one.
  while (!list_empty(queue)) {
    struct container *c = list_first_entry(queue, struct container, c_link);
    list_del(&c->c_link);
    cs_destroy(c);
  }
}

struct envoy_protocol container_envoy_protocol = {
    .ep_link = LIST_HEAD_INIT(container_envoy_protocol.ep_link),
    .ep_protocol = ENVOY_PROTO_CONTAINER,
    .ep_owner = THIS_MODULE,
    .ep_create = nullptr,
    .ep_destroy = nullptr,
    .ep_dequeue = cs_envoy_recvmsg,
    .ep_enqueue = cs_envoy_sendmsg,
    .ep_purge = cs_envoy_purge,
    .ep_setsockopt = nullptr,
    .ep_getsockopt = nullptr,
    .ep_ioctl = nullptr,
    .ep_cmdtbl = nullptr,
    .ep_limit = 0,
};

/* ---- protocol 7 ---- */

#define DM_DUMP_GLOBAL_SIZE (DM_NSTATS * 8)
#define DM_DUMP_AREA_SIZE (8 + 16 + CA_NSTATS * 8)
// The dump has no header or version, so these sizes are the format: 12 global counters, then per
// area 8 + 16 + 20 * 8 = 184 bytes. Adding a counter stops the build here.
static_assert(DM_DUMP_GLOBAL_SIZE == 96 && DM_DUMP_AREA_SIZE == 184);

static void dm_put_u64(u8 **p, u64 v) {
  memcpy(*p, &v, sizeof(v));  // little-endian, as the host
  *p += sizeof(v);
}

// Writes the global counters, then one record per area, then an all-zero record if it fits. Only
// -ENOBUFS leaves the request to be retried.
static int dm_cmd_statsdump(struct envoy_cmdreq *req) {
  int err = envoy_outbuf_alloc(req);
  if (err == -ENOBUFS) return err;  // the reader's queue is full: asked again once it drains
  if (err) return ENVOY_CMD_COMPLETE;
  struct envoy_outbuf *ob = req->cr_reply;
  if (envoy_outbuf_room(ob) < DM_DUMP_GLOBAL_SIZE) return ENVOY_CMD_COMPLETE;

  u8 *p = ob->ob_wptr;
  for (int i = 0; i < DM_NSTATS; i++) dm_put_u64(&p, dm_stat_read(i));
  // The area list is walked under RCU, so nothing up to the unlock may sleep.
  local_bh_disable();
  rcu_read_lock_sched();
  struct container_area *ca;
  list_for_each_entry_rcu(ca, &dm_areas, ca_link) {
    // Records are written whole or not at all.
    if ((size_t)(ob->ob_end - p) < DM_DUMP_AREA_SIZE) break;
    dm_put_u64(&p, (u64)(s64)ca->ca_npages);
    memcpy(p, ca->ca_comm, sizeof(ca->ca_comm));
    p += sizeof(ca->ca_comm);
    for (int i = 0; i < CA_NSTATS; i++) dm_put_u64(&p, ca_stat_read(ca, i));
  }
  rcu_read_unlock_sched();
  local_bh_enable();
  // With room for 464 bytes and two areas, 96 + 2 * 184 fills the reply and no end record follows,
  // so a reader must also stop at the reply's length.
  if ((size_t)(ob->ob_end - p) >= DM_DUMP_AREA_SIZE) {
    memset(p, 0, DM_DUMP_AREA_SIZE);
    p += DM_DUMP_AREA_SIZE;
  }
  ob->ob_wptr = p;
  return ENVOY_CMD_COMPLETE;
}

// Failure and traffic counters: dm_stats 6 .. 11 and each area's ca_stats 11 .. 19.
static int dm_cmd_clear_counters(struct envoy_cmdreq *) {
  int cpu;
  // Covers possible CPUs, not just online ones, since each has its own block of counts.
  for_each_possible_cpu(cpu) {
    struct dm_stat_block *s = per_cpu_ptr(dm_stats, cpu);
    for (int i = DM_STAT_COMPACTIONS; i <= DM_STAT_PAGE_FAIL; i++) __atomic_store_n(&s->s[i], 0, __ATOMIC_RELAXED);
  }
  local_bh_disable();
  rcu_read_lock_sched();
  struct container_area *ca;
  list_for_each_entry_rcu(ca, &dm_areas, ca_link) {
    for_each_possible_cpu(cpu) {
      struct ca_stat_block *s = per_cpu_ptr(ca->ca_stats, cpu);
      // Counters below this range keep their values.
      for (int i = CA_STAT_LOOKUP_WAITS; i <= CA_STAT_NOSPACE; i++) __atomic_store_n(&s->s[i], 0, __ATOMIC_RELAXED);
    }
  }
  rcu_read_unlock_sched();
  local_bh_enable();
  return ENVOY_CMD_COMPLETE;
}

// The zero row ends the table; new commands go before it.
static const struct envoy_cmd fg_cmdtbl[] = {
    {1, dm_cmd_statsdump, nullptr},
    {2, dm_cmd_clear_counters, nullptr},
    {0, nullptr, nullptr},
};

struct envoy_protocol datamover_envoy_protocol = {
    .ep_link = LIST_HEAD_INIT(datamover_envoy_protocol.ep_link),
    .ep_protocol = ENVOY_PROTO_DATAMOVER,
    .ep_owner = THIS_MODULE,
    .ep_create = nullptr,
    .ep_destroy = nullptr,
    .ep_dequeue = envoy_cmd_dequeue,
    .ep_enqueue = envoy_cmd_enqueue,
    .ep_purge = envoy_cmd_purge,
    .ep_setsockopt = nullptr,
    .ep_getsockopt = nullptr,
    .ep_ioctl = nullptr,
    .ep_cmdtbl = fg_cmdtbl,
    .ep_limit = 4008,
};
