// The datamover's system calls that make, drop and share regions (cs_alloc, cs_free,
// cs_clone), the descriptor copy pairs of both layouts and delivery of regions to a process.
#include "datamover_internal.h"

#include "linux/bug.h"
#include "linux/compat.h"
#include "linux/errno.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/mm_types.h"
#include "linux/printk.h"
#include "linux/sched.h"
#include "linux/syscalls.h"
#include "linux/uaccess.h"

/* ---- descriptor copy pairs ---- */

// The 32-bit caller's descriptor.
struct cs_region32 {
  // Five 4-byte fields make 20 bytes with no padding, so unlike the native copy-out nothing has to
  // be cleared before this layout is sent to user space.
  int id;
  u32 addr;
  u32 size;
  u32 offset;
  u32 length;
};
static_assert(sizeof(struct cs_region32) == CS_REGION32_SIZE);

// Faults in every page of a user array before it is copied, yielding between pages when it
// spans more than one. Copy-in reads a byte per page; copy-out faults each page in for
// writing without storing into it, so a store another thread makes meanwhile is kept.
static int cs_pretouch(unsigned long uaddr, unsigned long n, bool write) {
  // An empty array must leave here, because n - 1 below would wrap and give a wrong last page.
  if (!n) return 0;
  unsigned long first = uaddr & PAGE_MASK, last = (uaddr + n - 1) & PAGE_MASK;
  bool yield = first != last;
  for (unsigned long a = first; a <= last; a += PAGE_SIZE) {
    // The first page is touched at uaddr itself, not at its page start. With uaddr 0x1ff0 and n
    // 0x20, the pages are 0x1000 and 0x2000 and the addresses touched are 0x1ff0 and 0x2000.
    unsigned long at = a < uaddr ? uaddr : a;
    if (write) {
      struct mm_struct *mm = current->mm;
      down_read(&mm->mmap_sem);
      // Asks for one page with write set and no page array, so no page reference is returned that
      // would need dropping. mmap_sem must be held across the call.
      long got = get_user_pages(current, mm, at, 1, 1, 0, nullptr, nullptr);
      up_read(&mm->mmap_sem);
      if (got != 1) return -EFAULT;
    } else {
      u8 b;
      if (get_user(b, (const u8 __user *)at)) return -EFAULT;
    }
    if (yield) cond_resched();
  }
  return 0;
}

static long cs_copyin_native(struct cs_region *k, const void __user *u, int count, int *error) {
  unsigned long n = (unsigned long)count * sizeof(struct cs_region);
  *error = cs_pretouch((unsigned long)u, n, false);
  // The copy is still checked after the pretouch, since another thread can unmap the pages in
  // between.
  if (!*error && copy_from_user(k, u, n)) *error = -EFAULT;
  return (long)n;
}

static long cs_copyout_native(void __user *u, const struct cs_region *k, int count, int *error) {
  unsigned long n = (unsigned long)count * sizeof(struct cs_region);
  *error = cs_pretouch((unsigned long)u, n, true);
  if (!*error && copy_to_user(u, k, n)) *error = -EFAULT;
  return (long)n;
}

static long cs_copyin32(struct cs_region *k, const void __user *u, int count, int *error) {
  struct cs_region32 r32[CS_BATCH];
  unsigned long n = (unsigned long)count * sizeof(struct cs_region32);
  // r32 is a fixed array on the stack, so callers must split longer requests into batches of
  // CS_BATCH.
  ASSERT(count <= CS_BATCH);
  *error = cs_pretouch((unsigned long)u, n, false);
  if (!*error && copy_from_user(r32, u, n)) *error = -EFAULT;
  if (*error) return (long)n;
  for (int i = 0; i < count; i++) {
    // Clears the padding words, which have no counterpart in the 32-bit layout.
    k[i] = {};
    k[i].id = r32[i].id;
    k[i].addr = r32[i].addr;  // zero-extended
    k[i].size = r32[i].size;
    k[i].offset = r32[i].offset;
    k[i].length = r32[i].length;
  }
  return (long)n;
}

