// Socket buffers: allocation, data area operations, fragments, copies and queues.
#include <cstring>
#include "linux/skbuff.h"
#include "linux/slab.h"
#include "linux/init.h"
#include "linux/khost.h"
#include "linux/netdevice.h"
#include "linux/mm.h"
#include "net/sock.h"
#include "net/net_internal.h"
#include "net/skb_pages.h"

using namespace khost_net;

// Allocates, edits, copies, queues and frees socket buffers. A buffer is a head struct from a slab
// cache plus a data area with its skb_shared_info at the end; users counts the holders of the
// head, dataref the clones sharing the data area and its page fragments. Packet bytes run through
// the linear part first and then the fragments: len covers both, data_len the fragments alone. The
// copy helpers share skb_walk, which hides that split, and skbs_live counts heads for the leak
// probe.
static struct kmem_cache *skbuff_head_cache;
static atomic_t skbs_live;

long khost_skb_live(void) { return atomic_read(&skbs_live); }

static struct kmem_cache *skb_head_cache(void) {
  // Created on first use, so a buffer can be allocated before skb_init has run. SLAB_PANIC stops
  // the kernel on failure, which is why the result isn't tested.
  if (!skbuff_head_cache)
    skbuff_head_cache = kmem_cache_create("skbuff_head_cache", sizeof(struct sk_buff), 64, SLAB_PANIC, nullptr);
  return skbuff_head_cache;
}

// An skb around a data area of size bytes (the shared info follows it).
static struct sk_buff *skb_around(struct sk_buff *skb, unsigned char *data, unsigned int size, bool frag) {
  // Clears only what is laid out before tail; tail and anything after it keeps old contents unless
  // set below.
  memset((void *)skb, 0, offsetof(struct sk_buff, tail));
  skb->truesize = (unsigned int)SKB_TRUESIZE(size);
  skb->head_frag = frag;
  atomic_set(&skb->users, 1);
  skb->head = data;
  skb->data = data;
  // tail and end are offsets from head, not pointers, so they stay right when the data area is
  // replaced by a larger one.
  skb->tail = 0;
  skb->end = size;
  // All ones marks a header offset as not set yet, since 0 would be a valid offset.
  skb->mac_header = (u16)~0U;
  skb->transport_header = (u16)~0U;
  // skb_shinfo is worked out from head and end, so both must be set before this.
  struct skb_shared_info *shinfo = skb_shinfo(skb);
  memset(shinfo, 0, sizeof(*shinfo));
  atomic_set(&shinfo->dataref, 1);
  atomic_inc(&skbs_live);
  return skb;
}

struct sk_buff *alloc_skb(unsigned int size, gfp_t gfp_mask) {
  auto *skb = (struct sk_buff *)kmem_cache_alloc(skb_head_cache(), gfp_mask);
  if (!skb) return nullptr;
  // The rounded size becomes end, so the shared info behind it starts on an aligned offset and the
  // caller may get more room than asked for.
  size = (unsigned int)SKB_DATA_ALIGN(size);
  auto *data = (unsigned char *)kmalloc(size + sizeof(struct skb_shared_info), gfp_mask);
  if (!data) {
    kmem_cache_free(skbuff_head_cache, skb);
    return nullptr;
  }
  return skb_around(skb, data, size, false);
}

// The head of a receive skb: frames of RAM of the smallest order that holds it.
static unsigned int frag_order(size_t bytes) {
  // With 4096-byte pages, 4096 bytes give order 0 and 5000 bytes give order 1 (8192 bytes).
  unsigned int order = 0;
  while ((PAGE_SIZE << order) < bytes) order++;
  return order;
}

struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp_mask) {
  unsigned int size = (unsigned int)SKB_DATA_ALIGN(length + NET_SKB_PAD);
  size_t fragsz = size + SKB_DATA_ALIGN(sizeof(struct skb_shared_info));
  auto *skb = (struct sk_buff *)kmem_cache_alloc(skb_head_cache(), gfp_mask);
  if (!skb) return nullptr;
  struct page *page = alloc_pages(gfp_mask, frag_order(fragsz));
  if (!page) {
    kmem_cache_free(skbuff_head_cache, skb);
    return nullptr;
  }
  // The last argument records that the head came from pages, so skb_free_head returns it with
  // put_page and not kfree.
  skb_around(skb, (unsigned char *)page_address(page), size, true);
  // The padding was added to size above, so length bytes of tailroom remain after it becomes
  // headroom.
  skb_reserve(skb, NET_SKB_PAD);
  skb->dev = dev;
  return skb;
}

struct sk_buff *netdev_alloc_skb_ip_align(struct net_device *dev, unsigned int length) {
  struct sk_buff *skb = netdev_alloc_skb(dev, length + NET_IP_ALIGN);
  // NET_IP_ALIGN was added to the request, so moving data forward by it still leaves length bytes.
  if (skb) skb_reserve(skb, NET_IP_ALIGN);
  return skb;
}

struct sk_buff *dev_alloc_skb(unsigned int length) {
  return netdev_alloc_skb(nullptr, length);
}

static void skb_free_head(struct sk_buff *skb) {
  if (skb->head_frag)
    put_page(virt_to_page(skb->head));
  else
    kfree(skb->head);
}

static void skb_release_data(struct sk_buff *skb) {
  struct skb_shared_info *sh = skb_shinfo(skb);
  // Clones share the data area; only the last one drops the fragment pages and the head memory.
  if (!atomic_dec_and_test(&sh->dataref)) return;
  for (int i = 0; i < sh->nr_frags; i++) skb_page_put(sh->frags[i].page);
  skb_free_head(skb);
}

void __kfree_skb(struct sk_buff *skb) {
  // Runs first, while the head is still intact: sock_wfree and sock_rfree read skb->sk and
  // skb->truesize.
  if (skb->destructor) skb->destructor(skb);
  skb_release_data(skb);
  kmem_cache_free(skbuff_head_cache, skb);
  atomic_dec(&skbs_live);
}

void kfree_skb(struct sk_buff *skb) {
  if (!skb) return;
  // A count of 1 means the caller is the sole holder, so the costlier atomic decrement is skipped.
  if (atomic_read(&skb->users) != 1 && !atomic_dec_and_test(&skb->users)) return;
  __kfree_skb(skb);
}
void consume_skb(struct sk_buff *skb) { kfree_skb(skb); }

struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp_mask) {
  auto *n = (struct sk_buff *)kmem_cache_alloc(skbuff_head_cache, gfp_mask);
  if (!n) return nullptr;
  memcpy((void *)n, skb, sizeof(*n));
  n->next = n->prev = nullptr;
  // The clone isn't charged to the socket. Keeping the copied destructor would uncharge the same
  // truesize twice.
  n->sk = nullptr;
  n->destructor = nullptr;
  atomic_set(&n->users, 1);
  // Pairs with skb_release_data. Fragment pages need no extra references, as they are put only
  // when dataref reaches zero.
  atomic_inc(&skb_shinfo(skb)->dataref);
  atomic_inc(&skbs_live);
  return n;
}

unsigned char *skb_put(struct sk_buff *skb, unsigned int len) {
  unsigned char *tmp = skb_tail_pointer(skb);
  // New bytes go at the end of the linear part; with fragments present they would land in the
  // middle of the packet.
  BUG_ON(skb_is_nonlinear(skb));
  skb->tail += len;
  skb->len += len;
  BUG_ON(skb->tail > skb->end);
  return tmp;
}

unsigned char *skb_push(struct sk_buff *skb, unsigned int len) {
  // Uses headroom reserved earlier; running past head is a BUG, not an error return.
  skb->data -= len;
  skb->len += len;
  BUG_ON(skb->data < skb->head);
  return skb->data;
}

unsigned char *skb_pull(struct sk_buff *skb, unsigned int len) {
  if (len > skb->len) return nullptr;
  // Only linear bytes can be pulled: what is left must still cover all fragment bytes. Asking for
  // more than the packet holds returns null instead.
  BUG_ON(skb->len - len < skb->data_len);
  return __skb_pull(skb, len);
}

