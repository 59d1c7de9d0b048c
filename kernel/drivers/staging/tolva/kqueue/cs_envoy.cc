// Regions over envoy sockets of protocol 0: the send that moves pages to the peer's queue,
// the receive that inserts queued pages into the caller's area, and cs_dequeue_limited.
#include "datamover_internal.h"

#include "envoy_sock.h"
#include "linux/bug.h"
#include "linux/errno.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/mm_types.h"
#include "linux/module.h"
#include "linux/printk.h"
#include "linux/sched.h"
#include "linux/uaccess.h"
#include "net/sock.h"

static inline int min_int(int a, int b) { return a < b ? a : b; }

/* ---- envoy send ---- */

// The receive-buffer size of the socket's peer, or -EPIPE without one.
static int cs_peer_rcvbuf(struct sock *sk) {
  struct envoy_cb *cb = envoy_cb(sk);
  read_lock_bh(&cb->en_peerlock);
  int rcvbuf = cb->en_peer ? envoy_sk_rcvbuf(cb->en_peer) : -EPIPE;
  read_unlock_bh(&cb->en_peerlock);
  return rcvbuf;
}

// The page behind a page map that nobody else holds, with a reference for the caller; null
// for any other map. Bytes may be packed into such a page without changing anybody's data.
static struct page *cs_own_page(struct mm_struct *mm, struct container_map *cm) {
  struct page *page = nullptr;
  int others = 0;
  if (cm->cm_flags & (CMF_HOLD | CMF_SMALL)) return nullptr;
  if (cm->cm_flags & CMF_MAPPED) {
    page = cs_area_page(mm, cm->cm_addr);
    others = 1;  // the caller's reference
  } else if ((cm->cm_flags & CMF_PAGE) && cm->cm_data) {
    page = (struct page *)cm->cm_data;
    get_page(page);
    others = 1;
  }
  if (page && page_count(page) - others > 1) {
    put_page(page);
    page = nullptr;
  }
  return page;
}

// The nearest map before (dir -1) or after (dir 1) cm on the list that holds data.
static struct container_map *cs_data_neighbour(struct list_head *list, struct container_map *cm, int dir) {
  for (struct list_head *p = dir < 0 ? cm->cm_link.prev : cm->cm_link.next; p != list;
       p = dir < 0 ? p->prev : p->next) {
    struct container_map *n = list_entry(p, struct container_map, cm_link);
    if (n->cm_length > 0) return n;
  }
  return nullptr;
}

// Copies n bytes from the front of a user region's remaining data into dst.
static int cs_take_front(struct container_map *first, u8 *dst, int n) {
  for (struct container_map *cm = first; n > 0; cm = cm_next_in_list(cm)) {
    int k = min_int(n, cm->cm_length);
    if (k > 0) {
      if (copy_from_user(dst, (const void __user *)(cm_uaddr(cm) + (unsigned long)cm->cm_offset), (size_t)k))
        return -EFAULT;
      cm->cm_offset += k;
      cm->cm_length -= k;
      dst += k;
      n -= k;
    }
    if (cm->cm_flags & CMF_LAST) break;
  }
  return 0;
}

// Copies the last n bytes of a user region's remaining data into dst.
static int cs_take_back(struct container_map *first, struct container_map *last, u8 *dst, int n) {
  for (struct container_map *cm = last; n > 0; cm = list_entry(cm->cm_link.prev, struct container_map, cm_link)) {
    int k = min_int(n, cm->cm_length);
    if (k > 0) {
      n -= k;
      if (copy_from_user(dst + n, (const void __user *)(cm_uaddr(cm) + (unsigned long)(cm->cm_offset + cm->cm_length - k)),
                         (size_t)k))
        return -EFAULT;
      cm->cm_length -= k;
    }
    if (cm == first) break;
  }
  return 0;
}

static int cs_region_bytes(struct container_map *first, struct container_map **last) {
  int n = 0;
  struct container_map *cm = first;
  for (;; cm = cm_next_in_list(cm)) {
    n += cm->cm_length;
    if (cm->cm_flags & CMF_LAST) break;
  }
  *last = cm;
  return n;
}

