/*
 * Describes a packet as one linear block plus up to 17 page fragments, and links packets into
 * circular queues. A new buffer is empty: skb_reserve() opens headroom, skb_put() and skb_push()
 * grow the data at its two ends, and the pull functions step over headers. Header positions are
 * offsets from head, so they stay right while data moves. The users count tracks the holders of an
 * skb. The inline queue functions take no lock, so their callers must hold list->lock or own the
 * list alone.
 */
#pragma once
// Socket buffers: a linear head with data/tail offsets, page fragments holding page
// references, header offsets, and locked queues. Every skb is counted by the leak check.
#include "linux/types.h"
#include "linux/atomic.h"
#include "linux/spinlock.h"
#include "linux/gfp.h"
#include "linux/bug.h"

struct sock;
struct net_device;
struct page;
struct kvec;

#define MAX_SKB_FRAGS 17
typedef struct skb_frag_struct {
  struct page *page;
  u32 page_offset;
  u32 size;
} skb_frag_t;

// Lives in the same block as the packet bytes, at head + end, so a write past the end of the
// linear area lands in these fields.
struct skb_shared_info {
  unsigned char nr_frags;
  atomic_t dataref;
  skb_frag_t frags[MAX_SKB_FRAGS];
};

struct sk_buff {
  struct sk_buff *next;
  struct sk_buff *prev;
  struct sock *sk;
  struct net_device *dev;
  char cb[48] __attribute__((aligned(8)));
  // len covers the whole packet and data_len just the part in fragments. With len 1500 and
  // data_len 1436, 64 bytes lie in the linear area at data.
  unsigned int len, data_len;
  u16 mac_len, hdr_len;
  u32 priority;
  u8 pkt_type;
  u8 head_frag;  // the head is a page fragment (freed with put_page), not kmalloc memory
  u16 queue_mapping;
  __be16 protocol;
  void (*destructor)(struct sk_buff *skb);
  u16 transport_header;
  u16 network_header;
  u16 mac_header;
  unsigned char *head, *data;
  unsigned int tail, end;  // offsets from head
  unsigned int truesize;
  atomic_t users;
};

// next and prev must stay first and in the order used by struct sk_buff: the head is cast to an
// sk_buff and closes the ring as its end marker. No other sk_buff field may be used through that
// cast.
struct sk_buff_head {
  struct sk_buff *next;
  struct sk_buff *prev;
  u32 qlen;
  spinlock_t lock;
};

#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4
#define PACKET_LOOPBACK 5

// Rounds up to a multiple of 64: 100 becomes 163 & ~63 = 128, while 128 stays 128.
#define SKB_DATA_ALIGN(X) (((X) + 63) & ~63UL)
// Adds the rounded sizes of both bookkeeping structs to X. X itself is not rounded, so a caller
// that wants that must align it first.
#define SKB_TRUESIZE(X) ((X) + SKB_DATA_ALIGN(sizeof(struct sk_buff)) + SKB_DATA_ALIGN(sizeof(struct skb_shared_info)))
#define NET_SKB_PAD 64
#define NET_IP_ALIGN 2

struct sk_buff *alloc_skb(unsigned int size, gfp_t priority);
void kfree_skb(struct sk_buff *skb);
void consume_skb(struct sk_buff *skb);
void __kfree_skb(struct sk_buff *skb);
struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t priority);
// A private clone in place of an skb that others hold too (null, the skb freed, on failure).
static inline struct sk_buff *skb_share_check(struct sk_buff *skb, gfp_t pri) {
  // A count of 1 means the caller is the sole holder and may change the skb in place.
  if (atomic_read(&skb->users) == 1) return skb;
  struct sk_buff *nskb = skb_clone(skb, pri);
  // Gives up the caller's reference whether or not the clone worked, so just the returned pointer
  // may be used from here on.
  kfree_skb(skb);
  return nskb;
}
struct sk_buff *dev_alloc_skb(unsigned int length);
// Receive buffers: the data lies in page frames of RAM (a device can reach it by DMA).
struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp_mask);
static inline struct sk_buff *netdev_alloc_skb(struct net_device *dev, unsigned int length) {
  return __netdev_alloc_skb(dev, length, GFP_ATOMIC);
}
struct sk_buff *netdev_alloc_skb_ip_align(struct net_device *dev, unsigned int length);
void skb_orphan_khost(struct sk_buff *skb);
long khost_skb_live(void);