static long cs_copyout32(void __user *u, const struct cs_region *k, int count, int *error) {
  struct cs_region32 r32[CS_BATCH];
  unsigned long n = (unsigned long)count * sizeof(struct cs_region32);
  ASSERT(count <= CS_BATCH);
  for (int i = 0; i < count; i++) {
    r32[i].id = k[i].id;
    r32[i].addr = (u32)k[i].addr;
    r32[i].size = k[i].size;
    r32[i].offset = k[i].offset;
    r32[i].length = k[i].length;
  }
  *error = cs_pretouch((unsigned long)u, n, true);
  if (!*error && copy_to_user(u, r32, n)) *error = -EFAULT;
  return (long)n;
}

// cs_alloc, cs_free and cs_clone see only struct cs_region; the table passed in decides the user
// layout and how far the user pointer advances per batch.
const struct cs_copyops cs_native_copyops = {cs_copyin_native, cs_copyout_native};
const struct cs_copyops cs_compat_copyops = {cs_copyin32, cs_copyout32};

/* ---- common pieces ---- */

// The caller's area, made with the default size when it has none.
int cs_area_or_init(struct container_area **out) {
  struct mm_struct *mm = current->mm;
  if (!mm->cs_area) {
    // cs_init can fail because another thread of the process won the race, so its error counts
    // only if there is still no area.
    int err = cs_init(CS_DEFAULT_AREA_SIZE);
    if (err && !mm->cs_area) return err;  // another thread may have made it meanwhile
  }
  *out = mm->cs_area;
  return 0;
}

void cs_lookup_fail(const char *who, int id, int err) {
  printk(KERN_ERR "%s cm_lookup FAIL, id: %d process: %s(%d)error:%d\n", who, id, current->comm, current->pid, err);
}

int cs_deliver(struct container *c, void __user *udesc, void __user *uctl, const struct cs_copyops *ops) {
  struct cs_region batch[CS_BATCH];
  int n = 0, k = 0, err = 0;
  char __user *at = (char __user *)udesc;
  for (struct container_map *first = c->c_regions; first; first = first->cm_next) {
    ASSERT(first->cm_flags & CMF_FIRST);
    ASSERT(first->cm_flags & CMF_IDENT);
    struct cs_region *r = &batch[k++];
    *r = {};  // the padding reaches user space too
    r->id = first->cm_id;
    // For a small map cm_addr holds the kernel's zone record, not a user address; the chunk's user
    // address is in cm_data.
    r->addr = (first->cm_flags & CMF_SMALL) ? cm_uaddr(first) : first->cm_addr;
    r->size = (u32)first->cm_rsize;
    r->offset = (u32)first->cm_offset;
    r->length = (u32)first->cm_rlength;
    n++;
    // Flushes on a full batch or on the last region: 10 regions go out as 8 and then 2. An empty
    // chain copies nothing.
    if (k == CS_BATCH || !first->cm_next) {
      at += ops->copyout(at, batch, k, &err);
      if (err) return -EFAULT;
      k = 0;
    }
  }
  if (uctl) {
    u16 flags;
    memcpy(&flags, c->c_ctl, sizeof(flags));
    if (flags & CS_CTL_PRESENT) {
      if (copy_to_user(uctl, c->c_ctl, CS_CTL_SIZE)) return -EFAULT;
    } else {
      // Without control data only the 16-bit flags word is written, as zero, and the rest of the
      // caller's buffer keeps its old contents.
      u16 zero = 0;
      if (copy_to_user(uctl, &zero, sizeof(zero))) return -EFAULT;
    }
  }
  ASSERT(n == c->c_nregions);
  return n;
}

/* ---- cs_alloc ---- */

