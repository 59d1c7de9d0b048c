// Containers and container maps: allocation, release, and shaping lists of maps into regions.
#include "datamover_internal.h"

#include "linux/bug.h"
#include "linux/errno.h"
#include "linux/kernel.h"
#include "linux/percpu.h"
#include "linux/slab.h"

// Makes and frees maps and containers, and cuts a container's list of maps into regions. A region
// is a run of neighbours on cm_link from CMF_FIRST to CMF_LAST; first maps are chained through
// cm_next, while in the other maps cm_next points back at their first map. For new buffers
// cs_alloc_maps runs before cs_shape_empty, and cs_adjustsize later spreads the offset and length
// set on a first map over its region. The memory behind the maps is handled elsewhere.
struct container_map *cm_alloc_one(void) {
  struct container_map *cm = (struct container_map *)kmem_cache_zalloc(container_map_cache, GFP_KERNEL);
  if (!cm) {
    dm_stat_inc(DM_STAT_MAP_FAIL);
    return nullptr;
  }
  cm->cm_flags = CMF_FIRST | CMF_LAST;
  INIT_LIST_HEAD(&cm->cm_link);
  dm_stat_inc(DM_STAT_MAPS);
  return cm;
}

static void cm_free_rcu(struct rcu_head *head) {
  struct container_map *cm = container_of(head, struct container_map, cm_rcu);
  kmem_cache_free(container_map_cache, cm);
  dm_stat_dec(DM_STAT_MAPS);
}

// Lookups find maps without a lock, so a map is freed only after a grace period.
void cm_free_one(struct container_map *cm) { call_rcu_sched(&cm->cm_rcu, cm_free_rcu); }

struct container *container_alloc(void) {
  struct container *c = (struct container *)kmem_cache_zalloc(container_cache, GFP_KERNEL);
  if (!c) {
    dm_stat_inc(DM_STAT_CONTAINER_FAIL);
    return nullptr;
  }
  INIT_LIST_HEAD(&c->c_link);
  INIT_LIST_HEAD(&c->c_maps);
  dm_stat_inc(DM_STAT_CONTAINERS);
  return c;
}

// Cuts the maps left on a list into one headless ring per region, so that each delivered
// region's maps can later be taken out without touching another region's links, and ends
// each region's chain link.
void cm_detach_regions(struct list_head *list) {
  while (!list_empty(list)) {
    struct container_map *first = list_first_entry(list, struct container_map, cm_link);
    struct container_map *last = first;
    while (!(last->cm_flags & CMF_LAST) && last->cm_link.next != list) last = cm_next_in_list(last);
    if (first->cm_flags & CMF_FIRST) first->cm_next = nullptr;  // no longer part of a chain
    // The next link of last is used twice before it is overwritten to close the ring. Maps A1 A2
    // B1 leave B1 on the list, with A1 and A2 pointing at each other.
    list->next = last->cm_link.next;
    last->cm_link.next->prev = list;
    first->cm_link.prev = &last->cm_link;
    last->cm_link.next = &first->cm_link;
  }
}

// Maps still on the list are not freed but live on as rings, since their links must not point into
// the freed container. A caller that owns them releases them first.
void container_free(struct container *c) {
  cm_detach_regions(&c->c_maps);
  kmem_cache_free(container_cache, c);
  dm_stat_dec(DM_STAT_CONTAINERS);
}

struct container_map *cm_alloc_append(struct container *c) {
  struct container_map *cm = cm_alloc_one();
  if (!cm) return nullptr;
  list_add_tail(&cm->cm_link, &c->c_maps);
  c->c_nmaps++;
  return cm;
}

// Maps collect on a private list, so -ENOMEM leaves c as it was. Two and a quarter pages give two
// full maps and a quarter-page one with CMF_SMALL; zero or negative bytes add nothing and return
// 0.
int cs_alloc_maps(struct container *c, int bytes) {
  LIST_HEAD(made);
  int n = 0;
  while (bytes > 0) {
    struct container_map *cm = cm_alloc_one();
    if (!cm) {
      struct container_map *next;
      list_for_each_entry_safe(cm, next, &made, cm_link) {
        list_del(&cm->cm_link);
        cm_free_one(cm);
      }
      return -ENOMEM;
    }
    cm->cm_size = bytes < CS_PAGE_SIZE ? bytes : CS_PAGE_SIZE;
    cm->cm_flags = CMF_REGION;
    if (cm->cm_size <= CS_PAGE_SIZE / 2) cm->cm_flags |= CMF_SMALL;
    list_add_tail(&cm->cm_link, &made);
    bytes -= cm->cm_size;
    n++;
  }
  list_splice_tail_init(&made, &c->c_maps);
  c->c_nmaps += n;
  return 0;
}

