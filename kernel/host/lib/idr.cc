// idr: one flat slot array per idr, replaced whole when it grows; readers under RCU see the
// old or the new array, both valid until a grace period has passed.
#include "linux/idr.h"
#include "linux/kernel.h"
#include "linux/slab.h"
#include "linux/rcupdate.h"
#include "linux/khost.h"
#include "linux/lockcheck.h"

// Hands out the lowest free integer id at or above a requested start and maps it to a pointer.
// Allocation scans the used flags, grows by copying into a larger array, publishes that one and
// leaves the old one to call_rcu. Removal clears a slot and lowers the search hint, so that ids
// below the hint stay taken. Lookup reads the current array without a lock. The functions that
// change an idr take no lock either, so callers must serialise them.
struct idr_slots {
  int size;
  void **ptrs;
  unsigned char *used;
  struct rcu_head rcu;
};

static void slots_free(struct idr_slots *s) {
  kfree(s->ptrs);
  kfree(s->used);
  kfree(s);
}

static void slots_free_rcu(struct rcu_head *h) { slots_free(container_of(h, struct idr_slots, rcu)); }

static struct idr_slots *slots_alloc(int size, gfp_t gfp) {
  struct idr_slots *s = (struct idr_slots *)kzalloc(sizeof(*s), gfp);
  if (!s) return nullptr;
  s->size = size;
  s->ptrs = (void **)kcalloc(size, sizeof(void *), gfp);
  s->used = (unsigned char *)kcalloc(size, 1, gfp);
  if (!s->ptrs || !s->used) {
    slots_free(s);
    return nullptr;
  }
  return s;
}

void idr_init(struct idr *idp) {
  idp->slots = nullptr;
  idp->next = 0;
}

void idr_preload(gfp_t gfp_mask) {
  if (gfp_mask & __GFP_WAIT) might_sleep();
  preempt_disable();
}

void idr_preload_end(void) { preempt_enable(); }

int idr_alloc(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask) {
  if (start < 0) return -EINVAL;
  if (end <= 0) end = INT_MAX;
  if (end <= start) return -ENOSPC;
  if (gfp_mask & __GFP_WAIT) might_sleep();
  if (khost_should_fail("idr", 0)) return -ENOMEM;
  struct idr_slots *s = idp->slots;
  int id = start > idp->next ? start : idp->next;  // below next every id is taken
  while (s && id < s->size && s->used[id]) id++;
  if (id >= end) return -ENOSPC;
  if (!s || id >= s->size) {
    // Doubling goes on until id fits: an empty idr asked for id 40 tries 16, 32, then 64.
    int size = s ? s->size * 2 : 16;
    while (size <= id) size *= 2;
    // The new array is filled before it is published; a preloaded caller may hold a spinlock.
    struct idr_slots *n = slots_alloc(size, gfp_mask & ~__GFP_WAIT);
    if (!n) return -ENOMEM;
    if (s) {
      memcpy(n->ptrs, s->ptrs, s->size * sizeof(void *));
      memcpy(n->used, s->used, s->size);
    }
    rcu_assign_pointer(idp->slots, n);
    if (s) call_rcu(&s->rcu, slots_free_rcu);
    s = n;
  }
  // The flag, not the pointer, marks an id as taken, so a null pointer can be stored under a live
  // id.
  s->used[id] = 1;
  __atomic_store_n(&s->ptrs[id], ptr, __ATOMIC_RELEASE);
  // A start above next may leave free ids between the two, so next must stay: with next 3 and
  // start 10, id 10 is taken while 3 to 9 may still be free.
  if (start <= idp->next) idp->next = id + 1;
  return id;
}

void *idr_find(struct idr *idp, int id) {
  struct idr_slots *s = rcu_dereference(idp->slots);
  if (!s || id < 0 || id >= s->size) return nullptr;
  return __atomic_load_n(&s->ptrs[id], __ATOMIC_ACQUIRE);
}

void idr_remove(struct idr *idp, int id) {
  struct idr_slots *s = idp->slots;
  if (!s || id < 0 || id >= s->size || !s->used[id]) {
    printk(KERN_WARNING "idr_remove called for id=%d which is not allocated.\n", id);
    return;
  }
  s->used[id] = 0;
  __atomic_store_n(&s->ptrs[id], nullptr, __ATOMIC_RELEASE);
  if (id < idp->next) idp->next = id;
}

void *idr_replace(struct idr *idp, void *ptr, int id) {
  struct idr_slots *s = idp->slots;
  if (!s || id < 0 || id >= s->size || !s->used[id]) return ERR_PTR(-ENOENT);
  return __atomic_exchange_n(&s->ptrs[id], ptr, __ATOMIC_ACQ_REL);
}

int idr_for_each(struct idr *idp, int (*fn)(int id, void *p, void *data), void *data) {
  struct idr_slots *s = idp->slots;
  if (!s) return 0;
  for (int id = 0; id < s->size; id++)
    if (s->used[id]) {
      int ret = fn(id, s->ptrs[id], data);
      if (ret) return ret;
    }
  return 0;
}

// Frees the slot arrays only; the stored objects remain the caller's to release.
void idr_destroy(struct idr *idp) {
  struct idr_slots *s = idp->slots;
  idp->slots = nullptr;
  idp->next = 0;
  if (s) call_rcu(&s->rcu, slots_free_rcu);
}
