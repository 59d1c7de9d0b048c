// The IPMI message handler: interfaces added and removed by the board, watchers told of
// them, users and their outstanding requests. Every request ends in exactly one answer to
// its user: the interface's, 0xC3 when none comes within the retries, 0xFF when its
// interface goes away. Answers are delivered from the handler's timer (softirq context),
// never inside the request call.
#include <vector>
#include "linux/init.h"
#include "linux/ipmi.h"
#include "linux/jiffies.h"
#include "linux/khost.h"
#include "linux/khost_ipmi.h"
#include "linux/module.h"
#include "linux/mutex.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/timer.h"

#define IPMI_DEFAULT_RETRY_MS 1000
#define IPMI_DEFAULT_RETRIES 0
#define IPMI_MAX_INTERFACES 4

struct ipmi_user {
  struct list_head link;
  // Fixed when the user is created; every request of this user goes to this interface.
  int if_num;
  struct ipmi_user_hndl *handler;
  void *handler_data;
};

namespace {
struct smi {
  const khost_ipmi_smi_ops *ops;
  void *ctx;
};
// One request from send to answer.
struct pending {
  struct list_head link;
  // Matches an interface's answer to its request. The user's msgid cannot serve for that, as users
  // choose it freely and may repeat it.
  long seq;
  int if_num;
  ipmi_user_t user;
  long msgid;
  void *user_msg_data;
  // This and recv are either allocated in start_request() or supplied by the caller; their done
  // functions hide the difference when they are released.
  struct ipmi_smi_msg *smi_msg;
  struct ipmi_recv_msg *recv;
  // In jiffies, and set afresh by each send.
  unsigned long deadline;
  int retries_left;
  unsigned int retry_ms;
  bool answered;  // rsp filled, waiting for delivery
};
}  // namespace

static DEFINE_MUTEX(ipmi_mutex);    // interfaces, watchers, users
static DEFINE_SPINLOCK(ipmi_lock);  // requests
// A slot changes only with both ipmi_mutex and ipmi_lock held, so holding either one is enough to
// read it.
static smi interfaces[IPMI_MAX_INTERFACES];
static LIST_HEAD(watchers);
// Changed and walked under ipmi_lock, because ipmi_create_user() may run inside a new_smi call
// that already holds ipmi_mutex.
static LIST_HEAD(users);
static LIST_HEAD(requests);
// Grows under ipmi_lock and is not reused, so a late answer cannot be taken for the answer to a
// newer request.
static long next_seq = 1;
static unsigned long sent_count;
static long outstanding, user_count, watcher_count;
static bool recv_first;
static void ipmi_timeout(unsigned long);
static DEFINE_TIMER(ipmi_timer, ipmi_timeout, 0, 0);

static void free_smi_msg(struct ipmi_smi_msg *msg) { kfree(msg); }
static void free_recv_msg(struct ipmi_recv_msg *msg) { kfree(msg); }

void ipmi_free_recv_msg(struct ipmi_recv_msg *msg) {
  // done decides what releasing means: kfree for a message allocated here, the owner's own
  // function for a supplied one.
  if (msg && msg->done) msg->done(msg);
}

static void release_smi(struct pending *p) {
  struct ipmi_smi_msg *m = p->smi_msg;
  // Cleared before done runs, so a second call for the same request releases nothing.
  p->smi_msg = nullptr;
  if (m && m->done) m->done(m);
}

// With ipmi_lock held: the answer bytes (completion code first) go into the SMI message's
// response and the request waits for delivery at the next run of the timer.
static void answer_locked(struct pending *p, const u8 *rsp, int len) {
  // The first answer wins: a reply that arrives after the timeout or the interface's removal has
  // already answered the request is ignored.
  if (p->answered) return;
  // deliver() reads two header bytes and subtracts them from the size, so the size may not fall
  // below 2; the upper bound keeps the copy within the response buffer.
  len = len < 2 ? 2 : len > IPMI_MAX_MSG_LENGTH ? IPMI_MAX_MSG_LENGTH : len;
  memcpy(p->smi_msg->rsp, rsp, (size_t)len);
  p->smi_msg->rsp_size = len;
  p->answered = true;
  // Brings the timer forward to now, ahead of any retry deadline it was set for; ipmi_timeout()
  // sets it again for the deadlines that remain.
  mod_timer(&ipmi_timer, jiffies);
}

