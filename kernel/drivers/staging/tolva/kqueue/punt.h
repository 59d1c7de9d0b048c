#pragma once
// The punt handler: frames of ethertype 0x9500 from up to three configured interfaces to
// the processes registered for their punt reason, and frames from processes out of them.
#include "linux/types.h"
#include "linux/list.h"
#include "linux/spinlock.h"
#include "linux/atomic.h"
#include "envoy.h"

struct sk_buff;

struct punt_request {
  int command;
  u32 data[PUNT_REQUEST_WORDS];
};
static_assert(sizeof(struct punt_request) == PUNT_REQUEST_SIZE, "punt request is 124 bytes");

struct punt_client {
  struct list_head pc_link;
  struct sock *pc_sk;
  u32 pc_reason;  // the reason in the low 16 bits, then 16 more bits as registered
  u8 pc_registered;
};

struct punt_desc {
  struct list_head pd_link;  // the envoy message link
  struct sk_buff *pd_skb;
};

struct punt_global {
  u32 counters[PUNT_NCOUNTERS];
  u32 clients[PUNT_MAX_REASONS];  // registered clients per reason
  int ifindex[PUNT_NIFS];         // -1 when unset
  int debug;
  struct list_head client_list;
  u32 limit;  // low 16 bits: reason limit and client limit
  atomic_t registered;
  spinlock_t client_lock;  // client_list; bottom halves off in process context
  rwlock_t config_lock;    // ifindex
  rwlock_t counter_lock;   // counters and clients; writers with bottom halves off
};

extern struct envoy_protocol punt_handler_protocol;

static inline u16 punt_reason_limit(u32 limit) { return (u16)(limit & 0xffff); }
// The punt header's length for a reason: 2 bytes for reason 6, else 4.
static inline u32 punt_hdrlen(u16 reason) { return reason == 6 ? 2 : 4; }

// Checks a received frame: its ethertype (host order), receiving interface and the bytes
// at its network header. 0 when it may be delivered (with its reason and payload length
// out), else the index of the counter that counts its drop.
int punt_check_frame(u16 ethertype, int ifindex, const u8 *nh, u32 len, u16 *reason, u32 *payload);

// What the punt handler needs of a frame: its bytes from the network header on (linear),
// and references.
u32 punt_skb_len(struct sk_buff *skb);
const u8 *punt_skb_data(struct sk_buff *skb);
struct sk_buff *punt_skb_get(struct sk_buff *skb);
void punt_skb_free(struct sk_buff *skb);

// The receive path after the device layer: checks, delivery to the clients of the frame's
// reason, counters. Consumes the caller's frame reference.
void punt_rcv_frame(struct sk_buff *skb, u16 ethertype, int ifindex);
int punt_envoy_dequeue(struct envoy_batch *batch, struct envoy_uio *uio, size_t len, int flags);
void punt_envoy_purge(struct list_head *queue);

int punt_setconfig(struct punt_request *req);
int punt_getconfig(struct punt_request *req);
int punt_envoy_ioctl(unsigned int cmd, unsigned long arg);
int punt_envoy_create(struct sock *sk);
void punt_envoy_destroy(struct sock *sk);
int punt_envoy_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen);

// Counter updates: under the counter lock's write side.
void punt_count(int idx, int delta);
u32 punt_counter(int idx);
u32 punt_reason_clients(int reason);
void punt_reset_state(void);
int punt_handler_init(void);
int punt_envoy_enqueue(struct sock *sk, struct envoy_uio *uio, size_t len);
void punt_copy_interfaces(int out[PUNT_NIFS]);
bool punt_debug_on(int bit);
#define punt_debug(bit, fmt, ...)                         \
  do {                                                    \
    if (punt_debug_on(bit)) pr_debug(fmt, ##__VA_ARGS__); \
  } while (0)