// Step 4 of the send for one user region (user memory or a zone chunk, whose bytes cannot
// travel as pages): packed behind the data of the page before it, in front of the data of the
// page after it, and the rest copied into fresh kernel maps spliced in before it.
static int cs_pack_user_region(struct mm_struct *mm, struct container *c, struct container_map *first) {
  struct container_map *last;
  int left = cs_region_bytes(first, &last);
  struct container_map *prev = cs_data_neighbour(&c->c_maps, first, -1);
  struct page *page;
  if (left > 0 && prev && (page = cs_own_page(mm, prev))) {
    int room = prev->cm_size - prev->cm_offset - prev->cm_length;
    int n = min_int(room, left);
    int err = n > 0 ? cs_take_front(first, (u8 *)page_address(page) + prev->cm_offset + prev->cm_length, n) : 0;
    put_page(page);
    if (err) return err;
    prev->cm_length += n;
    left -= n;
  }
  struct container_map *next = cs_data_neighbour(&c->c_maps, last, 1);
  if (left > 0 && next && next->cm_offset > 0 && (page = cs_own_page(mm, next))) {
    int n = min_int(next->cm_offset, left);
    int err = cs_take_back(first, last, (u8 *)page_address(page) + next->cm_offset - n, n);
    put_page(page);
    if (err) return err;
    next->cm_offset -= n;
    next->cm_length += n;
    left -= n;
  }
  if (left == 0) return 0;

  struct container *k = container_alloc();
  if (!k) return -ENOMEM;
  int err = cs_alloc_maps(k, left);
  if (!err) err = cs_alloc_data(nullptr, k);
  struct container_map *cm;
  if (!err) {
    list_for_each_entry(cm, &k->c_maps, cm_link) {
      cm->cm_flags |= CMF_COPY;
      cm->cm_offset = 0;
      cm->cm_length = cm->cm_size;
      err = cs_take_front(first, (u8 *)cm_kmap(cm), cm->cm_size);
      if (err) break;
    }
  }
  if (err) {
    cs_destroy(k);
    return err;
  }
  list_splice_tail_init(&k->c_maps, &first->cm_link);  // just before the region
  container_free(k);
  return 0;
}

// Undoes the part of a send made before its container was queued.
static void cs_send_envoy_undo(struct container_area *ca, struct container *c, struct container_map *shared, int keep) {
  struct container_map *cm, *next;
  list_for_each_entry_safe(cm, next, &c->c_maps, cm_link) {
    if (cm->cm_flags & CMF_COPY) {
      cm_release_backing(nullptr, cm);
    } else if (!(cm->cm_flags & (CMF_USERDATA | CMF_HOLD))) {
      continue;  // a region of the sender's
    }
    list_del(&cm->cm_link);
    cm_free_one(cm);
  }
  if (!list_empty(&c->c_maps)) {
    cm_unbusy_maps(ca, &c->c_maps);
    cm_detach_regions(&c->c_maps);
  }
  for (struct container_map *first = shared, *nx; first; first = nx) {
    nx = first->cm_next;
    first->cm_next = nullptr;
    cm_unbusy_adjust_chain(ca, first, keep ? 1 : 0);
  }
  container_free(c);
}

// A copy of each map of a shared region, appended to c: it takes the page along read-only
// and leaves the region with the sender. Null when a map cannot be had.
struct container_map *cs_hold_copies(struct container *c, struct container_map *first) {
  struct container_map *copy_first = nullptr;
  for (struct container_map *cm = first;; cm = cm_next_in_list(cm)) {
    struct container_map *copy = cm_alloc_append(c);
    if (!copy) return nullptr;
    if (!copy_first) copy_first = copy;
    copy->cm_size = cm->cm_size;
    copy->cm_offset = cm->cm_offset;
    copy->cm_length = cm->cm_length;
    copy->cm_order = cm->cm_order;
    copy->cm_data = cm->cm_data;
    copy->cm_addr = cm->cm_addr;
    copy->cm_rsize = cm->cm_rsize;
    copy->cm_rlength = cm->cm_rlength;
    copy->cm_flags = (cm->cm_flags & ~(CMF_IDENT | CMF_ADDRESS)) | CMF_HOLD;
    copy->cm_next = (cm->cm_flags & CMF_FIRST) ? nullptr : copy_first;
    if (cm->cm_flags & CMF_LAST) return copy_first;
  }
}