static void error_answer_locked(struct pending *p, u8 code) {
  const u8 *req = p->smi_msg->data;
  // The network function sits above the two LUN bits, and a response uses the request's number
  // plus one, hence the 4. A first byte of 0x18 (function 6, LUN 0) is answered with 0x1c
  // (function 7, LUN 0).
  u8 rsp[3] = {(u8)(req[0] | 4), req[1], code};
  answer_locked(p, rsp, 3);
}

static void deliver(struct pending *p) {
  struct ipmi_recv_msg *r = p->recv;
  const struct ipmi_smi_msg *m = p->smi_msg;
  r->recv_type = IPMI_RESPONSE_RECV_TYPE;
  r->user = p->user;
  memset(&r->addr, 0, sizeof(r->addr));
  auto *si = (struct ipmi_system_interface_addr *)&r->addr;
  si->addr_type = IPMI_SYSTEM_INTERFACE_ADDR_TYPE;
  si->channel = IPMI_BMC_CHANNEL;
  si->lun = m->rsp[0] & 3;
  r->msgid = p->msgid;
  r->user_msg_data = p->user_msg_data;
  r->msg.netfn = m->rsp[0] >> 2;
  r->msg.cmd = m->rsp[1];
  // Points into the receive message itself, so the data lives exactly as long as the message does.
  // The 3-byte error answer leaves a data_len of 1, the completion code alone.
  r->msg.data = r->msg_data;
  r->msg.data_len = (unsigned short)(m->rsp_size - 2);
  memcpy(r->msg_data, m->rsp + 2, (size_t)(m->rsp_size - 2));
  // From here the receive message belongs to the user's handler, which gives it back through
  // ipmi_free_recv_msg().
  p->recv = nullptr;
  // The answer has been copied out by now, so the SMI message can be released on either side of
  // the handler call; recv_first chooses which.
  if (!recv_first) release_smi(p);
  p->user->handler->ipmi_recv_hndl(r, p->user->handler_data);
  if (recv_first) release_smi(p);
}

static void send_locked(struct pending *p) {
  // ops is set here: start_request() checks it under the same lock, and khost_ipmi_smi_remove()
  // answers all requests of an interface in the same locked section that clears it.
  const smi &s = interfaces[p->if_num];
  p->deadline = jiffies + msecs_to_jiffies(p->retry_ms);
  sent_count++;
  // Called with ipmi_lock held, which khost_ipmi_smi_answer() also takes, so an interface has to
  // answer later and not from inside send.
  s.ops->send(s.ctx, p->seq, p->smi_msg->data, p->smi_msg->data_size);
}

// Delivers the answers, then retries or times out requests past their deadline; re-armed
// for the earliest deadline left.
static void ipmi_timeout(unsigned long) {
  unsigned long flags;
  spin_lock_irqsave(&ipmi_lock, flags);
  struct pending *p, *n;
  // Runs ahead of the delivery pass so that a request which times out here is delivered in the
  // same run. The time_ macros keep the comparison right when jiffies wraps.
  list_for_each_entry_safe(p, n, &requests, link) {
    if (p->answered || !time_after_eq(jiffies, p->deadline)) continue;
    // With 2 retries the message goes out three times: once at the start and once at each of the
    // first two deadlines. The third deadline gives the timeout answer.
    if (p->retries_left-- > 0)
      send_locked(p);
    else
      error_answer_locked(p, IPMI_TIMEOUT_ERR);
  }
  // Tells whether next holds a deadline, since 0 is itself a valid jiffies value.
  bool more = false;
  unsigned long next = 0;
  list_for_each_entry_safe(p, n, &requests, link) {
    if (p->answered) {
      list_del(&p->link);
      outstanding--;
      deliver(p);
      kfree(p);
    } else if (!more || time_before(p->deadline, next)) {
      next = p->deadline;
      more = true;
    }
  }
  if (more) mod_timer(&ipmi_timer, next);
  spin_unlock_irqrestore(&ipmi_lock, flags);
}

