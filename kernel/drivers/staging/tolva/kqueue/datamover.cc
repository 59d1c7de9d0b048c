// Datamover start-up, counters, the hook table, areas and their teardown, region ids,
// ownership and lookup.
#include "datamover_internal.h"

#include "alist.h"
#include "envoy.h"
#include "linux/bug.h"
#include "linux/errno.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/mm_types.h"
#include "linux/module.h"
#include "linux/percpu.h"
#include "linux/printk.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/syscalls.h"
#include "linux/tolva_hooks.h"

LIST_HEAD(dm_areas);
DEFINE_SPINLOCK(dm_area_lock);
struct kmem_cache *dm_kmalloc_caches[DM_NKMALLOC];
struct dm_stat_block *dm_stats;
struct kmem_cache *container_map_cache;
struct kmem_cache *container_cache;
struct cs_hook_ops *prev_cs_hook;

// Names of the kernel chunk caches, each in a buffer of its own.
static char dm_kmalloc_names[DM_NKMALLOC][50];
// Last owner token handed out (under dm_area_lock).
static u32 dm_last_token;

struct cs_hook_ops datamover_funcs = {
    .exit_container = cs_exit_container,
    .get_area_usedpages = cs_get_area_usedpages,
};

u64 dm_stat_read(int idx) {
  u64 sum = 0;
  int cpu;
  if (!dm_stats) return 0;
  for_each_possible_cpu(cpu) sum += __atomic_load_n(&per_cpu_ptr(dm_stats, cpu)->s[idx], __ATOMIC_RELAXED);
  return sum;
}

u64 ca_stat_read(struct container_area *ca, int idx) {
  u64 sum = 0;
  int cpu;
  for_each_possible_cpu(cpu) sum += __atomic_load_n(&per_cpu_ptr(ca->ca_stats, cpu)->s[idx], __ATOMIC_RELAXED);
  return sum;
}

/* ---- region ids ---- */

// Table t (0 .. 31) holds ids t x 2^20 + 1 .. (t + 1) x 2^20 - 1; table 32 holds 0x2000001 ..
// 0x7FFFFFFE. Each table's idr is indexed from the table's base, so that the slot of an id is
// its distance from that base.
#define CS_ID_SPILL 32
#define CS_ID_SHIFT 20
#define CS_ID_SPILL_BASE 0x2000000
#define CS_ID_MAX 0x7FFFFFFE

int cs_id_table(int id) { return id > 0x1FFFFFF ? CS_ID_SPILL : id >> CS_ID_SHIFT; }

static int cs_id_base(int t) { return t == CS_ID_SPILL ? CS_ID_SPILL_BASE : t << CS_ID_SHIFT; }
static int cs_id_limit(int t) {  // one past the highest index of table t
  return t == CS_ID_SPILL ? CS_ID_MAX - CS_ID_SPILL_BASE + 1 : 1 << CS_ID_SHIFT;
}

struct container_map *cs_id_find(struct container_area *ca, int id) {
  if (id <= 0) return nullptr;
  int t = cs_id_table(id);
  return (struct container_map *)idr_find(&ca->ca_idr[t], id - cs_id_base(t));
}

int cs_assign_ids(struct container_area *ca, struct container_map *chain) {
  for (struct container_map *cm = chain; cm; cm = cm->cm_next) {
    ASSERT(cm->cm_flags & CMF_FIRST);
    ASSERT(!(cm->cm_flags & CMF_IDENT));
    atomic_set(&cm->cm_owner, -1);
    cm->cm_id = 0;
    int t = smp_processor_id() % 32;
    int idx;
    for (;;) {
      mutex_lock(&ca->ca_idr_lock[t]);
      idr_preload(GFP_KERNEL);
      idx = idr_alloc(&ca->ca_idr[t], cm, 1, cs_id_limit(t), GFP_NOWAIT);
      idr_preload_end();
      mutex_unlock(&ca->ca_idr_lock[t]);
      if (idx == -EAGAIN) continue;
      if (idx == -ENOSPC && t != CS_ID_SPILL) {
        // This CPU's table is full: spill to the shared table.
        t = CS_ID_SPILL;
        continue;
      }
      break;
    }
    if (idx < 0) {
      ca_stat_inc(ca, CA_STAT_IDR_FAIL);
      return idx;
    }
    cm->cm_id = cs_id_base(t) + idx;
    cm->cm_flags |= CMF_IDENT;
    cm->cm_refcount = 1;
    ca_stat_inc(ca, CA_STAT_IDENT);
  }
  return 0;
}