long cs_send_envoy(struct sock *sk, void __user *udesc, int count, int flags, const void __user *uctl,
                   const struct cs_copyops *ops) {
  struct mm_struct *mm = current->mm;
  struct container_area *ca = mm->cs_area;
  if (!ca) return -EEXIST;
  ca_stat_inc(ca, CA_STAT_ENVOY_SENDS);
  struct container *c = container_alloc();
  if (!c) return -ENOMEM;
  const int keep = flags & CS_SEND_KEEP;
  struct container_map *shared = nullptr, **shared_tail = &shared;
  struct container_map *uchain = nullptr, **ulink = &uchain;
  struct cs_region batch[CS_BATCH];
  const char __user *at = (const char __user *)udesc;
  u64 total = 0, copied = 0;
  int reserved = -1;  // bytes reserved at the peer, once reserved
  int err = 0;

  // 1. The control block.
  if (uctl) {
    if (copy_from_user(c->c_ctl, uctl, CS_CTL_SIZE)) {
      err = -EFAULT;
      goto fail;
    }
    c->c_ctl[0] |= CS_CTL_PRESENT;
  }

  // 2. The entries.
  for (int done = 0; done < count;) {
    int k = count - done < CS_BATCH ? count - done : CS_BATCH;
    at += ops->copyin(batch, at, k, &err);
    if (err) goto fail;
    for (int i = 0; i < k; i++) {
      const struct cs_region *r = &batch[i];
      if (r->id == 0) continue;
      if (r->id < 0) {
        if ((int)r->length < 0) {
          printk(KERN_ERR "%s invalid length: %d\n", current->comm, (int)r->length);
          err = -EINVAL;
          goto fail;
        }
        struct container_map *cm = cm_alloc_append(c);
        if (!cm) {
          err = -ENOMEM;
          goto fail;
        }
        cm->cm_flags = CMF_REGION | CMF_USERDATA;
        cm->cm_data = (void *)(unsigned long)(r->addr + r->offset);
        cm->cm_size = (int)r->length;
        cm->cm_length = (int)r->length;
        ulink = cm_uregion_chain(&c->c_maps, cm, ulink);
        total += r->length;
        copied += r->length;
        continue;
      }
      struct container_map *first;
      err = cm_lookup(ca, r->id, 0, &first);
      if (err) {
        printk(KERN_ERR "%s cm_lookup FAIL, id: %dprocess: %s(%d)error:%d\n", "cs_send_envoy", r->id, current->comm,
               current->pid, err);
        goto fail;
      }
      if (keep) {
        first->cm_refcount++;
        ca_stat_inc(ca, CA_STAT_EXTRA_REFS);
      }
      struct container_map *sfirst = first;
      if (first->cm_refcount > 1) {
        ca_stat_inc(ca, CA_STAT_SHARED_SENDS);
        first->cm_next = nullptr;
        *shared_tail = first;
        shared_tail = &first->cm_next;
        sfirst = cs_hold_copies(c, first);
        if (!sfirst) {
          err = -ENOMEM;
          goto fail;
        }
      } else {
        cm_append(&c->c_maps, first, 1);
      }
      if (!cs_range_fits(r->offset, r->length, sfirst->cm_rsize)) {
        err = -EINVAL;
        goto fail;
      }
      sfirst->cm_offset = (int)r->offset;
      sfirst->cm_length = (int)r->length;
      if (sfirst->cm_flags & CMF_ZONEDATA) {
        ulink = cm_uregion_chain(&c->c_maps, sfirst, ulink);
        copied += r->length;
      }
      total += r->length;
    }
    done += k;
  }
  // What the queue counts in ints, and what takes new memory, stay within bounds.
  if (total > INT_MAX) {
    err = -EMSGSIZE;
    goto fail;
  }
  {
    int rcvbuf = cs_peer_rcvbuf(sk);
    if (rcvbuf < 0) {
      err = rcvbuf;
      goto fail;
    }
    if (copied > (u64)rcvbuf) {
      err = -EMSGSIZE;
      goto fail;
    }
  }

  // 3. Room at the peer.
  err = envoy_reserve(sk, (int)total);
  if (err) goto fail;
  reserved = (int)total;
  cs_adjustsize(c);

  // 4. Bytes that cannot travel as pages.
  for (struct container_map *first = uchain, *nx; first; first = nx) {
    nx = first->cm_next;
    err = cs_pack_user_region(mm, c, first);
    if (err) goto fail;
  }

  // 5. The pages leave the sender (held copies stay mapped read-only); consumed maps go.
  cm_unmap(mm, &c->c_maps);
  cm_remove_addrs(mm, &c->c_maps);
  cm_remove_ids(ca, &c->c_maps);
  cs_clean(mm, c);

  // 6. The shared regions stay, with one reference fewer.
  for (struct container_map *first = shared, *nx; first; first = nx) {
    nx = first->cm_next;
    first->cm_next = nullptr;
    cm_unbusy_adjust_chain(ca, first, 1);
  }

  // 7. Queued in the room reserved; what the container does not use goes back first. A send
  // of nothing queues nothing: an empty container would read as the end of the stream.
  if (reserved > c->c_length) envoy_cancel(sk, reserved - c->c_length);
  if (c->c_nmaps == 0 && !uctl) {
    cs_destroy(c);
    return 0;
  }
  {
    int length = c->c_length;
    err = envoy_queue_reserved(sk, &c->c_link, (u32)length, (u32)c->c_truesize);
    if (err) {
      envoy_cancel(sk, length);
      cs_destroy(c);
      return err;
    }
    return length;
  }

fail:
  if (reserved >= 0) envoy_cancel(sk, reserved);
  cs_send_envoy_undo(ca, c, shared, keep);
  return err;
}