long cs_alloc(int bytes, void __user *udesc, int regions, const struct cs_copyops *ops) {
  if (bytes <= 0) return 0;
  if (regions < 1) return -EINVAL;
  struct container_area *ca;
  int err = cs_area_or_init(&ca);
  if (err) return err;
  struct mm_struct *mm = current->mm;

  struct container *c = container_alloc();
  if (!c) {
    err = -ENOMEM;
    goto fail_log;
  }
  // Each step runs only if the ones before it succeeded. Ids go to the first maps of the region
  // chain, so the shape must be set first. cs_assign_ids enters each region as busy (owner -1), so
  // a lookup from another thread waits until cm_unbusy_maps.
  err = cs_alloc_maps(c, bytes);
  if (!err) err = cs_shape_empty(c, regions);
  if (!err) err = cs_assign_ids(ca, c->c_regions);
  if (!err) err = cs_assign_addrs(mm, c);
  if (!err) err = cs_alloc_data(mm, c);
  if (!err) err = cs_map(mm, c);
  if (!err) {
    int n = cs_deliver(c, udesc, nullptr, ops);
    if (n >= 0) {
      // Regions are released only after the descriptors have reached the caller; a failed copy-out
      // can thus still drop them while nobody else holds them.
      cm_unbusy_maps(ca, &c->c_maps);
      container_free(c);
      return n;
    }
    err = n;
  }
  // Reached from a failure at any step, so cm_drop has to accept maps that have no ids, addresses
  // or data yet.
  cm_drop(mm, &c->c_maps);
  container_free(c);
fail_log:
  printk(KERN_ERR "--- fail path for alloc\n");
  return err;
}

/* ---- cs_free ---- */

// A cookie that marks one operation's own holds; 0 means none.
static int cs_cookie(struct container_area *ca) {
  int cookie;
  do {
    // The counter wraps through the negative values back to 0, which is skipped because cm_lookup
    // takes 0 as no cookie.
    cookie = atomic_inc_return(&ca->ca_cookie);
  } while (cookie == 0);
  return cookie;
}

void cs_gather_init(struct cs_gather *g) {
  INIT_LIST_HEAD(&g->list);
  g->chain = nullptr;
  // tail points at the link to fill next, so adding a region needs neither a walk nor a special
  // case for the first one.
  g->tail = &g->chain;
}

void cs_gather_add(struct cs_gather *g, struct container_map *first) {
  cm_append(&g->list, first, 1);
  // The link may still name the next region of the chain this one was allocated in; left in place,
  // it would pull regions nobody looked up into this request.
  first->cm_next = nullptr;
  *g->tail = first;
  g->tail = &first->cm_next;
}

void cs_gather_undo(struct container_area *ca, struct cs_gather *g) {
  // Cookies are cleared while the regions are still held. Once they are released, another
  // operation may take one and store its own cookie there.
  for (struct container_map *first = g->chain; first; first = first->cm_next) first->cm_cookie = 0;
  if (!list_empty(&g->list)) {
    cm_unbusy_maps(ca, &g->list);
    cm_detach_regions(&g->list);
  }
  cs_gather_init(g);
}

long cs_free(void __user *udesc, int count, const struct cs_copyops *ops) {
  struct mm_struct *mm = current->mm;
  struct container_area *ca = mm->cs_area;
  if (!ca) return -EEXIST;
  int cookie = cs_cookie(ca);
  struct cs_gather g;
  cs_gather_init(&g);
  struct cs_region batch[CS_BATCH];
  const char __user *at = (const char __user *)udesc;
  int handled = 0;  // entries handled before the last restart
  int err = 0;

  for (int done = 0; done < count;) {
    int k = count - done < CS_BATCH ? count - done : CS_BATCH;
    at += ops->copyin(batch, at, k, &err);
    if (err) goto fail;
    for (int i = 0; i < k; i++) {
      int id = batch[i].id;
      if (id <= 0) continue;
      struct container_map *first;
      err = cm_lookup(ca, id, cookie, &first);
      // For ids 5, 7, 5 the third lookup meets this request's cookie. Regions 5 and 7 are
      // released, handled becomes 2, and 5 is looked up again; if that fails, the call returns 2
      // instead of the error.
      if (err == -EEXIST) {
        // The id came before in this request: drop what was gathered, then look it up again.
        cm_release_vectors(mm, &g.list, g.chain);
        cs_gather_init(&g);
        handled = done + i;
        err = cm_lookup(ca, id, cookie, &first);
      }
      if (err) {
        cs_lookup_fail("cs_free", id, err);
        goto fail;
      }
      cs_gather_add(&g, first);
    }
    done += k;
  }
  // The chain is empty when every entry was skipped or count was not positive.
  if (g.chain) cm_release_vectors(mm, &g.list, g.chain);
  return 0;

fail:
  // Gives back only what was gathered since the last restart; regions released before it stay
  // released.
  cs_gather_undo(ca, &g);
  return handled > 0 ? handled : err;
}