// Removes the id of one identified map (the region's first map).
void cm_remove_id(struct container_area *ca, struct container_map *cm) {
  int t = cs_id_table(cm->cm_id);
  mutex_lock(&ca->ca_idr_lock[t]);
  idr_remove(&ca->ca_idr[t], cm->cm_id - cs_id_base(t));
  mutex_unlock(&ca->ca_idr_lock[t]);
  cm->cm_flags &= ~CMF_IDENT;
  ca_stat_dec(ca, CA_STAT_IDENT);
}

void cm_remove_ids(struct container_area *ca, struct list_head *list) {
  struct container_map *cm;
  list_for_each_entry(cm, list, cm_link) {
    if (!(cm->cm_flags & CMF_IDENT)) continue;
    ASSERT(atomic_read(&cm->cm_owner) == -1);
    cm_remove_id(ca, cm);
    cm->cm_refcount--;
    ASSERT(cm->cm_refcount == 0);
  }
  if (waitqueue_active(&ca->ca_waitq)) wake_up_all(&ca->ca_waitq);
}

/* ---- ownership ---- */

// The area whose token is tok, for messages; walked with bottom halves off.
static void dm_owner_name(int tok, char *buf) {
  struct container_area *ca;
  strcpy(buf, "unknown");
  spin_lock_bh(&dm_area_lock);
  list_for_each_entry(ca, &dm_areas, ca_link) {
    if (ca->ca_owner == tok) {
      memcpy(buf, ca->ca_comm, sizeof(ca->ca_comm));
      buf[sizeof(ca->ca_comm) - 1] = 0;
      break;
    }
  }
  spin_unlock_bh(&dm_area_lock);
}

// True when a waiter has a reason to look again: the id is gone or the region is free.
static bool cm_lookup_ready(struct container_area *ca, int id) {
  rcu_read_lock_sched();
  struct container_map *cm = cs_id_find(ca, id);
  bool ready = !cm || atomic_read(&cm->cm_owner) == ca->ca_owner;
  rcu_read_unlock_sched();
  return ready;
}

int cm_lookup(struct container_area *ca, int id, int cookie, struct container_map **out) {
  long left = 1000;  // jiffies
  bool waited = false;

  for (;;) {
    // The map may be freed by its holder as soon as it leaves the table; find and take it
    // inside one read section so that it cannot go away in between.
    rcu_read_lock_sched();
    struct container_map *cm = cs_id_find(ca, id);
    if (!cm) {
      rcu_read_unlock_sched();
      return -ENOENT;
    }
    if (atomic_cmpxchg(&cm->cm_owner, ca->ca_owner, -1) == ca->ca_owner) {
      cm->cm_cookie = cookie;
      rcu_read_unlock_sched();
      *out = cm;
      return 0;
    }
    if (cookie && cm->cm_cookie == cookie) {
      rcu_read_unlock_sched();
      *out = cm;
      return -EEXIST;
    }
    rcu_read_unlock_sched();

    if (!waited) {
      ca_stat_inc(ca, CA_STAT_LOOKUP_WAITS);
      waited = true;
    }
    if (left > 0 && !signal_pending(current)) {
      DEFINE_WAIT(wait);
      prepare_to_wait(&ca->ca_waitq, &wait, TASK_INTERRUPTIBLE);
      if (!cm_lookup_ready(ca, id)) left = schedule_timeout(left);
      finish_wait(&ca->ca_waitq, &wait);
      continue;  // look the id up afresh
    }

    // Out of time, or interrupted.
    char owner[16];
    rcu_read_lock_sched();
    cm = cs_id_find(ca, id);
    int tok = cm ? atomic_read(&cm->cm_owner) : 0;
    int held_cookie = cm ? cm->cm_cookie : 0;
    rcu_read_unlock_sched();
    if (!cm) return -ENOENT;
    if (tok == -1)
      strcpy(owner, "self");
    else
      dm_owner_name(tok, owner);
    printk(KERN_ERR "%s FAIL, id: %d timeout:%d  lookup:%s(%d)  owner:%s(%d)cookie:%d\n", "cm_lookup", id, (int)left,
           ca->ca_comm, ca->ca_owner, owner, tok, held_cookie);
    return -EBUSY;
  }
}

