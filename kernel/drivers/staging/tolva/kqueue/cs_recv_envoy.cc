// The receive of containers off an envoy socket of protocol 0 into the caller's area, and
// cs_dequeue_limited, which takes a bounded amount off the front of a batch.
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
      int n = cs_min(CS_PAGE_SIZE - dest->cm_length, cm->cm_length);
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
