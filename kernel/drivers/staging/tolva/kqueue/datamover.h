#pragma once
// The datamover: processes hand data to each other and to sockets by moving whole pages.
//
// Every process that uses it owns one container area, a read-only range of its address space
// into which the kernel inserts pages. Data lives in buffers described by container maps;
// the maps of one contiguous piece of the area form a region, named by its region id. A
// container is an in-kernel bundle of maps in transit.
//
// Data of a cloned region, or of a region sent while the sender keeps it, must not be written
// by the sender until it has been received: while only the sender maps the shared page, the
// sender's write lands in that page and the receiver sees it; once the receiver maps it, a
// write by either side copies.
#include "datamover_uapi.h"
#include "linux/atomic.h"
#include "linux/idr.h"
#include "linux/list.h"
#include "linux/mutex.h"
#include "linux/percpu.h"
#include "linux/rcupdate.h"
#include "linux/spinlock.h"
#include "linux/types.h"
#include "linux/wait.h"

struct alist;
struct kmem_cache;
struct mm_struct;
struct page;
struct vm_area_struct;

#define CS_PAGE_SIZE 4096
#define CS_NIDR 33   // 32 per-CPU id tables and one spill table
#define CS_NZONES 7  // zone chunk sizes 32, 64, ... 2048

// The default area made by the first allocating call; cs_init refuses sizes outside
// one page .. 64 GiB.
#define CS_DEFAULT_AREA_SIZE 0x800000UL
#define CS_MAX_AREA_SIZE (1UL << 36)

// Map flags.
#define CMF_IDENT 0x1
#define CMF_FIRST 0x2
#define CMF_LAST 0x4
#define CMF_REGION (CMF_FIRST | CMF_LAST)
#define CMF_USERDATA 0x8
#define CMF_ADDRESS 0x10
#define CMF_MAPPED 0x20
#define CMF_SMALL 0x40
#define CMF_COPY 0x100
#define CMF_HOLD 0x400
#define CMF_PAGE 0x1000
#define CMF_ZONEDATA 0x2000
#define CMF_KDATA 0x4000
#define CMF_BACKING 0xF000  // any of these bits: the map has backing

// dm_stats: global counters, per CPU.
enum {
  DM_STAT_AREAS,           // live areas
  DM_STAT_MAPS,            // live container maps
  DM_STAT_CONTAINERS,      // live containers
  DM_STAT_PAGES,           // pages held (page maps and zone pages)
  DM_STAT_KCHUNKS,         // live kernel chunks
  DM_STAT_KCHUNK_BYTES,    // bytes in kernel chunks (cache object sizes)
  DM_STAT_COMPACTIONS,     // receive compactions
  DM_STAT_MAP_FAIL,        // map allocation failures
  DM_STAT_CONTAINER_FAIL,  // container allocation failures
  DM_STAT_ZONE_FAIL,       // zone record allocation failures
  DM_STAT_KCHUNK_FAIL,     // kernel chunk allocation failures
  DM_STAT_PAGE_FAIL,       // page allocation failures
  DM_NSTATS
};

// ca_stats: per-area counters, per CPU.
enum {
  CA_STAT_IDENT,        // identified regions
  CA_STAT_ZONE_CHUNKS,  // 1 .. 7: zone chunks in use per size class
  CA_STAT_ZONE_PAGES = CA_STAT_ZONE_CHUNKS + CS_NZONES,
  CA_STAT_MAPPED,        // mapped pages of regions
  CA_STAT_EXTRA_REFS,    // extra region references (clones and kept sends)
  CA_STAT_LOOKUP_WAITS,  // lookups that had to wait
  CA_STAT_HELD_PAGES,    // pages held read-only for a send
  CA_STAT_SHARED_SENDS,  // sends of regions with more than one reference
  CA_STAT_BYCOPY_SENDS,
  CA_STAT_ENVOY_SENDS,
  CA_STAT_BYCOPY_RECVS,
  CA_STAT_ENVOY_RECVS,
  CA_STAT_IDR_FAIL,  // id allocation failures
  CA_STAT_NOSPACE,   // area address exhaustion
  CA_NSTATS
};
static_assert(CA_STAT_ZONE_PAGES == 8 && CA_STAT_NOSPACE == 19 && CA_NSTATS == 20);

struct dm_stat_block {
  u64 s[DM_NSTATS];
};
struct ca_stat_block {
  u64 s[CA_NSTATS];
};