int cs_shape_empty(struct container *c, int regions) {
  if (regions < 1) return -EINVAL;
  struct container_map **link = &c->c_regions;
  struct list_head *pos = c->c_maps.next;
  int m = c->c_nmaps;
  int r = regions;
  c->c_nregions = 0;
  *link = nullptr;

  while (m > 0 && r > 0 && pos != &c->c_maps) {
    // Rounding the average up to a power of two places all maps within the regions allowed: 7 maps
    // in 3 regions give want 3, 2, 1 and k 4, 2, 1. The cap matters when 3 maps are left for 1
    // region, where k would be 4.
    int want = (m + r - 1) / r;
    int k = 1;
    while (k < want) k <<= 1;
    if (k > m) k = m;

    struct container_map *first = list_entry(pos, struct container_map, cm_link);
    first->cm_flags |= CMF_FIRST;
    first->cm_flags &= ~CMF_LAST;
    if (k > 1) first->cm_flags &= ~CMF_SMALL;
    // A count of maps, not a power of two.
    first->cm_order = k;
    first->cm_next = nullptr;
    struct container_map *last = first;
    for (int i = 1; i < k && last->cm_link.next != &c->c_maps; i++) {
      last = cm_next_in_list(last);
      last->cm_flags &= ~(CMF_FIRST | CMF_LAST | CMF_SMALL);
      last->cm_next = first;
    }
    last->cm_flags |= CMF_LAST;
    *link = first;
    link = &first->cm_next;
    c->c_nregions++;
    m -= k;
    r--;
    pos = last->cm_link.next;
  }
  return 0;
}

// With maps of 4096 bytes, offset 5000 and length 4000 on the first map leave it empty, put 3192
// bytes at offset 904 of the second and 808 at offset 0 of the third. An emptied map keeps its old
// cm_offset, so go by cm_length.
void cs_adjustsize(struct container *c) {
  int offset = 0, length = 0;
  struct container_map *cm;
  list_for_each_entry(cm, &c->c_maps, cm_link) {
    if (cm->cm_flags & (CMF_USERDATA | CMF_ZONEDATA)) continue;
    if (cm->cm_flags & CMF_FIRST) {
      // The previous region's request must have been used up.
      ASSERT(length == 0);
      ASSERT(offset == 0);
      offset = cm->cm_offset;
      length = cm->cm_length;
    }
    if (cm->cm_size <= offset) {
      cm->cm_length = 0;
      offset -= cm->cm_size;
    } else {
      int room = cm->cm_size - offset;
      cm->cm_offset = offset;
      cm->cm_length = length < room ? length : room;
      length -= cm->cm_length;
      offset = 0;
    }
  }
}

// The map must already be on the list. Here cm_rsize sums data: neighbours of 100 and 50 bytes
// become one region with 150 in its first map. Joining adds no chain entry, so the caller's link
// comes back unchanged.
struct container_map **cm_uregion_chain(struct list_head *list, struct container_map *cm, struct container_map **link) {
  ASSERT((cm->cm_flags & CMF_REGION) == CMF_REGION && (cm->cm_flags & (CMF_USERDATA | CMF_ZONEDATA)));
  cm->cm_rsize = cm->cm_length;
  if (cm->cm_link.prev != list) {
    struct container_map *prev = list_entry(cm->cm_link.prev, struct container_map, cm_link);
    if (prev->cm_flags & (CMF_USERDATA | CMF_ZONEDATA)) {
      // Joins the user region just before it.
      struct container_map *first = cm_first(prev);
      prev->cm_flags &= ~CMF_LAST;
      cm->cm_flags &= ~CMF_FIRST;
      cm->cm_next = first;
      first->cm_rsize += cm->cm_length;
      return link;
    }
  }
  cm->cm_next = nullptr;
  *link = cm;
  return &cm->cm_next;
}

void cm_append(struct list_head *list, struct container_map *first, int unlink) {
  if (unlink) ASSERT(first->cm_flags & CMF_FIRST);
  struct container_map *cm = first;
  for (;;) {
    // Read before list_add_tail overwrites the link. Without unlink the old neighbours keep stale
    // pointers, and c_nmaps is left to the caller either way.
    struct list_head *next = cm->cm_link.next;
    bool last = cm->cm_flags & CMF_LAST;
    if (unlink) list_del(&cm->cm_link);
    list_add_tail(&cm->cm_link, list);
    if (last) break;
    cm = list_entry(next, struct container_map, cm_link);
  }
}