/* ---- taking containers off a batch ---- */

static void cs_batch_take(struct envoy_batch *batch, struct container *c) {
  list_del_init(&c->c_link);
  batch->eb_count++;
  batch->eb_bytes += (u32)c->c_length;
  batch->eb_truesize += (u32)c->c_truesize;
}

void cs_requeue_container(struct envoy_batch *batch, struct container *c) {
  list_add(&c->c_link, &batch->eb_list);
  batch->eb_count--;
  batch->eb_bytes -= (u32)c->c_length;
  batch->eb_truesize -= (u32)c->c_truesize;
}

// Copies n bytes at offset off of map from into the start of map to (both kernel-side).
static void cs_copy_part(struct container_map *to, struct container_map *from, int off, int n) {
  memcpy(cm_kmap(to), (u8 *)cm_kmap(from) + from->cm_offset + off, (size_t)n);
  to->cm_offset = 0;
  to->cm_length = n;
}

struct container *cs_dequeue_limited(struct envoy_batch *batch, int limit, int maplimit, int *errp) {
  int bytes = limit > 0 ? limit : INT_MAX, maps = maplimit > 0 ? maplimit : INT_MAX;
  *errp = 0;

  // Plan: the containers taken whole, and where the last one is cut (and split).
  struct container *stop = nullptr, *c;
  struct container_map *cut = nullptr;  // first map not taken, or the map split
  bool split = false;
  // (Walked by list links: a container is cache-aligned, and the list head is not one.)
  for (struct list_head *pos = batch->eb_list.next; pos != &batch->eb_list; pos = pos->next) {
    c = list_entry(pos, struct container, c_link);
    if (bytes <= 0 || maps <= 0) break;
    struct container_map *cm;
    list_for_each_entry(cm, &c->c_maps, cm_link) {
      if (bytes <= 0 || maps <= 0) {
        cut = cm;
        break;
      }
      if (cm->cm_length <= bytes) {
        bytes -= cm->cm_length;
        maps--;
        continue;
      }
      cut = cm;
      split = true;
      break;
    }
    stop = c;
    if (cut) break;
  }
  if (!stop) return nullptr;