// One per address space that uses the datamover, reached through mm->cs_area.
struct container_area {
  struct mutex ca_idr_lock[CS_NIDR];
  struct mutex ca_bitmap_lock;  // serialises every alist call on ca_alist
  wait_queue_head_t ca_waitq;   // lookups waiting for a busy region
  struct idr ca_idr[CS_NIDR];   // region id -> first map of the region
  struct vm_area_struct *ca_vma;
  int ca_npages;
  struct alist *ca_alist;  // block = page index from the start of the area
  int ca_nfreezones;
  spinlock_t ca_zone_lock;  // zone lists and zone records
  struct list_head ca_freezones;
  struct list_head ca_fullzones;
  struct list_head ca_zones[CS_NZONES];
  char ca_comm[16];
  struct list_head ca_link;  // in dm_areas
  struct rcu_head ca_rcu;
  struct ca_stat_block *ca_stats;  // per CPU
  atomic_t ca_cookie;              // source of operation cookies
  int ca_owner;                    // owner token: what cm_owner holds while a region is here
};

// A bundle of maps in transit (cache "container_cache").
struct container {
  int c_nmaps;
  int c_truesize;  // 200 + per map 104 + cm_size
  int c_length;    // data bytes held
  int c_nregions;
  struct list_head c_link;          // on an envoy socket's queue
  struct list_head c_maps;          // maps in data order
  struct container_map *c_regions;  // first region; regions chain through cm_next
  u8 c_ctl[CS_CTL_SIZE];
} __attribute__((aligned(64)));

#define CS_CONTAINER_TRUESIZE 200
#define CS_MAP_TRUESIZE 104

// One buffer (cache "container_map").
struct container_map {
  int cm_id;
  int cm_size;    // capacity of the buffer
  int cm_offset;  // offset of the data in the buffer
  int cm_length;  // data bytes
  int cm_flags;
  int cm_order;  // first map: pages of the region's area range; zone chunk: index in its page
  struct list_head cm_link;
  struct container_map *cm_next;  // first map: next region of a chain; others: the first map
  int cm_refcount;
  int cm_rsize;           // region capacity
  int cm_rlength;         // region data length
  void *cm_data;          // page, kernel chunk, or (as an integer) a user address
  unsigned long cm_addr;  // user address in the area; a zone chunk's zone record
  atomic_t cm_owner;      // owner token of the holding area, -1 while busy
  int cm_cookie;          // cookie of the operation holding the region
  struct rcu_head cm_rcu;
};

// A zone page of an area carved into chunks of 32 << cz_index bytes (kmalloc).
struct cs_zone {
  unsigned long cz_addr;  // user address of the zone page
  int cz_nchunks;
  int cz_nfree;
  int cz_index;
  unsigned long cz_bitmap[2];  // set = chunk in use
  struct list_head cz_link;
};

static inline struct cs_zone *cm_zone(const struct container_map *cm) { return (struct cs_zone *)cm->cm_addr; }
static inline unsigned long cm_uaddr(const struct container_map *cm) { return (unsigned long)cm->cm_data; }
static inline struct container_map *cm_first(struct container_map *cm) {
  return (cm->cm_flags & CMF_FIRST) ? cm : cm->cm_next;
}
static inline struct container_map *cm_next_in_list(struct container_map *cm) {
  return list_entry(cm->cm_link.next, struct container_map, cm_link);
}

// Exported to the transfer paths and sendsocket.
struct container *container_alloc(void);
struct container_map *cm_alloc_append(struct container *c);
int cm_alloc_data(struct container_map *cm);
int cs_alloc_maps(struct container *c, int bytes);
int cs_alloc_data(struct mm_struct *mm, struct container *c);
void cs_clean(struct mm_struct *mm, struct container *c);
void cs_destroy(struct container *c);

// Region descriptor, the unit of every system call's array (native layout).
struct cs_region {
  int id;  // 0: entry skipped; below 0 (sends): the data lies in user memory at addr
  int pad0;
  u64 addr;
  u32 size;
  u32 offset;
  u32 length;
  u32 pad1;
};
static_assert(sizeof(struct cs_region) == CS_REGION_SIZE);

// Moves count descriptors between a kernel array and a user array in the caller's layout;
// returns the user bytes covered, *error is 0 or -EFAULT.
struct cs_copyops {
  long (*copyin)(struct cs_region *k, const void __user *u, int count, int *error);
  long (*copyout)(void __user *u, const struct cs_region *k, int count, int *error);
};
extern const struct cs_copyops cs_native_copyops;
extern const struct cs_copyops cs_compat_copyops;

#define CS_BATCH 8  // descriptors moved per copy

// Takes up to limit data bytes and maplimit maps (0: no limit) off the front of an envoy
// batch, merged into one container; a container that does not fit is cut (its rest goes
// back to the batch's head), and a map that does not fit is split. Null when the batch is
// empty or on an allocation failure (*err -ENOMEM, the batch unchanged).
struct envoy_batch;
struct container *cs_dequeue_limited(struct envoy_batch *batch, int limit, int maplimit, int *err);