static inline void skb_set_queue_mapping(struct sk_buff *skb, u16 queue_mapping) { skb->queue_mapping = queue_mapping; }
static inline u16 skb_get_queue_mapping(const struct sk_buff *skb) { return skb->queue_mapping; }
// Stored plus one so that 0 can mean "not recorded": queue 3 is kept as 4 and read back as 3. The
// field is shared with skb_set_queue_mapping(), which stores its number unshifted, so the two
// pairs of accessors must not be mixed.
static inline void skb_record_rx_queue(struct sk_buff *skb, u16 rx_queue) { skb->queue_mapping = rx_queue + 1; }
// Check skb_rx_queue_recorded() first: with nothing recorded, 0 - 1 wraps to 65535 in the u16
// result.
static inline u16 skb_get_rx_queue(const struct sk_buff *skb) { return skb->queue_mapping - 1; }
static inline bool skb_rx_queue_recorded(const struct sk_buff *skb) { return skb->queue_mapping != 0; }

static inline struct skb_shared_info *skb_shinfo(const struct sk_buff *skb) {
  return (struct skb_shared_info *)(skb->head + skb->end);
}
// Adds a holder and returns the same skb, not a copy; each call needs its own later free.
static inline struct sk_buff *skb_get(struct sk_buff *skb) {
  atomic_inc(&skb->users);
  return skb;
}
static inline bool skb_shared(const struct sk_buff *skb) { return atomic_read(&skb->users) != 1; }
static inline unsigned char *skb_tail_pointer(const struct sk_buff *skb) { return skb->head + skb->tail; }
static inline unsigned char *skb_end_pointer(const struct sk_buff *skb) { return skb->head + skb->end; }
static inline unsigned int skb_headlen(const struct sk_buff *skb) { return skb->len - skb->data_len; }
static inline bool skb_is_nonlinear(const struct sk_buff *skb) { return skb->data_len; }
static inline int skb_headroom(const struct sk_buff *skb) { return (int)(skb->data - skb->head); }
static inline int skb_tailroom(const struct sk_buff *skb) {
  // Once fragments exist, the packet continues in them, so bytes added at tail would fall in the
  // middle of the data. The room is therefore reported as 0.
  return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
}
// Moves both offsets without moving bytes or changing len, so it belongs before any data is put
// in. The caller must ensure that len fits in the tailroom.
static inline void skb_reserve(struct sk_buff *skb, int len) {
  skb->data += len;
  skb->tail += len;
}
unsigned char *skb_put(struct sk_buff *skb, unsigned int len);
unsigned char *skb_push(struct sk_buff *skb, unsigned int len);
unsigned char *skb_pull(struct sk_buff *skb, unsigned int len);
// Does no length check: len must not exceed skb_headlen(), or data would run past the linear
// bytes. pskb_pull() makes that check first.
static inline unsigned char *__skb_pull(struct sk_buff *skb, unsigned int len) {
  skb->len -= len;
  return skb->data += len;
}
void skb_trim(struct sk_buff *skb, unsigned int len);
int __pskb_pull_tail_khost(struct sk_buff *skb, int delta);
static inline bool pskb_may_pull(struct sk_buff *skb, unsigned int len) {
  if (len <= skb_headlen(skb)) return true;
  if (len > skb->len) return false;
  // Brings in just the missing bytes: with 40 linear bytes and len 54, it asks for 14 from the
  // fragments. A result of 0 means success.
  return __pskb_pull_tail_khost(skb, (int)(len - skb_headlen(skb))) == 0;
}
static inline unsigned char *pskb_pull(struct sk_buff *skb, unsigned int len) {
  if (len > skb->len || !pskb_may_pull(skb, len)) return nullptr;
  return __skb_pull(skb, len);
}
int skb_linearize(struct sk_buff *skb);
int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len);
int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len);
// Adds a page fragment; the skb takes over the caller's page reference.
void skb_fill_page_desc(struct sk_buff *skb, int i, struct page *page, int off, int size);
void skb_add_rx_frag(struct sk_buff *skb, int i, struct page *page, int off, int size, unsigned int truesize);

// Header offsets.
static inline unsigned char *skb_mac_header(const struct sk_buff *skb) { return skb->head + skb->mac_header; }
static inline unsigned char *skb_network_header(const struct sk_buff *skb) { return skb->head + skb->network_header; }
static inline unsigned char *skb_transport_header(const struct sk_buff *skb) {
  return skb->head + skb->transport_header;
}
// Offsets are 16 bits wide, so data must lie less than 65536 bytes from head.
static inline void skb_reset_mac_header(struct sk_buff *skb) { skb->mac_header = (u16)(skb->data - skb->head); }
static inline void skb_reset_network_header(struct sk_buff *skb) { skb->network_header = (u16)(skb->data - skb->head); }
static inline void skb_reset_transport_header(struct sk_buff *skb) {
  skb->transport_header = (u16)(skb->data - skb->head);
}
static inline void skb_set_network_header(struct sk_buff *skb, int off) {
  skb_reset_network_header(skb);
  // off counts from data, not from head. A negative off works too, since the sum is cut back to 16
  // bits.
  skb->network_header += off;
}
static inline void skb_set_mac_header(struct sk_buff *skb, int off) {
  skb_reset_mac_header(skb);
  skb->mac_header += off;
}
// Negative once data has moved past the network header: with the header at 64 and data at 78, the
// result is -14.
static inline int skb_network_offset(const struct sk_buff *skb) { return (int)(skb_network_header(skb) - skb->data); }
static inline void skb_reset_mac_len(struct sk_buff *skb) {
  // Both header offsets must be set beforehand; 78 - 64 gives a MAC length of 14.
  skb->mac_len = (u16)(skb->network_header - skb->mac_header);
}

