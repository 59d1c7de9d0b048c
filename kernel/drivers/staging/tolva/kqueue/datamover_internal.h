/*
 * Binds together the sources that hand out containers, map their memory and move them through
 * sockets. The counters are per CPU, one set for the whole datamover and one for each area, so
 * counting takes no lock and only a read has to visit other CPUs. The system call workers take raw
 * user pointers together with a table of copy operations. A receive on an envoy socket runs from
 * cs_recv through envoy_dequeue into cs_recv_envoy, with the call's arguments packed in a
 * cs_recv_ctx. A call that works on several regions collects them in a cs_gather, so that it can
 * let them all go again if a later one fails.
 */
#pragma once
// What only the datamover's own files (and its tests) share: the hook table, global state
// and counters, and the calls between its files.
#include "datamover.h"

// Hook table that the kernel's address-space code calls.
struct cs_hook_ops;
extern struct cs_hook_ops datamover_funcs;
extern struct cs_hook_ops *prev_cs_hook;

// Global state.
#define DM_NKMALLOC 23
extern struct list_head dm_areas;
extern spinlock_t dm_area_lock;
// Valid indexes are 0 to 22.
extern struct kmem_cache *dm_kmalloc_caches[DM_NKMALLOC];
extern struct dm_stat_block *dm_stats;
extern struct kmem_cache *container_map_cache;
extern struct kmem_cache *container_cache;

// Counters, summed over all possible CPUs when read.
#define dm_stat_add(idx, v) this_cpu_add(dm_stats->s[idx], (u64)(v))
#define dm_stat_inc(idx) dm_stat_add(idx, 1)
// The decrement may run on another CPU than the increment did, so a single CPU's slot can wrap
// below zero. The unsigned sum still comes out right: 1 on one CPU and 2^64 - 1 on another add up
// to 0. A single slot therefore means nothing by itself.
#define dm_stat_dec(idx) this_cpu_sub(dm_stats->s[idx], (u64)1)
// The cast to u64 sign-extends a negative int, so adding -3 lowers the sum by 3.
#define ca_stat_add(ca, idx, v) this_cpu_add((ca)->ca_stats->s[idx], (u64)(v))
#define ca_stat_inc(ca, idx) ca_stat_add(ca, idx, 1)
#define ca_stat_dec(ca, idx) this_cpu_sub((ca)->ca_stats->s[idx], (u64)1)
u64 dm_stat_read(int idx);
u64 ca_stat_read(struct container_area *ca, int idx);

// Inside the datamover.
int cs_init(unsigned long size);
struct container_area *cs_area_alloc(int npages);
void cs_area_free(struct container_area *ca);
void cs_area_publish(struct container_area *ca);
long sys_cs_init(unsigned long size);
int cm_lookup(struct container_area *ca, int id, int cookie, struct container_map **out);
int cs_id_table(int id);
// The sched flavour of RCU keeps preemption off, so the caller may not sleep between the lookup
// and its last use of the map.
struct container_map *cs_id_find(struct container_area *ca, int id);  // under rcu_read_lock_sched
int cs_assign_ids(struct container_area *ca, struct container_map *chain);
void cm_remove_ids(struct container_area *ca, struct list_head *list);
void cm_unbusy_maps(struct container_area *ca, struct list_head *list);
void cm_unbusy_adjust_chain(struct container_area *ca, struct container_map *chain, int n);
int cs_shape_empty(struct container *c, int regions);
void cs_adjustsize(struct container *c);
struct container_map **cm_uregion_chain(struct list_head *list, struct container_map *cm, struct container_map **link);
void cm_append(struct list_head *list, struct container_map *first, int unlink);
struct container_map *cm_alloc_one(void);
void cm_free_one(struct container_map *cm);
void container_free(struct container *c);
void cs_exit_container(struct mm_struct *mm);
int cs_get_area_usedpages(void);
int cs_module_init(void);

// Backing and mapping.
int cm_alloc_zone(struct mm_struct *mm, struct container_map *cm);
int cs_assign_addrs(struct mm_struct *mm, struct container *c);
void cm_remove_addrs(struct mm_struct *mm, struct list_head *list);
int cs_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);
int cs_map(struct mm_struct *mm, struct container *c);
struct mmu_gather;
struct page *cs_reclaim_page(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long addr);
void cm_unmap(struct mm_struct *mm, struct list_head *list);
void cm_unmap_zonelist(struct mm_struct *mm, struct list_head *zones);
void cm_release_backing(struct mm_struct *mm, struct container_map *cm);
void cm_drop(struct mm_struct *mm, struct list_head *list);
void cm_release_vectors(struct mm_struct *mm, struct list_head *list, struct container_map *chain);
void cs_drop_matching(struct mm_struct *mm, struct container *c, int mask);
void cm_free(struct list_head *list);
void *cm_kmap(struct container_map *cm);
struct container_map *cm_prepend_page(struct container_map *cm);
struct kmem_cache *dm_kmalloc_cache_for(int size);

