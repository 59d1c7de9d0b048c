// The send of regions over an envoy socket of protocol 0: pages move to the peer's queue,
// bytes that cannot travel as pages are packed into neighbouring pages or copied.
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
    int k = cs_min(n, cm->cm_length);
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
    int k = cs_min(n, cm->cm_length);
    if (k > 0) {
      n -= k;
      if (copy_from_user(dst + n,
                         (const void __user *)(cm_uaddr(cm) + (unsigned long)(cm->cm_offset + cm->cm_length - k)),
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
    int n = cs_min(room, left);
    int err = n > 0 ? cs_take_front(first, (u8 *)page_address(page) + prev->cm_offset + prev->cm_length, n) : 0;
    put_page(page);
    if (err) return err;
    prev->cm_length += n;
    left -= n;
  }
  struct container_map *next = cs_data_neighbour(&c->c_maps, last, 1);
  if (left > 0 && next && next->cm_offset > 0 && (page = cs_own_page(mm, next))) {
    int n = cs_min(next->cm_offset, left);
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
    int rest = left;
    list_for_each_entry(cm, &k->c_maps, cm_link) {
      // A part may be larger than its share of the bytes (a page for a short last piece).
      int n = cm->cm_size < rest ? cm->cm_size : rest;
      cm->cm_flags |= CMF_COPY;
      cm->cm_offset = 0;
      cm->cm_length = n;
      err = cs_take_front(first, (u8 *)cm_kmap(cm), n);
      if (err) break;
      rest -= n;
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