void cm_unbusy_maps(struct container_area *ca, struct list_head *list) {
  struct container_map *cm;
  for (cm = list_entry(list->prev, struct container_map, cm_link); &cm->cm_link != list;
       cm = list_entry(cm->cm_link.prev, struct container_map, cm_link)) {
    if (cm->cm_flags & CMF_SMALL) {
      cm->cm_flags |= CMF_REGION;
      cm->cm_rsize = cm->cm_size;
    }
    if (atomic_read(&cm->cm_owner) != 0) atomic_set(&cm->cm_owner, ca->ca_owner);
  }
  wake_up_all(&ca->ca_waitq);
}

void cm_unbusy_adjust_chain(struct container_area *ca, struct container_map *chain, int n) {
  for (struct container_map *cm = chain; cm; cm = cm->cm_next) {
    cm->cm_refcount -= n;
    cm->cm_cookie = 0;
    if (n) ca_stat_dec(ca, CA_STAT_EXTRA_REFS);
    atomic_set(&cm->cm_owner, ca->ca_owner);
  }
  wake_up_all(&ca->ca_waitq);
}

/* ---- areas ---- */

// Step 1 of cs_init: the record, its counters and its alist with every page free.
struct container_area *cs_area_alloc(int npages) {
  struct container_area *ca = (struct container_area *)kzalloc(sizeof(*ca), GFP_KERNEL);
  if (!ca) return nullptr;
  ca->ca_stats = alloc_percpu(struct ca_stat_block);
  if (!ca->ca_stats) goto fail;
  ca->ca_npages = npages;
  ca->ca_alist = alist_create(npages, GFP_KERNEL);
  if (!ca->ca_alist) goto fail;
  alist_free(ca->ca_alist, 0, npages);

  for (int t = 0; t < CS_NIDR; t++) {
    mutex_init(&ca->ca_idr_lock[t]);
    idr_init(&ca->ca_idr[t]);
  }
  mutex_init(&ca->ca_bitmap_lock);
  spin_lock_init(&ca->ca_zone_lock);
  INIT_LIST_HEAD(&ca->ca_freezones);
  INIT_LIST_HEAD(&ca->ca_fullzones);
  for (int z = 0; z < CS_NZONES; z++) INIT_LIST_HEAD(&ca->ca_zones[z]);
  init_waitqueue_head(&ca->ca_waitq);
  INIT_LIST_HEAD(&ca->ca_link);
  return ca;
fail:
  free_percpu(ca->ca_stats);
  kfree(ca);
  return nullptr;
}

// Undoes cs_area_alloc for an area that never became live.
void cs_area_free(struct container_area *ca) {
  alist_destroy(ca->ca_alist);
  free_percpu(ca->ca_stats);
  kfree(ca);
}

static bool dm_token_in_use(u32 tok) {
  struct container_area *ca;
  list_for_each_entry(ca, &dm_areas, ca_link) if ((u32)ca->ca_owner == tok) return true;
  return false;
}

