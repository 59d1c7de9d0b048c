// The punt handler: state, configuration requests, client registration and the checks of
// received frames.
#include "punt.h"

#include "envoy_sock.h"

#include "linux/capability.h"
#include "linux/errno.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/printk.h"
#include "linux/slab.h"
#include "linux/uaccess.h"

// Takes link-layer frames of one ethertype, checks them, and hands each accepted frame to the
// socket registered for the reason number in its first two bytes; the reader later gets the
// payload without the header. A socket gets its record at creation and starts to match frames once
// a socket option gives it a reason. All state sits in this one object: client_lock covers the
// client list and its records, counter_lock the counters and per-reason client counts, config_lock
// the interface slots. counter_lock is taken inside client_lock, so never take them the other way
// round. punt_reset_state has to run before anything else, since it sets up the locks and the
// list.
static struct punt_global global;

// bit is a mask, not a bit position. The arguments are evaluated only when the mask matches, so
// they must not have side effects that the code relies on.
#define punt_trace(bit, fmt, ...)                                      \
  do {                                                                 \
    if (READ_ONCE(global.debug) & (bit)) pr_debug(fmt, ##__VA_ARGS__); \
  } while (0)

// idx is not range-checked. Callers pass a negative delta to take a count back.
void punt_count(int idx, int delta) {
  unsigned long flags;
  // Process and softirq callers alike: interrupt-safe is the plainest safe form here.
  write_lock_irqsave(&global.counter_lock, flags);
  // The sum is modulo 2^32, so a delta of -1 becomes 0xffffffff and turns 5 into 4.
  global.counters[idx] += (u32)delta;
  write_unlock_irqrestore(&global.counter_lock, flags);
}

u32 punt_counter(int idx) {
  unsigned long flags;
  read_lock_irqsave(&global.counter_lock, flags);
  u32 v = global.counters[idx];
  read_unlock_irqrestore(&global.counter_lock, flags);
  return v;
}

// The reason indexes the array directly, so the caller must keep it below PUNT_MAX_REASONS.
u32 punt_reason_clients(int reason) {
  unsigned long flags;
  read_lock_irqsave(&global.counter_lock, flags);
  u32 v = global.clients[reason];
  read_unlock_irqrestore(&global.counter_lock, flags);
  return v;
}

// Returns 0 for a good frame, otherwise a nonzero counter index that punt_rcv_frame passes
// straight to punt_count. The two outputs are written on success alone.
int punt_check_frame(u16 ethertype, int ifindex, const u8 *nh, u32 len, u16 *reason, u32 *payload) {
  if (ethertype != ETH_P_PUNT) {
    punt_trace(PUNT_DEBUG_FRAMES, "Unsupported packet type (%d), in punt handler.\n", ethertype);
    return PUNT_BADTYPE;
  }
  bool known = false;
  read_lock_bh(&global.config_lock);
  for (int i = 0; i < PUNT_NIFS; i++) {
    // An unused slot holds -1, and the first test keeps an ifindex of -1 from matching it.
    if (global.ifindex[i] != -1 && global.ifindex[i] == ifindex) known = true;
  }
  read_unlock_bh(&global.config_lock);
  if (!known) {
    punt_trace(PUNT_DEBUG_FRAMES, "Punt packet from unknown interface (%d).\n", ifindex);
    return PUNT_BADIF;
  }
  // nh is not read before this test, so a frame without data may come in with any pointer.
  if (len < 4) {
    punt_trace(PUNT_DEBUG_FRAMES, "Insufficient data in the skb.\n");
    return PUNT_SHORT;
  }
  // The reason is big-endian: bytes 0x01 0x02 give 258.
  u16 r = (u16)((nh[0] << 8) | nh[1]);
  if (r >= punt_reason_limit(READ_ONCE(global.limit))) {
    punt_trace(PUNT_DEBUG_FRAMES, "Invalid punt reason (%d) in punt header\n", r);
    return PUNT_BADREASON;
  }
  // If the header length for this reason exceeds len, the unsigned subtraction wraps: with len 4
  // and a header of 8, plen is 4294967292. The upper bound below then rejects the frame, so plen
  // has to stay unsigned.
  u32 plen = len - punt_hdrlen(r);
  if (plen > PUNT_MAX_PAYLOAD) {
    punt_trace(PUNT_DEBUG_FRAMES, "%s() punt data len (%d) is more than buffer (%d).\n", "punt_rcv", (int)plen,
               PUNT_MAX_PAYLOAD);
    return PUNT_TOOLONG;
  }
  *reason = r;
  *payload = plen;
  return 0;
}

// ---- Frames --------------------------------------------------------------------------

void punt_rcv_frame(struct sk_buff *skb, u16 ethertype, int ifindex) {
  punt_count(PUNT_RX, 1);
  u16 reason;
  u32 plen;
  u32 len = punt_skb_len(skb);
  int drop = punt_check_frame(ethertype, ifindex, punt_skb_data(skb), len, &reason, &plen);
  if (drop) {
    punt_count(drop, 1);
    punt_skb_free(skb);
    return;
  }
  punt_trace(PUNT_DEBUG_FRAMES, "punt handler len: %u, mac_len: %u\n", len, 14u);
  bool found = false;
  struct punt_client *pc;
  // Registered clients only; the list lock keeps records alive while they are walked.
  spin_lock_bh(&global.client_lock);
  list_for_each_entry(pc, &global.client_list, pc_link) {
    if (!pc->pc_registered || (pc->pc_reason & 0xffff) != reason) continue;
    // Set before the allocation, so that a frame lost for want of memory or queue space is not
    // also counted as having no client.
    found = true;
    // The list lock is a spinlock, so the allocation must not sleep.
    auto *pd = static_cast<struct punt_desc *>(kmalloc(sizeof(struct punt_desc), GFP_ATOMIC));
    if (!pd) {
      punt_count(PUNT_NOMEM, 1);
      punt_trace(PUNT_DEBUG_FRAMES, "%s() failed to allocate memeory\n", "punt_rcv");
      break;
    }
    INIT_LIST_HEAD(&pd->pd_link);
    pd->pd_skb = punt_skb_get(skb);
    // Raised before the commit: a reader may take the frame as soon as it is queued.
    punt_count(PUNT_QUEUED, 1);
    // On success the descriptor belongs to the socket's queue and must not be touched here again.
    // The last two arguments are the amounts charged for it, payload bytes and frame length plus
    // 24; punt_envoy_dequeue adds up the same amounts, so both places must change together.
    int err = envoy_queue(pc->pc_sk, &pd->pd_link, plen, len + 24);
    if (err) {
      // The frame never became readable, so the early increment is undone and the descriptor and
      // its skb hold are released here.
      punt_count(PUNT_QUEUED, -1);
      punt_count(PUNT_QFAIL, 1);
      punt_trace(PUNT_DEBUG_FRAMES, "%s() failed in envoy_queue(), error = %d\n", "punt_rcv", err);
      punt_skb_free(pd->pd_skb);
      kfree(pd);
      break;
    }
  }
  spin_unlock_bh(&global.client_lock);
  if (found) {
    punt_trace(PUNT_DEBUG_FRAMES, "Found a client.\n");
  } else {
    punt_count(PUNT_NOCLIENT, 1);
    punt_trace(PUNT_DEBUG_FRAMES, "Unable to find a client.\n");
  }
  punt_skb_free(skb);
}

static void punt_desc_free(struct punt_desc *pd) {
  punt_skb_free(pd->pd_skb);
  kfree(pd);
}

// Frames back to back, each its payload without the punt header. The first 4 bytes of the
// buffer give the largest number of frames (0 or less: no limit).
int punt_envoy_dequeue(struct envoy_batch *batch, struct envoy_uio *uio, size_t len, int) {
  int limit;
  if (len < sizeof(limit)) return -EINVAL;
  // Read before any copy-out, because the first payload lands at offset 0 and overwrites it.
  if (envoy_uio_copyin(uio, 0, &limit, sizeof(limit))) return -EFAULT;
  punt_trace(PUNT_DEBUG_EVENTS, "Dequeuing packets limit %d\n", limit);
  size_t copied = 0;
  int taken = 0, stop = 0;
  u32 need = 0;
  struct punt_desc *pd, *next;
  list_for_each_entry_safe(pd, next, &batch->eb_list, pd_link) {
    u32 flen = punt_skb_len(pd->pd_skb);
    const u8 *data = punt_skb_data(pd->pd_skb);
    // Two bytes can be read here because punt_check_frame refuses frames shorter than 4.
    u32 hdr = punt_hdrlen((u16)((data[0] << 8) | data[1]));
    u32 plen = flen - hdr;
    // copied never exceeds len, so the subtraction cannot wrap.
    if (plen > len - copied) {
      need = plen;
      stop = -EMSGSIZE;
      break;
    }
    // A failed copy leaves this frame on the list, since it is unlinked and counted as read only
    // afterwards.
    if (envoy_uio_copyout(uio, copied, data + hdr, plen)) {
      stop = -EFAULT;
      break;
    }
    punt_trace(PUNT_DEBUG_EVENTS, "Copied %d buffer to user data.\n", (int)plen);
    copied += plen;
    punt_count(PUNT_READ, 1);
    punt_count(PUNT_QUEUED, -1);
    batch->eb_count++;
    batch->eb_bytes += plen;
    batch->eb_truesize += flen + 24;
    list_del(&pd->pd_link);
    punt_desc_free(pd);
    // taken is at least 1 here, so a limit of 0 or below never matches.
    if (++taken == limit) {
      punt_trace(PUNT_DEBUG_EVENTS, "Reached client specified packet limit %d\n", limit);
      break;
    }
  }
  // Progress hides the reason for stopping; an error shows up on a later call that copies nothing.
  if (copied) return (int)copied;
  if (stop == -EMSGSIZE) {
    punt_trace(PUNT_DEBUG_EVENTS, "Insufficent client buffer, require %d more bytes.\n", (int)need);
    int n = (int)need;
    if (envoy_uio_copyout(uio, 0, &n, sizeof(n))) return -EFAULT;
  }
  return stop;
}

// Frees frames that were never read. Each one leaves PUNT_QUEUED and enters PUNT_PURGED, which
// keeps the queued count equal to the frames still waiting.
void punt_envoy_purge(struct list_head *queue) {
  struct punt_desc *pd, *next;
  punt_trace(PUNT_DEBUG_EVENTS, "Punt envoy purge\n");
  list_for_each_entry_safe(pd, next, queue, pd_link) {
    punt_trace(PUNT_DEBUG_FRAMES, "Purging packet with len %d\n", (int)punt_skb_len(pd->pd_skb));
    punt_count(PUNT_PURGED, 1);
    punt_count(PUNT_QUEUED, -1);
    list_del(&pd->pd_link);
    punt_desc_free(pd);
  }
}

// Takes all slots under one lock hold, so the caller sees a single configuration and not a mix of
// two; unused slots read -1.
void punt_copy_interfaces(int out[PUNT_NIFS]) {
  read_lock_bh(&global.config_lock);
  for (int i = 0; i < PUNT_NIFS; i++) out[i] = global.ifindex[i];
  read_unlock_bh(&global.config_lock);
}

bool punt_debug_on(int bit) { return READ_ONCE(global.debug) & bit; }

// ---- Configuration -----------------------------------------------------------------

int punt_setconfig(struct punt_request *req) {
  unsigned long flags;
  switch (req->command) {
    case PUNT_CMD_CLEAR_COUNTERS:
      write_lock_irqsave(&global.counter_lock, flags);
      for (int i = 0; i < PUNT_NCOUNTERS; i++) {
        if (i != PUNT_QUEUED) global.counters[i] = 0;  // frames still queued stay counted
      }
      write_unlock_irqrestore(&global.counter_lock, flags);
      return 0;
    case PUNT_CMD_SET_INTERFACES:
      // The bottom-half form is needed because the receive path reads these slots in softirq
      // context, and would spin forever on a lock held by the code it interrupted.
      write_lock_bh(&global.config_lock);
      // Replaces the whole set. A word of 0xffffffff becomes -1 and leaves that slot unused.
      for (int i = 0; i < PUNT_NIFS; i++) global.ifindex[i] = (int)req->data[i];
      write_unlock_bh(&global.config_lock);
      return 0;
    case PUNT_CMD_SET_DEBUG:
      WRITE_ONCE(global.debug, (int)req->data[0]);
      return 0;
    case PUNT_CMD_SET_LIMIT:
      // The converted limit is checked but the raw word is stored, so readers apply
      // punt_reason_limit again. The bound also keeps accepted reasons within the per-reason
      // client counts.
      if (punt_reason_limit(req->data[0]) > PUNT_MAX_REASONS) return -ESRCH;
      WRITE_ONCE(global.limit, req->data[0]);
      return 0;
    default:
      pr_err("punt_setconfig: unknown command (%d).\n", req->command);
      return -ENOENT;
  }
}

int punt_getconfig(struct punt_request *req) {
  unsigned long flags;
  switch (req->command) {
    case PUNT_CMD_GET_COUNTERS:
      // One lock hold covers both loops, so the counters and the client counts that follow them
      // belong to the same moment.
      read_lock_irqsave(&global.counter_lock, flags);
      for (int i = 0; i < PUNT_NCOUNTERS; i++) req->data[i] = global.counters[i];
      for (int i = 0; i < PUNT_MAX_REASONS; i++) req->data[PUNT_NCOUNTERS + i] = global.clients[i];
      read_unlock_irqrestore(&global.counter_lock, flags);
      return 0;
    case PUNT_CMD_GET_INTERFACES:
      read_lock_bh(&global.config_lock);
      for (int i = 0; i < PUNT_NIFS; i++) req->data[i] = (u32)global.ifindex[i];
      read_unlock_bh(&global.config_lock);
      return 0;
    case PUNT_CMD_GET_DEBUG:
      req->data[0] = (u32)READ_ONCE(global.debug);
      return 0;
    case PUNT_CMD_GET_LIMIT:
      req->data[0] = READ_ONCE(global.limit);
      return 0;
    default:
      pr_err("punt_getconfig: unknown command (%d).\n", req->command);
      return -ENOENT;
  }
}

// ioctl 1 sets (administrators only), ioctl 2 gets; the request goes back with command 0.
int punt_envoy_ioctl(unsigned int cmd, unsigned long arg) {
  struct punt_request req;
  void __user *uarg = (void __user *)arg;
  punt_trace(PUNT_DEBUG_EVENTS, "Punt IOCTL handler.\n");
  if (cmd != PUNT_IOCTL_SET && cmd != PUNT_IOCTL_GET) return -EOPNOTSUPP;
  if (cmd == PUNT_IOCTL_SET && !capable(CAP_NET_ADMIN)) return -EPERM;
  // The whole request is copied in even for a get, so words the command does not fill go back as
  // the caller sent them.
  if (copy_from_user(&req, uarg, sizeof(req))) return -EFAULT;
  int err = cmd == PUNT_IOCTL_SET ? punt_setconfig(&req) : punt_getconfig(&req);
  if (err) return err;
  req.command = 0;
  if (copy_to_user(uarg, &req, sizeof(req))) return -EFAULT;
  return 0;
}

// ---- Clients -------------------------------------------------------------------------

static struct punt_client *punt_find_client(struct sock *sk) {
  struct punt_client *pc;
  list_for_each_entry(pc, &global.client_list, pc_link) {
    if (pc->pc_sk == sk) return pc;
  }
  return nullptr;
}

int punt_envoy_create(struct sock *sk) {
  punt_trace(PUNT_DEBUG_EVENTS, "Socket created\n");
  if (!capable(CAP_NET_RAW)) return -EPERM;  // as for raw packet sockets
  spin_lock_bh(&global.client_lock);
  if (punt_find_client(sk)) {
    spin_unlock_bh(&global.client_lock);
    return -EEXIST;
  }
  // Zeroed memory leaves pc_registered at 0, so the receive path skips the record.
  auto *pc = static_cast<struct punt_client *>(kzalloc(sizeof(struct punt_client), GFP_ATOMIC));
  if (!pc) {
    spin_unlock_bh(&global.client_lock);
    return -ENOMEM;
  }
  envoy_sk_set_atomic(sk);  // frames are queued to it from the receive softirq
  envoy_sk_hold(sk);
  pc->pc_sk = sk;
  pc->pc_reason = READ_ONCE(global.limit);  // matches no frame until registered
  list_add_tail(&pc->pc_link, &global.client_list);
  spin_unlock_bh(&global.client_lock);
  return 0;
}

// Does nothing for a socket without a record. Once the record is unlinked under the lock,
// punt_rcv_frame can no longer reach the socket through it.
void punt_envoy_destroy(struct sock *sk) {
  unsigned long flags;
  punt_trace(PUNT_DEBUG_EVENTS, "Socket destroyed\n");
  spin_lock_bh(&global.client_lock);
  struct punt_client *pc = punt_find_client(sk);
  if (pc) {
    list_del(&pc->pc_link);
    if (pc->pc_registered) {
      punt_trace(PUNT_DEBUG_EVENTS, "Decrementing registered client count.\n");
      atomic_dec(&global.registered);
      write_lock_irqsave(&global.counter_lock, flags);
      global.clients[pc->pc_reason & 0xffff]--;
      write_unlock_irqrestore(&global.counter_lock, flags);
    } else {
      punt_trace(PUNT_DEBUG_EVENTS, "Unregistered client exiting\n");
    }
  }
  spin_unlock_bh(&global.client_lock);
  // Gives back the hold taken at creation, after the lock is released and the record unlinked.
  if (pc) envoy_sk_put(sk);
  kfree(pc);
}

int punt_envoy_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen) {
  unsigned long flags;
  punt_trace(PUNT_DEBUG_EVENTS, "SetSockOpt optname %d, optlen: %d\n", optname, (int)optlen);
  if (optname == PUNT_OPT_REASON) {
    // A registered socket keeps its first reason, whatever the client count.
    spin_lock_bh(&global.client_lock);
    struct punt_client *pc = punt_find_client(sk);
    bool registered = pc && pc->pc_registered;
    spin_unlock_bh(&global.client_lock);
    if (registered) return 0;
  }
  u32 limit = punt_reason_limit(READ_ONCE(global.limit));
  // An early refusal that comes before the option check, so at the limit an unknown option also
  // gets -EACCES.
  if ((u32)atomic_read(&global.registered) >= limit) {
    punt_trace(PUNT_DEBUG_EVENTS, "Punt handler reached max client limit (%u)\n", limit);
    return -EACCES;
  }
  if (optname != PUNT_OPT_REASON) return -ENOPROTOOPT;
  u32 val;
  // Copying from user space may sleep and so cannot happen under the spinlock. This is why the
  // record is looked up, and the limit tested, again below.
  if (optlen != sizeof(val) || copy_from_user(&val, optval, sizeof(val))) return -EINVAL;
  if ((val & 0xffff) >= limit) return -EINVAL;

  int err = 0;
  spin_lock_bh(&global.client_lock);
  struct punt_client *pc = punt_find_client(sk), *other;
  list_for_each_entry(other, &global.client_list, pc_link) {
    // Reasons are compared by their low 16 bits: 0x00020005 collides with a registered 0x00010005,
    // as both mean reason 5. This keeps a reason to one registered socket.
    if (other != pc && other->pc_registered && (other->pc_reason & 0xffff) == (val & 0xffff)) err = -EINVAL;
  }
  if (!err && !pc) err = -EINVAL;
  // If the socket was registered since the first look, it keeps its earlier reason and the call
  // returns 0.
  if (!err && !pc->pc_registered) {
    if ((u32)atomic_read(&global.registered) >= limit) {
      err = -EACCES;  // another socket took the last place meanwhile
    } else {
      pc->pc_reason = val;
      atomic_inc(&global.registered);
      write_lock_irqsave(&global.counter_lock, flags);
      global.clients[val & 0xffff]++;
      write_unlock_irqrestore(&global.counter_lock, flags);
      pc->pc_registered = 1;
    }
  }
  spin_unlock_bh(&global.client_lock);
  return err;
}