void skb_trim(struct sk_buff *skb, unsigned int len) {
  // Does nothing if the packet is already short enough or has fragments.
  if (skb->len > len && !skb->data_len) {
    skb->len = len;
    skb->tail = (unsigned int)(skb->data - skb->head) + len;
  }
}

void skb_fill_page_desc(struct sk_buff *skb, int i, struct page *page, int off, int size) {
  skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
  // No page reference is taken here: the caller's reference passes to the buffer, and
  // skb_release_data puts it.
  frag->page = page;
  frag->page_offset = (u32)off;
  frag->size = (u32)size;
  // The count is set from the index, so slots must be filled in ascending order; refilling slot 0
  // of three would leave one.
  skb_shinfo(skb)->nr_frags = (unsigned char)(i + 1);
}

void skb_add_rx_frag(struct sk_buff *skb, int i, struct page *page, int off, int size, unsigned int truesize) {
  skb_fill_page_desc(skb, i, page, off, size);
  skb->len += size;
  skb->data_len += size;
  // truesize is charged separately from size, because a small fragment can pin a much larger piece
  // of memory.
  skb->truesize += truesize;
}

// Moves delta bytes from the fragments into the linear part (which must have room, or is
// grown here).
int __pskb_pull_tail_khost(struct sk_buff *skb, int delta) {
  if (delta <= 0) return 0;
  if ((unsigned)delta > skb->data_len) return -EFAULT;
  // A clone would see its fragments shrink under it, so shared data is refused.
  if (skb_shinfo(skb)->dataref.counter != 1) return -ENOMEM;
  if ((int)(skb->end - skb->tail) < delta) {
    unsigned int headroom = (unsigned int)skb_headroom(skb);
    unsigned int nsize = (unsigned int)SKB_DATA_ALIGN(skb->end + (unsigned)delta);
    auto *data = (unsigned char *)kmalloc(nsize + sizeof(struct skb_shared_info), GFP_ATOMIC);
    if (!data) return -ENOMEM;
    memcpy(data, skb->head, skb->tail);
    // The raw copy moves the fragment table with its page references, so only the old head is
    // freed below; skb_release_data would put the pages too.
    memcpy(data + nsize, skb_shinfo(skb), sizeof(struct skb_shared_info));
    skb_free_head(skb);
    skb->head = data;
    skb->head_frag = 0;
    skb->data = data + headroom;
    skb->end = nsize;
    skb->truesize += nsize - (skb->end - 0);
  }
  // Looked up only now, because replacing the data area moves the shared info.
  struct skb_shared_info *sh = skb_shinfo(skb);
  int left = delta;
  unsigned char *to = skb_tail_pointer(skb);
  while (left > 0) {
    skb_frag_t *f = &sh->frags[0];
    // Always drains fragment 0. With delta 100 and fragments of 60 and 200 bytes, the first is
    // used up and removed, then 40 bytes come off the next, leaving 160.
    int n = (int)f->size < left ? (int)f->size : left;
    memcpy(to, (unsigned char *)skb_page_address(f->page) + f->page_offset, n);
    to += n;
    left -= n;
    f->page_offset += n;
    f->size -= n;
    if (!f->size) {
      skb_page_put(f->page);
      memmove(&sh->frags[0], &sh->frags[1], sizeof(skb_frag_t) * (sh->nr_frags - 1));
      sh->nr_frags--;
    }
  }
  skb->tail += delta;
  // len stays as it was, since bytes only moved from the fragments to the linear part.
  skb->data_len -= delta;
  return 0;
}

int skb_linearize(struct sk_buff *skb) {
  return skb_is_nonlinear(skb) ? __pskb_pull_tail_khost(skb, (int)skb->data_len) : 0;
}

