#pragma once
// The shared region of netmap: the records user space reads and writes in it, the three object
// pools it is made of and the buffer lookup the NIC adapters use.
#include "linux/atomic.h"
#include "linux/mm.h"
#include "linux/mutex.h"
#include "linux/spinlock.h"
#include "linux/time.h"
#include "linux/types.h"

// Shared records (little-endian; user space depends on every offset).
struct netmap_slot {
  u32 buf_idx;    // buffer index in the buffer pool
  u16 len;        // bytes of packet data
  u16 flags;      // NS_BUF_CHANGED, NS_REPORT
  u16 offset;     // where the data starts in the buffer
  u16 ext_flags;  // fragment marks
  u16 reserved;
  u16 pkt_len;  // whole packet length when it spans several slots
};
static_assert(sizeof(struct netmap_slot) == 16);

enum {
  NS_BUF_CHANGED = 0x1,
  NS_REPORT = 0x2,
};
enum {
  NS_EXT_TX_LAST = 0x1,
  NS_EXT_RX_LAST = 0x2,
  NS_EXT_PKT_LEN = 0x4,
  NS_EXT_SKIP = 0x8,
};

struct netmap_ring {
  s64 buf_ofs;  // from this ring to the buffer area
  u32 num_slots;
  u32 avail;
  u32 cur;
  u32 reserved;
  u16 buf_size;
  u16 flags;
  u32 pad;
  struct timeval ts;
  struct netmap_slot slot[];
};
static_assert(sizeof(struct netmap_ring) == 48);

struct netmap_if {
  char ni_name[16];
  u32 ni_version;
  u32 ni_rx_rings;
  u32 ni_tx_rings;
  u32 pad;
  s64 ring_ofs[];  // tx rings, host tx, rx rings, host rx
};
static_assert(sizeof(struct netmap_if) == 32);

struct lut_entry {
  void *vaddr;
  phys_addr_t paddr;
};
static_assert(sizeof(struct lut_entry) == 16);

struct netmap_obj_pool {
  char name[16];
  u32 total;  // objects, a whole number of clusters
  u32 free;
  u32 per_cluster;
  u32 clusters;
  u32 clustsize;
  u32 objsize;
  u64 memtotal;
  struct lut_entry *lut;  // total entries
  u32 *bitmap;            // one bit per object, 1 = free
};

struct netmap_mem {
  spinlock_t lock;
  unsigned long flags;  // saved with the lock
  u64 totalsize;
  struct netmap_obj_pool *if_pool;
  struct netmap_obj_pool *ring_pool;
  struct netmap_obj_pool *buf_pool;  // null until a pool request
};

constexpr u32 NETMAP_OBJ_MAX = 0x20000;
constexpr u32 NETMAP_IF_OBJECTS = 256, NETMAP_IF_SIZE = 1024;
constexpr u32 NETMAP_RING_OBJECTS = 200, NETMAP_RING_SIZE = 0x12000;

extern struct netmap_mem *nm_mem;
extern int netmap_buf_size;
extern struct lut_entry *netmap_buffer_lut;
extern char *netmap_buffer_base;
extern u32 netmap_total_buffers;
// Held by a pool request and by mmap; live mappings of the buffer area (counted through the
// mapping's open and close) keep a pool request out.
extern struct mutex netmap_pool_mutex;
extern atomic_t netmap_buf_mappings;

struct netmap_obj_pool *netmap_new_obj_allocator(const char *name, u32 objtotal, u32 objsize);
void *netmap_obj_malloc(struct netmap_obj_pool *p, u32 len);
void netmap_obj_free_va(struct netmap_obj_pool *p, void *vaddr);
u64 netmap_obj_offset(struct netmap_obj_pool *p, const void *vaddr);
void netmap_destroy_obj_allocator(struct netmap_obj_pool *p);

int netmap_memory_init(void);
void netmap_memory_fini(void);
// Replaces the buffer pool with one of n buffers; returns its size in bytes, 0 on failure.
u64 netmap_memory_pool_init(u32 n);
void netmap_memory_pool_fini(void);  // destroys the buffer pool and clears the lookup

struct file;
int netmap_mmap(struct file *f, struct vm_area_struct *vma);

// Buffer lookup: an index below 2 (reserved) or past the pool gives buffer 0, the bad buffer.
static inline u32 netmap_buf_index(u32 i) { return i < 2 || i >= netmap_total_buffers ? 0 : i; }
static inline void *NMB(const struct netmap_slot *slot) {
  return netmap_buffer_lut[netmap_buf_index(slot->buf_idx)].vaddr;
}
static inline void *PNMB(const struct netmap_slot *slot, u64 *pp) {
  const struct lut_entry &e = netmap_buffer_lut[netmap_buf_index(slot->buf_idx)];
  *pp = e.paddr;
  return e.vaddr;
}

// Diagnostic lines: wall-clock seconds modulo 1000, microseconds, function, line.
#define ND_PREFIX "%03d.%06d %s [%d] "
#define DN(name, fmt, ...)                                                                                         \
  do {                                                                                                             \
    struct timeval _t;                                                                                             \
    do_gettimeofday(&_t);                                                                                          \
    printk(KERN_INFO ND_PREFIX fmt "\n", (int)(_t.tv_sec % 1000), (int)_t.tv_usec, name, __LINE__, ##__VA_ARGS__); \
  } while (0)
#define D(fmt, ...) DN(__func__, fmt, ##__VA_ARGS__)