// Step 5 of cs_init: the area becomes live under a token that no live area carries.
void cs_area_publish(struct container_area *ca) {
  memcpy(ca->ca_comm, current->comm, sizeof(ca->ca_comm));
  ca->ca_comm[sizeof(ca->ca_comm) - 1] = 0;
  spin_lock_bh(&dm_area_lock);
  u32 tok = dm_last_token;
  do {
    tok++;
  } while (tok == 0 || tok == (u32)-1 || dm_token_in_use(tok));
  dm_last_token = tok;
  ca->ca_owner = (int)tok;
  list_add_tail(&ca->ca_link, &dm_areas);
  spin_unlock_bh(&dm_area_lock);
  dm_stat_inc(DM_STAT_AREAS);
}

static void cs_area_free_rcu(struct rcu_head *head) {
  struct container_area *ca = container_of(head, struct container_area, ca_rcu);
  free_percpu(ca->ca_stats);
  kfree(ca);
}

struct cs_exit_collect {
  struct list_head *list;
};

// Collects the maps of one identified region (its first map and the segment behind it).
static int cs_exit_collect_region(int, void *p, void *data) {
  struct list_head *list = ((struct cs_exit_collect *)data)->list;
  cm_append(list, (struct container_map *)p, 1);
  return 0;
}

void cs_exit_container(struct mm_struct *mm) {
  struct container_area *ca = mm->cs_area;
  if (!ca) return;

  // 1. The area's zone pages and mapped pages went with the address space.
  u64 pages = ca_stat_read(ca, CA_STAT_ZONE_PAGES) + ca_stat_read(ca, CA_STAT_MAPPED);
  this_cpu_sub(dm_stats->s[DM_STAT_PAGES], pages);

  // 2. The maps of every identified region; their backing is gone already.
  for (int t = 0; t < CS_NIDR; t++) {
    LIST_HEAD(list);
    struct cs_exit_collect collect = {&list};
    idr_for_each(&ca->ca_idr[t], cs_exit_collect_region, &collect);
    struct container_map *cm, *next;
    list_for_each_entry_safe(cm, next, &list, cm_link) {
      list_del(&cm->cm_link);
      cm_free_one(cm);
    }
  }

  // 3. Zone records.
  list_splice_init(&ca->ca_fullzones, &ca->ca_freezones);
  for (int z = 0; z < CS_NZONES; z++) list_splice_init(&ca->ca_zones[z], &ca->ca_freezones);
  struct cs_zone *cz, *nz;
  list_for_each_entry_safe(cz, nz, &ca->ca_freezones, cz_link) {
    list_del(&cz->cz_link);
    kfree(cz);
  }
  ca->ca_nfreezones = 0;

  // 4. The area itself; readers of dm_areas may still hold it until a grace period.
  for (int t = 0; t < CS_NIDR; t++) idr_destroy(&ca->ca_idr[t]);
  mm->cs_area = nullptr;
  spin_lock_bh(&dm_area_lock);
  list_del(&ca->ca_link);
  spin_unlock_bh(&dm_area_lock);
  alist_destroy(ca->ca_alist);
  ca->ca_alist = nullptr;
  call_rcu_sched(&ca->ca_rcu, cs_area_free_rcu);
  dm_stat_dec(DM_STAT_AREAS);
}

int cs_get_area_usedpages(void) {
  struct container_area *ca = current->mm ? current->mm->cs_area : nullptr;
  if (!ca) return -EEXIST;
  return (int)(ca_stat_read(ca, CA_STAT_ZONE_PAGES) + ca_stat_read(ca, CA_STAT_MAPPED));
}

SYSCALL_DEFINE1(cs_init, unsigned long, size) {
  if (current->mm && current->mm->cs_area) return -EALREADY;
  return cs_init(size);
}

/* ---- start-up ---- */