  // Everything a cut needs is had before anything changes.
  struct container_map *part = nullptr;
  struct container *rest = nullptr;
  if (split) {
    part = cm_alloc_one();
    if (part && cm_alloc_data(part)) {
      cm_free_one(part);
      part = nullptr;
    }
    if (!part) goto nomem;
  }
  if (cut) {
    rest = container_alloc();
    if (!rest) goto nomem;
  }

  {
    struct container *merged = nullptr;
    for (;;) {
      c = list_first_entry(&batch->eb_list, struct container, c_link);
      cs_batch_take(batch, c);
      bool last = c == stop;
      if (last && cut) {
        if (split) {
          // The smaller side goes into the new page.
          int front = bytes, back = cut->cm_length - bytes;
          part->cm_flags = CMF_REGION | CMF_PAGE;
          if (front < back) {
            cs_copy_part(part, cut, 0, front);
            cut->cm_offset += front;
            cut->cm_length -= front;
            list_add_tail(&part->cm_link, &cut->cm_link);
          } else {
            cs_copy_part(part, cut, front, back);
            cut->cm_length = front;
            list_add(&part->cm_link, &cut->cm_link);
            cut = part;
          }
          c->c_nmaps++;
          c->c_truesize += CS_MAP_TRUESIZE + CS_PAGE_SIZE;
        }
        // The maps from the cut on go back to the head of the batch as a container.
        int taken_truesize = CS_CONTAINER_TRUESIZE;
        struct container_map *cm;
        list_for_each_entry(cm, &c->c_maps, cm_link) {
          if (cm == cut) break;
          taken_truesize += CS_MAP_TRUESIZE + cm->cm_size;
        }
        while (&cut->cm_link != &c->c_maps) {
          struct container_map *nx = cm_next_in_list(cut);
          list_move_tail(&cut->cm_link, &rest->c_maps);
          rest->c_nmaps++;
          rest->c_length += cut->cm_length;
          cut = nx;
        }
        rest->c_truesize = c->c_truesize - taken_truesize;
        c->c_nmaps -= rest->c_nmaps;
        c->c_length -= rest->c_length;
        c->c_truesize = taken_truesize;
        list_add(&rest->c_link, &batch->eb_list);
        batch->eb_count--;
        batch->eb_bytes -= (u32)rest->c_length;
        batch->eb_truesize -= (u32)rest->c_truesize;
      }
      if (!merged) {
        merged = c;
      } else {
        list_splice_tail_init(&c->c_maps, &merged->c_maps);
        merged->c_nmaps += c->c_nmaps;
        merged->c_length += c->c_length;
        merged->c_truesize += c->c_truesize - CS_CONTAINER_TRUESIZE;
        merged->c_ctl[0] &= (u8)~CS_CTL_PRESENT;
        container_free(c);
      }
      if (last) return merged;
    }
  }

nomem:
  if (part) {
    cm_put_page(part);
    cm_free_one(part);
  }
  *errp = -ENOMEM;
  return nullptr;
}
EXPORT_SYMBOL(cs_dequeue_limited);

/* ---- envoy receive ---- */

static bool cs_full_page(const struct container_map *cm) {
  return (cm->cm_flags & CMF_PAGE) && cm->cm_offset == 0 && cm->cm_length == CS_PAGE_SIZE;
}