// Walks the bytes [offset, offset+len) of an skb: fn(chunk, n) for each piece.
template <typename Fn>
static int skb_walk(const struct sk_buff *skb, int offset, int len, Fn fn) {
  if (offset < 0 || len < 0 || (unsigned)(offset + len) > skb->len) return -EFAULT;
  int start = (int)skb_headlen(skb);
  // Example: 100 linear bytes, one 50-byte fragment, offset 90, len 30. fn gets 10 bytes here,
  // then offset is 100 and the loop passes the first 20 bytes of the fragment.
  if (offset < start) {
    int n = start - offset < len ? start - offset : len;
    int err = fn(skb->data + offset, n);
    if (err) return err;
    offset += n;
    len -= n;
  }
  const struct skb_shared_info *sh = skb_shinfo(skb);
  for (int i = 0; i < sh->nr_frags && len > 0; i++) {
    const skb_frag_t *f = &sh->frags[i];
    int end = start + (int)f->size;
    if (offset < end) {
      int n = end - offset < len ? end - offset : len;
      unsigned char *base = (unsigned char *)skb_page_address(f->page) + f->page_offset + (offset - start);
      int err = fn(base, n);
      // A nonzero result from fn ends the walk and is returned; pieces already handled stay
      // handled.
      if (err) return err;
      offset += n;
      len -= n;
    }
    start = end;
  }
  return len ? -EFAULT : 0;
}

int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len) {
  auto *d = (unsigned char *)to;
  return skb_walk(skb, offset, len, [&](unsigned char *p, int n) {
    memcpy(d, p, n);
    d += n;
    return 0;
  });
}

int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len) {
  auto *s = (const unsigned char *)from;
  return skb_walk(skb, offset, len, [&](unsigned char *p, int n) {
    memcpy(p, s, n);
    s += n;
    return 0;
  });
}

// Upstream semantics: consumes the vectors as it copies.
int skb_copy_datagram_iovec(const struct sk_buff *skb, int offset, struct kvec *to, int size) {
  return skb_walk(skb, offset, size, [&](unsigned char *p, int n) { return memcpy_toiovec(to, p, n); });
}

int skb_copy_datagram_from_iovec(struct sk_buff *skb, int offset, const struct kvec *from, int from_offset, int len) {
  int err = 0;
  // The source vectors are const and not consumed, so the position in them is tracked here across
  // pieces.
  int fo = from_offset;
  return skb_walk(skb, offset, len, [&](unsigned char *p, int n) {
    err = memcpy_fromiovecend(p, from, fo, n);
    fo += n;
    return err;
  });
}

// ---- queues ----
void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *n) {
  unsigned long flags;
  // Interrupts are disabled because the queue may also be used from interrupt context.
  spin_lock_irqsave(&list->lock, flags);
  __skb_queue_tail(list, n);
  spin_unlock_irqrestore(&list->lock, flags);
}
void skb_queue_head(struct sk_buff_head *list, struct sk_buff *n) {
  unsigned long flags;
  spin_lock_irqsave(&list->lock, flags);
  __skb_queue_head(list, n);
  spin_unlock_irqrestore(&list->lock, flags);
}
struct sk_buff *skb_dequeue(struct sk_buff_head *list) {
  unsigned long flags;
  spin_lock_irqsave(&list->lock, flags);
  struct sk_buff *result = __skb_dequeue(list);
  spin_unlock_irqrestore(&list->lock, flags);
  return result;
}
// The buffer must be on this very list: its lock is the one taken and its length is the one
// reduced.
void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list) {
  unsigned long flags;
  spin_lock_irqsave(&list->lock, flags);
  __skb_unlink(skb, list);
  spin_unlock_irqrestore(&list->lock, flags);
}
// The lock is taken per buffer, so kfree_skb and any destructor it runs are called without it.
void skb_queue_purge(struct sk_buff_head *list) {
  struct sk_buff *skb;
  while ((skb = skb_dequeue(list)) != nullptr) kfree_skb(skb);
}
// Takes no lock, so the caller must hold it or own the queue alone.
void __skb_queue_purge(struct sk_buff_head *list) {
  struct sk_buff *skb;
  while ((skb = __skb_dequeue(list)) != nullptr) kfree_skb(skb);
}

static int __init skb_init(void) {
  skb_head_cache();
  khost_register_leak_probe("skbs", khost_skb_live);
  return 0;
}
core_initcall(skb_init);