/* ---- cs_clone ---- */

long cs_clone(void __user *udesc, int count, const struct cs_copyops *ops) {
  struct container_area *ca = current->mm->cs_area;
  if (!ca) return -EEXIST;
  struct cs_gather g;
  cs_gather_init(&g);
  struct cs_region batch[CS_BATCH];
  const char __user *at = (const char __user *)udesc;
  int err = 0;

  for (int done = 0; done < count; done += CS_BATCH) {
    int k = count - done < CS_BATCH ? count - done : CS_BATCH;
    at += ops->copyin(batch, at, k, &err);
    if (err) goto fail;
    for (int i = 0; i < k; i++) {
      int id = batch[i].id;
      if (id <= 0) continue;
      struct container_map *first;
      // Cookie 0 turns off cm_lookup's check for an id repeated within the request.
      err = cm_lookup(ca, id, 0, &first);
      if (err) {
        cs_lookup_fail("cs_clone", id, err);
        goto fail;
      }
      cs_gather_add(&g, first);
      // cm_refcount is a plain int, so it is changed only while this call holds the region.
      // Nothing can fail between the gather and this increment, so the chain lists exactly the
      // regions to roll back.
      first->cm_refcount++;
      ca_stat_inc(ca, CA_STAT_EXTRA_REFS);
    }
  }
  // Success also ends the hold, but the added references stay.
  cs_gather_undo(ca, &g);
  return 0;

fail:
  // Must run before cs_gather_undo, which empties the chain and lets other threads take the
  // regions.
  for (struct container_map *first = g.chain; first; first = first->cm_next) {
    first->cm_refcount--;
    ca_stat_dec(ca, CA_STAT_EXTRA_REFS);
  }
  cs_gather_undo(ca, &g);
  return err;
}

/* ---- entry points ---- */

SYSCALL_DEFINE3(cs_alloc, int, bytes, void __user *, desc, int, regions) {
  return cs_alloc(bytes, desc, regions, &cs_native_copyops);
}
SYSCALL_DEFINE2(cs_free, void __user *, desc, int, count) { return cs_free(desc, count, &cs_native_copyops); }
SYSCALL_DEFINE2(cs_clone, void __user *, desc, int, count) { return cs_clone(desc, count, &cs_native_copyops); }

// The descriptor pointer arrives as a 32-bit value and compat_ptr widens it to a user pointer.
long sys32_cs_alloc(int bytes, u32 desc, int regions) {
  return cs_alloc(bytes, compat_ptr(desc), regions, &cs_compat_copyops);
}
long sys32_cs_free(u32 desc, int count) { return cs_free(compat_ptr(desc), count, &cs_compat_copyops); }
long sys32_cs_clone(u32 desc, int count) { return cs_clone(compat_ptr(desc), count, &cs_compat_copyops); }

// 32-bit table thunks: arguments in bx, cx, dx, si, di, bp.
long __ia32_sys32_cs_alloc(const struct pt_regs *r) { return sys32_cs_alloc((int)r->bx, (u32)r->cx, (int)r->dx); }
// The casts keep the low 32 bits of each register, so a count of 0xffffffff becomes -1 and the
// loop in cs_free runs zero times.
long __ia32_sys32_cs_free(const struct pt_regs *r) { return sys32_cs_free((u32)r->bx, (int)r->cx); }
long __ia32_sys32_cs_clone(const struct pt_regs *r) { return sys32_cs_clone((u32)r->bx, (int)r->cx); }