// ---- Start-up ------------------------------------------------------------------------

void punt_reset_state(void) {
  memset(global.counters, 0, sizeof(global.counters));
  memset(global.clients, 0, sizeof(global.clients));
  atomic_set(&global.registered, 0);
  global.debug = 0;
  INIT_LIST_HEAD(&global.client_list);
  for (int i = 0; i < PUNT_NIFS; i++) global.ifindex[i] = -1;
  global.limit = PUNT_MAX_REASONS;
  spin_lock_init(&global.client_lock);
  rwlock_init(&global.config_lock);
  rwlock_init(&global.counter_lock);
}

// ep_create has to succeed for a socket before ep_setsockopt can register a reason, because
// registration needs the record it adds; ep_destroy removes that record.
struct envoy_protocol punt_handler_protocol = {
    .ep_link = LIST_HEAD_INIT(punt_handler_protocol.ep_link),
    .ep_protocol = ENVOY_PROTO_PUNT,
    .ep_owner = THIS_MODULE,
    .ep_create = punt_envoy_create,
    .ep_destroy = punt_envoy_destroy,
    .ep_dequeue = punt_envoy_dequeue,
    .ep_enqueue = punt_envoy_enqueue,
    .ep_purge = punt_envoy_purge,
    .ep_setsockopt = punt_envoy_setsockopt,
    .ep_getsockopt = nullptr,
    .ep_ioctl = punt_envoy_ioctl,
    .ep_cmdtbl = nullptr,
    .ep_limit = 0,
};