static bool is_bmc_addr(const struct ipmi_addr *addr) {
  auto *si = (const struct ipmi_system_interface_addr *)addr;
  return addr && si->addr_type == IPMI_SYSTEM_INTERFACE_ADDR_TYPE && si->channel == IPMI_BMC_CHANNEL && si->lun < 4;
}

static int start_request(ipmi_user_t user, struct ipmi_addr *addr, long msgid, struct kernel_ipmi_msg *msg,
                         void *user_msg_data, struct ipmi_smi_msg *smi_msg, struct ipmi_recv_msg *recv, int retries,
                         unsigned int retry_ms) {
  if (!user || !msg) return -EINVAL;
  if (!is_bmc_addr(addr)) return -EINVAL;
  // The two bytes are the network function with LUN and the command, which precede the data in the
  // SMI message.
  if (msg->data_len + 2 > IPMI_MAX_MSG_LENGTH) return -EMSGSIZE;
  // GFP_ATOMIC here and below, so the request can be made where sleeping is not allowed.
  auto *p = (struct pending *)kzalloc(sizeof(struct pending), GFP_ATOMIC);
  // Noted before the pointers are filled in below; afterwards a supplied message could not be told
  // from an allocated one.
  bool own_smi = !smi_msg, own_recv = !recv;
  if (own_smi && p) {
    smi_msg = (struct ipmi_smi_msg *)kzalloc(sizeof(*smi_msg), GFP_ATOMIC);
    if (smi_msg) smi_msg->done = free_smi_msg;
  }
  if (own_recv && p && smi_msg) {
    recv = (struct ipmi_recv_msg *)kzalloc(sizeof(*recv), GFP_ATOMIC);
    if (recv) recv->done = free_recv_msg;
  }
  // A refused request frees only what it allocated here.
  auto drop = [&](int err) {
    if (own_smi) kfree(smi_msg);
    if (own_recv) kfree(recv);
    kfree(p);
    return err;
  };
  if (!p || !smi_msg || !recv) return drop(-ENOMEM);
  auto *si = (struct ipmi_system_interface_addr *)addr;
  // Network function 6 with LUN 0 becomes 6 << 2 = 0x18.
  smi_msg->data[0] = (u8)(msg->netfn << 2 | (si->lun & 3));
  smi_msg->data[1] = msg->cmd;
  if (msg->data_len) memcpy(smi_msg->data + 2, msg->data, msg->data_len);
  smi_msg->data_size = msg->data_len + 2;
  smi_msg->rsp_size = 0;
  p->user = user;
  p->if_num = user->if_num;
  p->msgid = msgid;
  p->user_msg_data = user_msg_data;
  p->smi_msg = smi_msg;
  p->recv = recv;
  // A negative count or a zero interval selects the default: no retries, and 1000 ms until the
  // timeout.
  p->retries_left = retries < 0 ? IPMI_DEFAULT_RETRIES : retries;
  p->retry_ms = retry_ms ? retry_ms : IPMI_DEFAULT_RETRY_MS;
  unsigned long flags;
  spin_lock_irqsave(&ipmi_lock, flags);
  // Checked under the lock that is held until the request is queued and sent, so the interface
  // cannot be removed in between.
  if (!interfaces[p->if_num].ops) {
    spin_unlock_irqrestore(&ipmi_lock, flags);
    return drop(-ENODEV);
  }
  p->seq = next_seq++;
  smi_msg->msgid = p->seq;
  list_add_tail(&p->link, &requests);
  outstanding++;
  send_locked(p);
  // Only ever moves the timer earlier; an answer already waiting for delivery is not held back by
  // a new request.
  if (!timer_pending(&ipmi_timer) || time_before(p->deadline, ipmi_timer.expires)) mod_timer(&ipmi_timer, p->deadline);
  spin_unlock_irqrestore(&ipmi_lock, flags);
  return 0;
}

int ipmi_request_settime(ipmi_user_t user, struct ipmi_addr *addr, long msgid, struct kernel_ipmi_msg *msg,
                         void *user_msg_data, int, int max_retries, unsigned int retry_time_ms) {
  return start_request(user, addr, msgid, msg, user_msg_data, nullptr, nullptr, max_retries, retry_time_ms);
}

