// Backing of container maps that needs no page tables: kernel chunks, the choice between
// chunks and pages, and the release paths for containers and map lists.
#include "datamover_internal.h"

#include "linux/bitops.h"
#include "linux/bug.h"
#include "linux/errno.h"
#include "linux/kernel.h"
#include "linux/mm_types.h"
#include "linux/percpu.h"
#include "linux/slab.h"

// Gives maps their memory and takes it back. cs_alloc_data backs each map that has none, with a
// chunk if it is marked small and through cm_alloc_data otherwise; a null mm selects a kernel
// chunk, a process's mm a chunk in its area. cm_release_backing undoes this by looking at the
// map's flags, and has to run before cm_free_one, which gives back only the map itself. The
// remaining functions differ in which maps they drop and in what else they detach first.
#define DM_KCHUNK_MAX (4 << 20)

// Index into dm_kmalloc_caches for a chunk of size bytes, as the kernel's own small-object
// caches are indexed; -1 when no cache fits.
static int dm_kmalloc_index(int size) {
  if (size <= 0 || size > DM_KCHUNK_MAX) return -1;
  if (size <= 32) return 5;
  if (size > 64 && size <= 96) return 1;
  if (size > 128 && size <= 192) return 2;
  int bits = 0;
  // Counting the bits of size - 1 keeps exact powers in their own cache: 64 gives 6, 65 to 96 were
  // taken above, and 100 gives 7, a 128-byte object.
  for (unsigned v = (unsigned)size - 1; v; v >>= 1) bits++;
  return bits;
}

static int dm_kmalloc_objsize(int index) { return index == 1 ? 96 : index == 2 ? 192 : 1 << index; }

struct kmem_cache *dm_kmalloc_cache_for(int size) {
  int index = dm_kmalloc_index(size);
  return index < 0 ? nullptr : dm_kmalloc_caches[index];
}

// A chunk from the datamover's kernel caches, for kernel-side containers.
static int cm_alloc_kchunk(struct container_map *cm) {
  int index = dm_kmalloc_index(cm->cm_size);
  void *chunk = index < 0 || !dm_kmalloc_caches[index] ? nullptr : kmem_cache_alloc(dm_kmalloc_caches[index], GFP_USER);
  if (!chunk) {
    dm_stat_inc(DM_STAT_KCHUNK_FAIL);
    return -ENOMEM;
  }
  cm->cm_data = chunk;
  cm->cm_flags |= CMF_KDATA | CMF_SMALL;
  cm->cm_addr = 0;
  dm_stat_inc(DM_STAT_KCHUNKS);
  dm_stat_add(DM_STAT_KCHUNK_BYTES, dm_kmalloc_objsize(index));
  return 0;
}

static void cm_free_kchunk(struct container_map *cm) {
  // The cache and the byte count are both worked out again from cm_size, so it must not change
  // while the chunk is held. A 100-byte chunk was counted as 128 and is taken off as 128.
  int index = dm_kmalloc_index(cm->cm_size);
  kmem_cache_free(dm_kmalloc_caches[index], cm->cm_data);
  cm->cm_data = nullptr;
  dm_stat_dec(DM_STAT_KCHUNKS);
  this_cpu_sub(dm_stats->s[DM_STAT_KCHUNK_BYTES], (u64)dm_kmalloc_objsize(index));
}

int cm_alloc_zone(struct mm_struct *mm, struct container_map *cm) {
  if (!mm) return cm_alloc_kchunk(cm);
  return cm_alloc_zone_user(mm, cm);
}

int cs_alloc_data(struct mm_struct *mm, struct container *c) {
  struct container_map *cm;
  list_for_each_entry(cm, &c->c_maps, cm_link) {
    if (cm->cm_flags & CMF_BACKING) continue;
    int err = (cm->cm_flags & CMF_SMALL) ? cm_alloc_zone(mm, cm) : cm_alloc_data(cm);
    if (err) return err;
    // Builds the region's capacity in its first map, so any shaping must be done before. On an
    // error the maps already backed stay so, for the caller to release.
    cm_first(cm)->cm_rsize += cm->cm_size;
  }
  return 0;
}

void cm_release_backing(struct mm_struct *mm, struct container_map *cm) {
  ASSERT(!(cm->cm_flags & CMF_HOLD));
  if (cm->cm_flags & CMF_PAGE) {
    if (cm->cm_data) cm_put_page(cm);
  } else if (cm->cm_flags & CMF_ZONEDATA) {
    // A zone chunk lives in a process's area: only that process can give it back.
    ASSERT(mm);
    if (mm) cm_free_zone(mm, cm);
  } else if (cm->cm_flags & CMF_KDATA) {
    cm_free_kchunk(cm);
  }
  // Lets a later cs_alloc_data back the map again, and keeps a second release from freeing twice.
  cm->cm_flags &= ~CMF_BACKING;
}