// Step 3: every map its own region, then (with too few descriptors) runs of page maps whose
// data joins up become one region. Returns the number of regions.
static int cs_shape_received(struct container *c, int count) {
  struct container_map **link = &c->c_regions;
  struct container_map *cm;
  c->c_nregions = 0;
  *link = nullptr;
  bool absorb = c->c_nmaps > count;
  for (cm = list_first_entry(&c->c_maps, struct container_map, cm_link); &cm->cm_link != &c->c_maps;) {
    struct container_map *first = cm;
    first->cm_flags = (first->cm_flags & ~CMF_REGION) | CMF_FIRST;
    first->cm_rsize = first->cm_size;
    first->cm_rlength = first->cm_length;
    first->cm_order = 1;
    first->cm_next = nullptr;
    struct container_map *last = first;
    bool runs_to_end = (first->cm_flags & CMF_PAGE) && first->cm_offset + first->cm_length == first->cm_size;
    while (absorb && runs_to_end && last->cm_link.next != &c->c_maps) {
      struct container_map *nx = cm_next_in_list(last);
      if (!(nx->cm_flags & CMF_PAGE) || nx->cm_offset != 0) break;
      nx->cm_flags &= ~CMF_REGION;
      nx->cm_next = first;
      first->cm_rsize += nx->cm_size;
      first->cm_rlength += nx->cm_length;
      first->cm_order++;
      last = nx;
      runs_to_end = nx->cm_length == nx->cm_size;
    }
    last->cm_flags |= CMF_LAST;
    *link = first;
    link = &first->cm_next;
    c->c_nregions++;
    cm = list_entry(last->cm_link.next, struct container_map, cm_link);
  }
  return c->c_nregions;
}

// A destination for compaction at cm: cm itself when it is a page nobody else holds (its data
// moved to the start), else a new page put in front of it.
static struct container_map *cs_compact_dest(struct container_map *cm) {
  if ((cm->cm_flags & CMF_PAGE) && page_count((struct page *)cm->cm_data) == 1) {
    if (cm->cm_offset > 0) {
      u8 *p = (u8 *)cm_kmap(cm);
      memmove(p, p + cm->cm_offset, (size_t)cm->cm_length);
      cm->cm_offset = 0;
    }
    return cm;
  }
  struct container_map *n = cm_prepend_page(cm);
  if (n) {
    n->cm_flags |= CMF_REGION;
    n->cm_offset = 0;
    n->cm_length = 0;
  }
  return n;
}

// Step 4: packs the data from the first map that is not a full page on into as few pages
// as it fills.
static int cs_compact(struct container *c) {
  struct container_map *cm, *dest = nullptr;
  bool started = false;
  list_for_each_entry(cm, &c->c_maps, cm_link) {
    if (!started && cs_full_page(cm)) continue;
    started = true;
    if (!dest) {
      dest = cs_compact_dest(cm);
      if (!dest) return -ENOMEM;
      if (dest == cm) {
        if (dest->cm_length == CS_PAGE_SIZE) dest = nullptr;
        continue;
      }
    }
    while (cm->cm_length > 0) {
      int n = min_int(CS_PAGE_SIZE - dest->cm_length, cm->cm_length);
      memcpy((u8 *)cm_kmap(dest) + dest->cm_length, (u8 *)cm_kmap(cm) + cm->cm_offset, (size_t)n);
      dest->cm_length += n;
      cm->cm_offset += n;
      cm->cm_length -= n;
      if (dest->cm_length == CS_PAGE_SIZE) {
        dest = nullptr;
        if (cm->cm_length > 0) {
          dest = cs_compact_dest(cm);
          if (!dest) return -ENOMEM;
          if (dest == cm) {
            if (dest->cm_length == CS_PAGE_SIZE) dest = nullptr;
            break;
          }
        }
      }
    }
  }
  return started ? 0 : -EDEADLK;
}