int ipmi_request_supply_msgs(ipmi_user_t user, struct ipmi_addr *addr, long msgid, struct kernel_ipmi_msg *msg,
                             void *user_msg_data, void *supplied_smi, struct ipmi_recv_msg *supplied_recv, int) {
  // The -1 and 0 select the defaults, so the message is sent once and times out after a second.
  return start_request(user, addr, msgid, msg, user_msg_data, (struct ipmi_smi_msg *)supplied_smi, supplied_recv, -1,
                       0);
}

// ---- interfaces, as the board adds them ----
void khost_ipmi_smi_answer(int if_num, long seq, const u8 *rsp, int len) {
  unsigned long flags;
  spin_lock_irqsave(&ipmi_lock, flags);
  struct pending *p;
  list_for_each_entry(p, &requests, link) {
    // An answer whose request has already been delivered or dropped matches nothing and is
    // ignored.
    if (p->seq == seq && p->if_num == if_num) {
      answer_locked(p, rsp, len);
      break;
    }
  }
  spin_unlock_irqrestore(&ipmi_lock, flags);
}

int khost_ipmi_smi_add(const struct khost_ipmi_smi_ops *ops, void *ctx) {
  mutex_lock(&ipmi_mutex);
  int if_num = -1;
  unsigned long flags;
  spin_lock_irqsave(&ipmi_lock, flags);
  // Takes the lowest free slot, so the number of a removed interface is given out again.
  for (int i = 0; i < IPMI_MAX_INTERFACES && if_num < 0; i++)
    if (!interfaces[i].ops) {
      interfaces[i] = {ops, ctx};
      if_num = i;
    }
  spin_unlock_irqrestore(&ipmi_lock, flags);
  if (if_num >= 0) {
    struct ipmi_smi_watcher *w;
    // ipmi_lock is released by now because new_smi may create a user, which takes it. ipmi_mutex
    // is still held, so a watcher must not register or unregister watchers from this call.
    list_for_each_entry(w, &watchers, link) w->new_smi(if_num, nullptr);
  }
  mutex_unlock(&ipmi_mutex);
  return if_num < 0 ? -EBUSY : if_num;
}

void khost_ipmi_smi_remove(int if_num) {
  if (if_num < 0 || if_num >= IPMI_MAX_INTERFACES) return;
  mutex_lock(&ipmi_mutex);
  unsigned long flags;
  spin_lock_irqsave(&ipmi_lock, flags);
  // Emptied first, so new requests are refused with -ENODEV while the ones in progress get their
  // error answer below.
  interfaces[if_num] = {};
  struct pending *p;
  list_for_each_entry(p, &requests, link) if (p->if_num == if_num) error_answer_locked(p, IPMI_ERR_UNSPECIFIED);
  spin_unlock_irqrestore(&ipmi_lock, flags);
  struct ipmi_smi_watcher *w;
  // The error answers wait for the timer, so a user may receive them after smi_gone; a user
  // destroyed in smi_gone does not get them.
  list_for_each_entry(w, &watchers, link) w->smi_gone(if_num);
  mutex_unlock(&ipmi_mutex);
}

// ---- watchers and users ----
int ipmi_smi_watcher_register(struct ipmi_smi_watcher *watcher) {
  if (khost_should_fail("ipmi", 0)) return -ENOMEM;
  mutex_lock(&ipmi_mutex);
  list_add_tail(&watcher->link, &watchers);
  watcher_count++;
  // Reports the interfaces that already exist. The mutex is held since the watcher was listed, so
  // one being added at the same time is reported once, not twice.
  for (int i = 0; i < IPMI_MAX_INTERFACES; i++)
    if (interfaces[i].ops) watcher->new_smi(i, nullptr);
  mutex_unlock(&ipmi_mutex);
  return 0;
}

// Does not call smi_gone; users the watcher created stay until they are destroyed.
int ipmi_smi_watcher_unregister(struct ipmi_smi_watcher *watcher) {
  mutex_lock(&ipmi_mutex);
  list_del(&watcher->link);
  watcher_count--;
  mutex_unlock(&ipmi_mutex);
  return 0;
}