void cm_free(struct list_head *list) {
  struct container_map *cm, *next;
  list_for_each_entry_safe(cm, next, list, cm_link) {
    ASSERT(!(cm->cm_flags & (CMF_IDENT | CMF_MAPPED | CMF_ADDRESS)));
    list_del(&cm->cm_link);
    cm_free_one(cm);
  }
}

// One shared bit is enough to match. Only c_nmaps is kept up to date; c_length and c_truesize are
// not.
void cs_drop_matching(struct mm_struct *mm, struct container *c, int mask) {
  struct container_map *cm, *next;
  list_for_each_entry_safe(cm, next, &c->c_maps, cm_link) {
    if (!(cm->cm_flags & mask)) continue;
    cm_release_backing(mm, cm);
    list_del(&cm->cm_link);
    c->c_nmaps--;
    cm_free_one(cm);
  }
}

// User and zone maps must have been drained to length 0 by now. An emptied held copy goes without
// its page, which belongs to the sender's region. The totals are counted afresh: 100 bytes in a
// 4096-byte map add 100 to c_length but CS_MAP_TRUESIZE + 4096 to c_truesize.
void cs_clean(struct mm_struct *mm, struct container *c) {
  struct container_map *cm, *next;
  int nmaps = 0, length = 0, truesize = CS_CONTAINER_TRUESIZE;
  list_for_each_entry_safe(cm, next, &c->c_maps, cm_link) {
    if (cm->cm_length == 0) {
      list_del(&cm->cm_link);
      if (!(cm->cm_flags & CMF_HOLD)) cm_release_backing(mm, cm);
      cm_free_one(cm);
      continue;
    }
    ASSERT(!(cm->cm_flags & CMF_USERDATA));
    ASSERT(!(cm->cm_flags & CMF_ZONEDATA));
    cm->cm_flags &= ~CMF_COPY;
    nmaps++;
    length += cm->cm_length;
    truesize += CS_MAP_TRUESIZE + cm->cm_size;
  }
  c->c_nmaps = nmaps;
  c->c_length = length;
  c->c_truesize = truesize;
}

// Releases one map of a kernel-side container; such a map is never in a page table.
static void cm_free_data(struct container_map *cm) {
  ASSERT(!(cm->cm_flags & CMF_MAPPED));
  cm_release_backing(nullptr, cm);
  list_del(&cm->cm_link);
  cm_free_one(cm);
}

void cs_destroy(struct container *c) {
  struct container_map *cm, *next;
  list_for_each_entry_safe(cm, next, &c->c_maps, cm_link) cm_free_data(cm);
  c->c_nmaps = 0;
  container_free(c);
}

void cm_drop(struct mm_struct *mm, struct list_head *list) {
  struct container_area *ca = mm ? mm->cs_area : nullptr;
  // Mappings and addresses go before the backing, so that no page is given back while the process
  // can still reach it.
  if (mm) {
    cm_unmap(mm, list);
    cm_remove_addrs(mm, list);
  }
  struct container_map *cm, *next;
  list_for_each_entry_safe(cm, next, list, cm_link) {
    cm_release_backing(mm, cm);
    if ((cm->cm_flags & CMF_IDENT) && ca) cm_remove_id(ca, cm);
    list_del(&cm->cm_link);
    cm_free_one(cm);
  }
  if (ca) wake_up_all(&ca->ca_waitq);
}

// Takes one reference from each region on the chain. With counts 1 and 2, the first region reaches
// 0 and stays on list for cm_drop, while the second moves to kept and remains in the area.
void cm_release_vectors(struct mm_struct *mm, struct list_head *list, struct container_map *chain) {
  struct container_area *ca = mm->cs_area;
  LIST_HEAD(kept);
  int dropped = 0;
  for (struct container_map *first = chain, *next; first; first = next) {
    next = first->cm_next;
    first->cm_refcount--;
    first->cm_cookie = 0;
    if (first->cm_refcount > 0) {
      ca_stat_dec(ca, CA_STAT_EXTRA_REFS);
      cm_append(&kept, first, 1);
    } else {
      dropped++;
    }
  }
  if (!list_empty(&kept)) {
    // This order is needed: cutting the rings empties the list, and no link may be left pointing
    // at kept, which is on the stack.
    cm_unbusy_maps(ca, &kept);
    cm_detach_regions(&kept);
  }
  if (!dropped) {
    cm_unbusy_maps(ca, list);
    cm_detach_regions(list);
  } else {
    cm_drop(mm, list);
  }
}