// Step 5: a region made of a kernel chunk moves into a zone chunk of the caller's area. The
// new maps take the old ones' places in the region chain; the old maps stay on the list.
static int cs_kchunks_to_zones(struct mm_struct *mm, struct container *c, struct list_head *zones) {
  for (struct container_map **link = &c->c_regions; *link; link = &(*link)->cm_next) {
    struct container_map *old = *link;
    if (!(old->cm_flags & CMF_KDATA)) continue;
    struct container_map *n = cm_alloc_one();
    if (!n) return -ENOMEM;
    list_add_tail(&n->cm_link, zones);
    n->cm_size = old->cm_size;
    n->cm_flags = CMF_REGION;
    int err = cm_alloc_zone(mm, n);
    if (err) return err;
    if (copy_to_user((void __user *)cm_uaddr(n), (u8 *)old->cm_data + old->cm_offset, (size_t)old->cm_length))
      return -EFAULT;
    n->cm_offset = 0;
    n->cm_length = old->cm_length;
    n->cm_rsize = n->cm_size;
    n->cm_rlength = old->cm_length;
    n->cm_next = old->cm_next;
    *link = n;
  }
  return 0;
}

int cs_recv_envoy(struct envoy_batch *batch, void *arg) {
  struct cs_recv_ctx *ctx = (struct cs_recv_ctx *)arg;
  struct mm_struct *mm = current->mm;
  struct container_area *ca = mm->cs_area;
  struct container *c;
  LIST_HEAD(zones);
  int err = 0;

  // 1. A container off the batch.
  if (ctx->limit) {
    c = cs_dequeue_limited(batch, ctx->limit, 0, &err);
    if (!c) return err ? err : -EAGAIN;
  } else {
    if (list_empty(&batch->eb_list)) return -EAGAIN;
    c = list_first_entry(&batch->eb_list, struct container, c_link);
    cs_batch_take(batch, c);
  }
  ca_stat_inc(ca, CA_STAT_ENVOY_RECVS);

  // 2. Too few descriptors, and the caller wants to know.
  if ((ctx->flags & CS_RECV_OVERFLOW) && c->c_nmaps > ctx->count) {
    err = cs_put_counts(ctx->udesc, ctx->ops, (u32)c->c_nmaps, (u32)c->c_length) ? -EFAULT : -EOVERFLOW;
    goto requeue;
  }

  // 3, 4. Shape, compacting while there are more regions than descriptors.
  while (cs_shape_received(c, ctx->count) > ctx->count && c->c_nmaps > ctx->count) {
    dm_stat_inc(DM_STAT_COMPACTIONS);
    err = cs_compact(c);
    cs_clean(nullptr, c);
    if (err) goto requeue;
  }

  // 5, 6. Into the caller's area.
  err = cs_kchunks_to_zones(mm, c, &zones);
  if (!err) err = cs_assign_ids(ca, c->c_regions);
  if (!err) err = cs_assign_addrs(mm, c);
  if (!err) err = cs_map(mm, c);
  if (!err) {
    int n = cs_deliver(c, ctx->udesc, ctx->uctl, ctx->ops);
    if (n >= 0) {
      // 7. The kernel chunks that zone chunks replaced go.
      struct container_map *cm, *nx;
      list_for_each_entry_safe(cm, nx, &c->c_maps, cm_link) {
        if (!(cm->cm_flags & CMF_KDATA)) continue;
        cm_release_backing(nullptr, cm);
        list_del(&cm->cm_link);
        cm_free_one(cm);
      }
      list_splice_tail_init(&zones, &c->c_maps);
      cm_unbusy_maps(ca, &c->c_maps);
      container_free(c);
      return n;
    }
    err = n;
  }

  // Back out of the area: pages, addresses and ids, and the zone chunks made.
  cm_unmap(mm, &c->c_maps);
  cm_remove_addrs(mm, &c->c_maps);
  cm_remove_ids(ca, &c->c_maps);
  cm_remove_ids(ca, &zones);
  {
    struct container_map *cm, *nx;
    list_for_each_entry_safe(cm, nx, &zones, cm_link) {
      cm_release_backing(mm, cm);
      list_del(&cm->cm_link);
      cm_free_one(cm);
    }
  }
requeue:
  cs_requeue_container(batch, c);
  return err;
}