// Watchers call this from new_smi, with ipmi_mutex held by the caller's caller: users take
// only the request lock.
int ipmi_create_user(unsigned int if_num, struct ipmi_user_hndl *handler, void *handler_data, ipmi_user_t *user) {
  if (!handler || !handler->ipmi_recv_hndl || !user) return -EINVAL;
  if (khost_should_fail("ipmi", 0)) return -ENOMEM;
  if (if_num >= IPMI_MAX_INTERFACES) return -EINVAL;
  auto *u = (struct ipmi_user *)kzalloc(sizeof(struct ipmi_user), GFP_KERNEL);
  if (!u) return -ENOMEM;
  u->if_num = (int)if_num;
  u->handler = handler;
  u->handler_data = handler_data;
  unsigned long flags;
  spin_lock_irqsave(&ipmi_lock, flags);
  // Checked in the same locked section that lists the user, so a user is not created on an
  // interface that has already gone.
  if (!interfaces[if_num].ops) {
    spin_unlock_irqrestore(&ipmi_lock, flags);
    kfree(u);
    return -EINVAL;
  }
  list_add_tail(&u->link, &users);
  user_count++;
  spin_unlock_irqrestore(&ipmi_lock, flags);
  *user = u;
  return 0;
}

// Outstanding requests of the user go without an answer; their messages are released.
int ipmi_destroy_user(ipmi_user_t user) {
  if (!user) return -EINVAL;
  unsigned long flags;
  spin_lock_irqsave(&ipmi_lock, flags);
  struct pending *p, *n;
  list_for_each_entry_safe(p, n, &requests, link) {
    if (p->user != user) continue;
    list_del(&p->link);
    outstanding--;
    release_smi(p);
    // Goes straight to done without calling the user's handler. recv is still set, since deliver()
    // only sees requests already taken off the list.
    ipmi_free_recv_msg(p->recv);
    kfree(p);
  }
  list_del(&user->link);
  user_count--;
  spin_unlock_irqrestore(&ipmi_lock, flags);
  // No request refers to the user any more: the loop dropped them all under the lock.
  kfree(user);
  return 0;
}

unsigned long khost_ipmi_sent(void) { return sent_count; }
long khost_ipmi_outstanding(void) { return outstanding; }
long khost_ipmi_users(void) { return user_count; }
long khost_ipmi_watchers(void) { return watcher_count; }
void khost_ipmi_recv_first(bool first) { recv_first = first; }

// The unload check: watchers, users' handlers, and the messages of outstanding requests.
static void walk_ipmi(khost_unload_visit_fn visit, void *ctx) {
  // ipmi_mutex comes before ipmi_lock, the order used wherever both are held.
  mutex_lock(&ipmi_mutex);
  struct ipmi_smi_watcher *w;
  list_for_each_entry(w, &watchers, link) {
    visit(w, ctx);
    visit((const void *)w->new_smi, ctx);
    visit((const void *)w->smi_gone, ctx);
  }
  unsigned long flags;
  spin_lock_irqsave(&ipmi_lock, flags);
  struct ipmi_user *u;
  list_for_each_entry(u, &users, link) {
    visit(u->handler, ctx);
    visit((const void *)u->handler->ipmi_recv_hndl, ctx);
    visit(u->handler_data, ctx);
  }
  struct pending *p;
  list_for_each_entry(p, &requests, link) {
    visit(p->smi_msg, ctx);
    visit(p->recv, ctx);
  }
  spin_unlock_irqrestore(&ipmi_lock, flags);
  mutex_unlock(&ipmi_mutex);
}
// The comma expression registers the walker during static initialisation; the int exists only to
// carry that call.
static const int ipmi_walker = (khost_register_unload_walker("IPMI users and watchers", walk_ipmi), 0);

// Zero once all users and watchers are gone and no request is outstanding.
static long ipmi_live(void) { return user_count + watcher_count + outstanding; }
static const int ipmi_probe = (khost_register_leak_probe("ipmi users, watchers and requests", ipmi_live), 0);

EXPORT_SYMBOL(ipmi_smi_watcher_register);
EXPORT_SYMBOL(ipmi_smi_watcher_unregister);
EXPORT_SYMBOL(ipmi_create_user);
EXPORT_SYMBOL(ipmi_destroy_user);
EXPORT_SYMBOL(ipmi_request_settime);
EXPORT_SYMBOL(ipmi_request_supply_msgs);
EXPORT_SYMBOL(ipmi_free_recv_msg);