static void destroy_dm_kmalloc_caches(void) {
  for (int i = 0; i < DM_NKMALLOC; i++) {
    if (dm_kmalloc_caches[i]) kmem_cache_destroy(dm_kmalloc_caches[i]);
    dm_kmalloc_caches[i] = nullptr;
  }
}

static int create_dm_kmalloc_cache(int index, int size) {
  snprintf(dm_kmalloc_names[index], sizeof(dm_kmalloc_names[index]), "dm-kmalloc-%d", size);
  dm_kmalloc_caches[index] = kmem_cache_create(dm_kmalloc_names[index], (size_t)size, 0, 0, nullptr);
  return dm_kmalloc_caches[index] ? 0 : -ENOMEM;
}

static int create_dm_kmalloc_caches(void) {
  if (create_dm_kmalloc_cache(1, 96) || create_dm_kmalloc_cache(2, 192)) return -ENOMEM;
  for (int i = 5; i < DM_NKMALLOC; i++)
    if (create_dm_kmalloc_cache(i, 1 << i)) return -ENOMEM;
  return 0;
}

// The datamover's calls, the same in both tables.
static const struct {
  int nr;
  sys_call_ptr_t native, compat;
} cs_syscalls[] = {
    {__NR_cs_alloc, __x64_sys_cs_alloc, __ia32_sys32_cs_alloc},
    {__NR_cs_free, __x64_sys_cs_free, __ia32_sys32_cs_free},
    {__NR_cs_send, __x64_sys_cs_send, __ia32_sys32_cs_send},
    {__NR_cs_recv, __x64_sys_cs_recv, __ia32_sys32_cs_recv},
    {__NR_cs_init, __x64_sys_cs_init, __ia32_sys_cs_init},
    {__NR_cs_clone, __x64_sys_cs_clone, __ia32_sys32_cs_clone},
};

int cs_module_init(void) {
  for (int nr = __NR_cs_alloc; nr <= __NR_cs_clone; nr++) {
    if (sys_call_table[nr] != sys_ni_syscall) {
      printk(KERN_ERR "Tolva datamover init failed - syscall table is not empty\n");
      return -EEXIST;
    }
  }

  container_map_cache = kmem_cache_create("container_map", sizeof(struct container_map), 0, 0, nullptr);
  if (!container_map_cache) {
    printk(KERN_ERR "Tolva datamover init failed - container_map alloc fail\n");
    return -ENOMEM;
  }
  if (create_dm_kmalloc_caches()) goto undo;
  container_cache = kmem_cache_create("container_cache", sizeof(struct container), 0, SLAB_HWCACHE_ALIGN, nullptr);
  if (!container_cache) {
    printk(KERN_ERR "Tolva datamover init failed - container_cache alloc fail\n");
    goto undo;
  }

  dm_stats = alloc_percpu(struct dm_stat_block);
  if (!dm_stats) {
    kmem_cache_destroy(container_cache);
    container_cache = nullptr;
    goto undo;
  }
  prev_cs_hook = cs_hook;
  cs_hook = &datamover_funcs;
  envoy_protocol_register(&container_envoy_protocol);
  envoy_protocol_register(&datamover_envoy_protocol);
  INIT_LIST_HEAD(&dm_areas);

  for (const auto &e : cs_syscalls) {
    sys_call_table[e.nr] = e.native;
    ia32_sys_call_table[e.nr] = e.compat;
  }

  printk(KERN_INFO "Tolva datamover initialised\n");
  return 0;

undo:
  destroy_dm_kmalloc_caches();
  kmem_cache_destroy(container_map_cache);
  container_map_cache = nullptr;
  return -ENOMEM;
}
device_initcall(cs_module_init);

EXPORT_SYMBOL(container_alloc);
EXPORT_SYMBOL(cm_alloc_append);
EXPORT_SYMBOL(cm_alloc_data);
EXPORT_SYMBOL(cs_alloc_maps);
EXPORT_SYMBOL(cs_alloc_data);
EXPORT_SYMBOL(cs_clean);
EXPORT_SYMBOL(cs_destroy);