// Helpers shared between the datamover's files.
void cm_remove_id(struct container_area *ca, struct container_map *cm);
void cm_detach_regions(struct list_head *list);
int cm_alloc_zone_user(struct mm_struct *mm, struct container_map *cm);
void cm_free_zone(struct mm_struct *mm, struct container_map *cm);
void cm_put_page(struct container_map *cm);

// Both arguments become int first: an unsigned 3000000000 turns negative and would be picked as
// the smaller one.
static inline int cs_min(int a, int b) { return a < b ? a : b; }

// System calls and their workers (cs_user.cc, cs_bycopy.cc, cs_send_envoy.cc, cs_recv_envoy.cc).
// Regions a call holds busy: their maps on a list, their first maps on a chain in the order
// taken.
struct cs_gather {
  // An empty list head points to itself and entries point back at it, so a gather in use must not
  // be copied by assignment.
  struct list_head list;
  struct container_map *chain;
  // A pointer to the link to fill next, which lets a region be appended in order without walking
  // the chain.
  struct container_map **tail;
};
// Has to run before the first cs_gather_add, since an uninitialised list head cannot be linked to.
void cs_gather_init(struct cs_gather *g);
void cs_gather_add(struct cs_gather *g, struct container_map *first);
void cs_gather_undo(struct container_area *ca, struct cs_gather *g);  // unbusy again, unchanged
// Use this instead of comparing offset + length with the capacity: the u32 sum can wrap, as
// 0xfffffff0 + 0x20 gives 0x10.
bool cs_range_fits(u32 offset, u32 length, int capacity);
int cs_put_counts(void __user *udesc, const struct cs_copyops *ops, u32 size, u32 length);
int cs_area_or_init(struct container_area **out);
void cs_lookup_fail(const char *who, int id, int err);
int cs_deliver(struct container *c, void __user *udesc, void __user *uctl, const struct cs_copyops *ops);
long cs_alloc(int bytes, void __user *udesc, int regions, const struct cs_copyops *ops);
long cs_free(void __user *udesc, int count, const struct cs_copyops *ops);
long cs_clone(void __user *udesc, int count, const struct cs_copyops *ops);
struct pt_regs;
// The x86-64 system call table passes the saved registers, and the entry point takes its arguments
// out of them.
long __x64_sys_cs_alloc(const struct pt_regs *);
long __x64_sys_cs_free(const struct pt_regs *);
long __x64_sys_cs_clone(const struct pt_regs *);
long __ia32_sys32_cs_alloc(const struct pt_regs *);
long __ia32_sys32_cs_free(const struct pt_regs *);
long __ia32_sys32_cs_clone(const struct pt_regs *);
struct socket;
struct sock;
struct envoy_batch;
long cs_send(int fd, void __user *udesc, int count, int flags, const void __user *uctl, const struct cs_copyops *ops);
long cs_recv(int fd, void __user *udesc, int count, int flags, int limit, void __user *uctl,
             const struct cs_copyops *ops);
long cs_send_bycopy(struct socket *sock, void __user *udesc, int count, const struct cs_copyops *ops);
long cs_recv_bycopy(struct socket *sock, void __user *udesc, int count, int flags, int limit, void __user *uctl,
                    const struct cs_copyops *ops);
long cs_send_envoy(struct sock *sk, void __user *udesc, int count, int flags, const void __user *uctl,
                   const struct cs_copyops *ops);
// What cs_recv hands cs_recv_envoy through envoy_dequeue.
struct cs_recv_ctx {
  // envoy_dequeue calls its function before it returns, so the context may live on the caller's
  // stack.
  void __user *udesc;
  int count;
  int flags;
  int limit;  // bytes, 0 for none
  void __user *uctl;
  const struct cs_copyops *ops;
  int pad;
};
// Matches the function type of envoy_dequeue, with arg pointing to a cs_recv_ctx. What it does not
// consume has to stay on the batch's list, and what it takes has to be added to eb_count, eb_bytes
// and eb_truesize, because envoy_dequeue afterwards puts back the list and subtracts exactly those
// sums from the socket's counters.
int cs_recv_envoy(struct envoy_batch *batch, void *arg);
long __x64_sys_cs_send(const struct pt_regs *);
long __x64_sys_cs_recv(const struct pt_regs *);
long __ia32_sys32_cs_send(const struct pt_regs *);
long __ia32_sys32_cs_recv(const struct pt_regs *);
struct container_map *cs_hold_copies(struct container *c, struct container_map *first);
void cs_requeue_container(struct envoy_batch *batch, struct container *c);
struct page *cs_area_page(struct mm_struct *mm, unsigned long addr);
struct envoy_protocol;
// Not const, because registering a protocol links the record into the family's list through
// ep_link.
extern struct envoy_protocol container_envoy_protocol;
extern struct envoy_protocol datamover_envoy_protocol;