// Queues.
static inline void skb_queue_head_init(struct sk_buff_head *list) {
  // The static key in this macro belongs to this function, so queues set up here within one
  // translation unit share a key.
  spin_lock_init(&list->lock);
  list->prev = list->next = (struct sk_buff *)list;
  list->qlen = 0;
}
// Leaves the lock untouched, which suits a list that one context owns; the locked queue functions
// need skb_queue_head_init().
static inline void __skb_queue_head_init(struct sk_buff_head *list) {
  list->prev = list->next = (struct sk_buff *)list;
  list->qlen = 0;
}
static inline bool skb_queue_empty(const struct sk_buff_head *list) {
  return list->next == (const struct sk_buff *)list;
}
static inline u32 skb_queue_len(const struct sk_buff_head *list) { return list->qlen; }
static inline struct sk_buff *skb_peek(const struct sk_buff_head *list) {
  struct sk_buff *skb = list->next;
  return skb == (const struct sk_buff *)list ? nullptr : skb;
}
static inline struct sk_buff *skb_peek_tail(const struct sk_buff_head *list) {
  struct sk_buff *skb = list->prev;
  return skb == (const struct sk_buff *)list ? nullptr : skb;
}
// prev and next must be neighbours on list, and n must not be on any list, since its old links are
// overwritten. On an empty list both neighbours are the head itself.
static inline void __skb_insert(struct sk_buff *n, struct sk_buff *prev, struct sk_buff *next,
                                struct sk_buff_head *list) {
  n->next = next;
  n->prev = prev;
  next->prev = prev->next = n;
  list->qlen++;
}
static inline void __skb_queue_tail(struct sk_buff_head *list, struct sk_buff *n) {
  __skb_insert(n, list->prev, (struct sk_buff *)list, list);
}
static inline void __skb_queue_head(struct sk_buff_head *list, struct sk_buff *n) {
  __skb_insert(n, (struct sk_buff *)list, list->next, list);
}
static inline void __skb_unlink(struct sk_buff *skb, struct sk_buff_head *list) {
  list->qlen--;
  // The neighbours are saved before the links are cleared, as they are needed to close the gap.
  // The skb must be on this very list, or qlen goes wrong.
  struct sk_buff *next = skb->next, *prev = skb->prev;
  skb->next = skb->prev = nullptr;
  next->prev = prev;
  prev->next = next;
}
// Takes from the front, so with __skb_queue_tail() the order is first in, first out. Null on an
// empty list; the users count is unchanged, so the list's reference passes to the caller.
static inline struct sk_buff *__skb_dequeue(struct sk_buff_head *list) {
  struct sk_buff *skb = skb_peek(list);
  if (skb) __skb_unlink(skb, list);
  return skb;
}
void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *n);
void skb_queue_head(struct sk_buff_head *list, struct sk_buff *n);
struct sk_buff *skb_dequeue(struct sk_buff_head *list);
void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list);
void skb_queue_purge(struct sk_buff_head *list);
void __skb_queue_purge(struct sk_buff_head *list);
// The body must not unlink skb: __skb_unlink() clears next, which the loop step reads.
#define skb_queue_walk(queue, skb) for (skb = (queue)->next; skb != (struct sk_buff *)(queue); skb = skb->next)
// Fetches the successor before the body runs, so the body may unlink or free skb, but it must
// leave tmp on the list.
#define skb_queue_walk_safe(queue, skb, tmp) \
  for (skb = (queue)->next, tmp = skb->next; skb != (struct sk_buff *)(queue); skb = tmp, tmp = skb->next)

// Copies to and from message vectors (user memory unless in a kernel_* call).
int skb_copy_datagram_iovec(const struct sk_buff *from, int offset, struct kvec *to, int size);
int skb_copy_datagram_from_iovec(struct sk_buff *skb, int offset, const struct kvec *from, int from_offset, int len);
