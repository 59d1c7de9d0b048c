#pragma once
// The netmap core as the adapters and drivers see it: the adapter and kernel-ring records, the
// device flags and the functions exported to drivers.
#include "linux/mutex.h"
#include "linux/netdevice.h"
#include "linux/spinlock.h"
#include "linux/wait.h"
#include "netmap_mem2.h"

constexpr unsigned int IFCAP_NETMAP = 0x10000000;  // dev->flags: netmap capable
constexpr unsigned int IFF_NETMAP = 0x10000000;    // dev->priv_flags: in netmap mode

struct netmap_adapter;

struct netmap_kring {
  struct netmap_ring *ring;
  u32 nr_hwcur;
  int nr_hwavail;
  u32 nr_kflags;  // NKR_PENDINTR
  u32 nkr_num_slots;
  int nkr_hwofs;
  struct netmap_adapter *na;
  wait_queue_head_t si;
  spinlock_t q_lock;
  unsigned long q_flags;  // saved with q_lock
  unsigned long nr_busy;  // bit 0: a sync holds the ring
  int nr_stopped;
};

constexpr u32 NKR_PENDINTR = 0x1;

enum netmap_lock_op {
  NETMAP_NO_LOCK = 0,
  NETMAP_CORE_LOCK = 1,
  NETMAP_CORE_UNLOCK,
  NETMAP_TX_LOCK,
  NETMAP_TX_UNLOCK,
  NETMAP_RX_LOCK,
  NETMAP_RX_UNLOCK,
  NETMAP_REG_LOCK,
  NETMAP_REG_UNLOCK,
};

struct netmap_adapter {
  int refcount;  // bindings
  int separate_locks;
  u32 num_rx_rings;
  u32 num_tx_rings;
  u32 num_tx_desc;
  u32 num_rx_desc;
  u32 buff_size;
  struct netmap_kring *tx_rings;  // num_tx_rings + 1, the last is the host ring
  struct netmap_kring *rx_rings;  // num_rx_rings + 1
  wait_queue_head_t tx_si, rx_si;
  const struct net_device_ops *saved_ops;
  struct net_device *ifp;
  spinlock_t core_lock;
  unsigned long core_flags;  // saved with core_lock
  int (*nm_register)(struct net_device *, int onoff);
  void (*nm_lock)(struct net_device *, int what, u32 ringid);
  int (*nm_txsync)(struct net_device *, u32 ring, int lock);
  int (*nm_rxsync)(struct net_device *, u32 ring, int lock);
  struct net_device_ops nm_ndo;  // the device's operations in netmap mode
  struct mutex reg_lock;         // registration, enabling, unbind and release
  int dying;                     // the last release is tearing the rings down
};

static inline struct netmap_adapter *NA(const struct net_device *ifp) { return (struct netmap_adapter *)ifp->ax25_ptr; }
static inline bool NETMAP_CAPABLE(const struct net_device *ifp) { return NA(ifp) && (ifp->flags & IFCAP_NETMAP); }
static inline bool netmap_mode(const struct net_device *ifp) { return ifp->priv_flags & IFF_NETMAP; }

// Parameters.
extern int netmap_verbose;
extern int netmap_no_timestamp;
extern int netmap_mitigate;
extern int netmap_no_pendintr;
extern int netmap_intr_count;
extern int netmap_low_watermark;
extern int netmap_max_pkt_size;

int netmap_attach(struct netmap_adapter *arg, u32 num_queues);
void netmap_detach(struct net_device *ifp);
struct netmap_slot *netmap_reset(struct netmap_adapter *na, int tx, int n, u32 new_cur);
int netmap_rx_irq(struct net_device *ifp, int q, int *work_done);
int netmap_ring_reinit(struct netmap_kring *kring);
void netmap_enable_all_rings(struct net_device *ifp);
void netmap_disable_all_rings(struct net_device *ifp);
void netmap_lock_wrapper(struct net_device *ifp, int what, u32 queueid);
netdev_tx_t netmap_start_linux(struct sk_buff *skb, struct net_device *ifp);

// 0 acquired, 1 busy, 2 stopped.
int nm_kr_tryget(struct netmap_kring *kr);
void nm_kr_put(struct netmap_kring *kr);
void nm_disable_ring(struct netmap_kring *kr);

// Index mapping between NIC descriptors and slots: slot = descriptor + nkr_hwofs (mod slots).
static inline int netmap_idx_n2k(const struct netmap_kring *kr, int idx) {
  int n = (int)kr->nkr_num_slots;
  idx += kr->nkr_hwofs;
  if (idx < 0) return idx + n;
  return idx < n ? idx : idx - n;
}
static inline int netmap_idx_k2n(const struct netmap_kring *kr, int idx) {
  int n = (int)kr->nkr_num_slots;
  idx -= kr->nkr_hwofs;
  if (idx < 0) return idx + n;
  return idx < n ? idx : idx - n;
}

// The device's request record (little-endian, 72 bytes, copied in and out by every command
// that carries an argument).
struct netmap_request {
  char nr_name[16];
  u32 nr_version;
  u32 pad;
  u64 nr_offset;   // the binding's netmap_if, or the buffer area, in the region
  u64 nr_memsize;  // the region, or the buffer area
  u32 nr_tx_slots;
  u32 nr_rx_slots;
  u16 nr_tx_rings;
  u16 nr_rx_rings;
  u16 nr_ringid;
  u16 nr_buf_size;
  u32 nr_pool_count;  // in: buffers wanted; out: buffers free
  u32 spare[3];
};
static_assert(sizeof(struct netmap_request) == 72);

constexpr u32 NETMAP_API = 2;
constexpr u16 NETMAP_RING_MASK = 0xfff;
constexpr u16 NETMAP_NO_TX_POLL = 0x1000;
constexpr u16 NETMAP_SW_RING = 0x2000;
constexpr u16 NETMAP_HW_RING = 0x4000;

constexpr unsigned int NIOCGETINFO = 0xc0486991;
constexpr unsigned int NIOCREGIF = 0xc0486992;
constexpr unsigned int NIOCUNREGIF = 0x6993;
constexpr unsigned int NIOCTXSYNC = 0x6994;
constexpr unsigned int NIOCRXSYNC = 0x6995;
constexpr unsigned int NIOCPOOLINFO = 0xc0486996;
constexpr unsigned int NIOCENABLE = 0x6997;
constexpr unsigned int NIOCPOOLREQ = 0xc0486998;

// One binding of a descriptor to an interface and a ring selection.
struct netmap_priv_d {
  struct netmap_if *np_nifp;
  struct net_device *np_ifp;  // holds a reference
  u32 np_ringid;
  u32 np_qfirst, np_qlast;  // [qfirst, qlast); qfirst NETMAP_SW_RING: host rings; qlast NETMAP_HW_RING: all
  u16 np_txpoll;
};

// The device (netmap_dev.cc).
extern struct miscdevice netmap_cdevsw;
extern int netmap_bindings;  // live bindings; a pool request waits for none
long linux_netmap_ioctl(struct file *file, unsigned int cmd, unsigned long data);
unsigned int netmap_poll(struct file *file, struct poll_table_struct *pwait);
int netmap_release(struct inode *inode, struct file *file);

// The host rings (netmap_host.cc).
int netmap_start(struct net_device *ifp, struct sk_buff *skb);
int netmap_sync_to_host(struct netmap_adapter *na);
void netmap_sync_from_host(struct netmap_adapter *na, struct file *wait_file, struct poll_table_struct *pwait);

// Start-up (netmap_init.cc).
extern bool netmap_disable_netmap;
int netmap_init(void);
void netmap_fini(void);
