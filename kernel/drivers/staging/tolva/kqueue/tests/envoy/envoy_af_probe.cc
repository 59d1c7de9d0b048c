// Kernel-side helpers of the envoy family tests on the socket layer.
#include "envoy_af_probe.h"

#include <cstring>

#include "drivers/staging/tolva/kqueue/envoy_sock.h"
#include "drivers/staging/tolva/kqueue/kqueue.h"
#include "linux/errno.h"
#include "linux/file.h"
#include "linux/if_ether.h"
#include "linux/interrupt.h"
#include "linux/net.h"
#include "linux/netdevice.h"
#include "linux/skbuff.h"
#include "linux/slab.h"
#include "net/net_namespace.h"
#include "net/sock.h"

// ---- Test protocols ----

struct envaf_msg {
  // The same link is passed to envoy_queue, walked by envaf_msg_dequeue and unlinked by
  // envaf_msg_purge, so a message sits on one list at a time and whoever unlinks it frees it.
  struct list_head link;
  u32 bytes;
};

// Takes whole messages from the head while they fit in len and returns the total: two messages of
// 30 with len 100 give 60, and an empty list gives 0. The first message that does not fit ends the
// loop and stays queued.
static int envaf_msg_dequeue(struct envoy_batch *b, struct envoy_uio *uio, size_t len, int) {
  struct envaf_msg *m, *n;
  list_for_each_entry_safe(m, n, &b->eb_list, link) {
    if (b->eb_bytes + m->bytes > len) break;
    static const u8 zero[256] = {};
    // eb_bytes is both the running total and the copy offset. The copy comes before list_del, so a
    // message whose copy fails is still on the list.
    if (envoy_uio_copyout(uio, b->eb_bytes, zero, m->bytes < sizeof(zero) ? m->bytes : sizeof(zero))) return -EFAULT;
    list_del(&m->link);
    b->eb_count++;
    b->eb_bytes += m->bytes;
    // Bytes and truesize grow alike because envaf_queue_msgs hands envoy_queue the same number for
    // both.
    b->eb_truesize += m->bytes;
    kfree(m);
  }
  return (int)b->eb_bytes;
}

static void envaf_msg_purge(struct list_head *q) {
  struct envaf_msg *m, *n;
  list_for_each_entry_safe(m, n, q, link) {
    list_del(&m->link);
    kfree(m);
  }
}

// Builds the reply to command 1. Bytes 4 to 7 of the command give the reply length in host order;
// a command shorter than 8 bytes gets 4. Byte i of the reply is i modulo 256, so a reply of 300
// counts 0 to 255 and then 0 to 43.
static int envaf_reply(struct envoy_cmdreq *req) {
  if (!req->cr_reply) {
    int err = envoy_outbuf_alloc(req);
    if (err) return err;
  }
  u32 n = 4;
  if (req->cr_len >= 8) memcpy(&n, req->cr_msg + 4, 4);
  struct envoy_outbuf *ob = req->cr_reply;
  // The length comes from the sender, so it is cut to the room left in the buffer before anything
  // is written.
  if (n > envoy_outbuf_room(ob)) n = (u32)envoy_outbuf_room(ob);
  for (u32 i = 0; i < n; i++) *ob->ob_wptr++ = (u8)i;
  return ENVOY_CMD_COMPLETE;
}
static const struct envoy_cmd envaf_cmds[] = {{1, envaf_reply, nullptr}, {0, nullptr, nullptr}};
static struct envoy_protocol envaf_msgproto, envaf_cmdproto;

// The fixtures call this for each test, so both static structs are assigned afresh. The list heads
// must be set up after that assignment, which would otherwise wipe them.
void envaf_register_protocols() {
  envaf_msgproto = envoy_protocol{};
  INIT_LIST_HEAD(&envaf_msgproto.ep_link);
  // No ep_enqueue is set here, which is why a send on this protocol ends in -ENOSYS.
  envaf_msgproto.ep_protocol = ENVAF_MSGPROTO;
  envaf_msgproto.ep_dequeue = envaf_msg_dequeue;
  envaf_msgproto.ep_purge = envaf_msg_purge;
  envoy_protocol_register(&envaf_msgproto);
  envaf_cmdproto = envoy_protocol{};
  INIT_LIST_HEAD(&envaf_cmdproto.ep_link);
  envaf_cmdproto.ep_protocol = ENVAF_CMDPROTO;
  envaf_cmdproto.ep_dequeue = envoy_cmd_dequeue;
  envaf_cmdproto.ep_enqueue = envoy_cmd_enqueue;
  envaf_cmdproto.ep_purge = envoy_cmd_purge;
  envaf_cmdproto.ep_cmdtbl = envaf_cmds;
  envaf_cmdproto.ep_limit = 4008;
  envoy_protocol_register(&envaf_cmdproto);
}

void envaf_unregister_protocols() {
  envoy_protocol_unregister(&envaf_msgproto);
  envoy_protocol_unregister(&envaf_cmdproto);
}

// ---- Test devices ----

constexpr int ENVAF_NCAP = 8;
// Owns the captured frames until envaf_netdevs_down frees them; n counts the frames kept, at most
// ENVAF_NCAP.
struct envaf_cap {
  struct sk_buff *skb[ENVAF_NCAP];
  int n;
};
static struct net_device *envaf_dev[2];
static struct envaf_cap envaf_caps[2];

// The driver owns the skb once it is called, so each frame is either stored or freed here. A ninth
// frame on one device is freed and not counted, yet still reported as sent.
static netdev_tx_t envaf_xmit(struct sk_buff *skb, struct net_device *dev) {
  struct envaf_cap *c = &envaf_caps[dev == envaf_dev[1]];
  if (c->n < ENVAF_NCAP) {
    c->skb[c->n++] = skb;
  } else {
    kfree_skb(skb);
  }
  return NETDEV_TX_OK;
}
static const struct net_device_ops envaf_ops = {.ndo_start_xmit = envaf_xmit};

// No ifindex is chosen here: callers count on 2 and 3, which come from the order of registration,
// so no other device may register first.
void envaf_netdevs_up() {
  for (int d = 0; d < 2; d++) {
    struct net_device *dev = alloc_etherdev(0);
    dev->netdev_ops = &envaf_ops;
    static const u8 addr[2][6] = {{2, 0, 0, 0, 0, 0x10}, {2, 0, 0, 0, 0, 0x11}};
    memcpy(dev->dev_addr, addr[d], 6);
    register_netdev(dev);
    // dev_open must run under the rtnl lock, while register_netdev takes that lock itself and so
    // has to stay outside it.
    rtnl_lock();
    dev_open(dev);
    rtnl_unlock();
    envaf_dev[d] = dev;
  }
}

void envaf_netdevs_down() {
  for (int d = 0; d < 2; d++) {
    // Captured frames go before their devices. Empty slots are skipped, so a second call does
    // nothing.
    for (int i = 0; i < envaf_caps[d].n; i++) kfree_skb(envaf_caps[d].skb[i]);
    envaf_caps[d].n = 0;
    if (!envaf_dev[d]) continue;
    unregister_netdev(envaf_dev[d]);
    free_netdev(envaf_dev[d]);
    envaf_dev[d] = nullptr;
  }
}

long envaf_inject(int ifindex, uint16_t type, const uint8_t *body, size_t len) {
  struct net_device *dev = dev_get_by_index(&init_net, ifindex);
  if (!dev) return -ENODEV;
  struct sk_buff *skb = alloc_skb((unsigned)(ETH_HLEN + len + 16), GFP_KERNEL);
  if (!skb) {
    dev_put(dev);
    return -ENOMEM;
  }
  u8 *h = skb_put(skb, ETH_HLEN);
  // Destination and source are both the device's own address, so eth_type_trans classes the frame
  // as meant for this host.
  memcpy(h, dev->dev_addr, 6);
  memcpy(h + 6, dev->dev_addr, 6);
  // The type goes out in network order: 0x9500 becomes 0x95, 0x00.
  h[12] = (u8)(type >> 8);
  h[13] = (u8)type;
  memcpy(skb_put(skb, (unsigned)len), body, len);
  skb->dev = dev;
  skb->protocol = eth_type_trans(skb, dev);
  dev_put(dev);
  // With bottom halves off, the raised softirq waits for the enable below, so the frame has been
  // handled by the time the caller gets control back.
  local_bh_disable();
  netif_rx(skb);
  local_bh_enable();  // the receive softirq runs here
  return 0;
}

int envaf_sent(int d) { return envaf_caps[d].n; }

// Copies at most n bytes but returns the full frame length, so a caller can tell a cut copy. i
// must be below envaf_sent(d).
long envaf_sent_frame(int d, int i, uint8_t *out, size_t n, uint32_t *priority) {
  struct sk_buff *skb = envaf_caps[d].skb[i];
  size_t k = skb->len < n ? skb->len : n;
  memcpy(out, skb->data, k);
  *priority = skb->priority;
  return (long)skb->len;
}

void envaf_dev_addr(int d, uint8_t out[6]) { memcpy(out, envaf_dev[d]->dev_addr, 6); }

// ---- Sockets of the current process ----

static struct sock *envaf_sk(int fd) {
  int err;
  struct socket *sock = sockfd_lookup(fd, &err);
  if (!sock) return nullptr;
  struct sock *sk = sock->sk;
  // The file reference is dropped before the return, so the sock is good just as long as the
  // descriptor stays open.
  sockfd_put(sock);
  return sk;
}

long envaf_queue_msgs(int fd, int n, uint32_t bytes) {
  struct sock *sk = envaf_sk(fd);
  if (!sk) return -EBADF;
  for (int i = 0; i < n; i++) {
    auto *m = static_cast<struct envaf_msg *>(kzalloc(sizeof(struct envaf_msg), GFP_KERNEL));
    m->bytes = bytes;
    int err = envoy_queue(sk, &m->link, bytes, bytes);
    // Frees the refused message; those queued earlier in the loop stay queued.
    if (err) {
      kfree(m);
      return err;
    }
  }
  return 0;
}

long envaf_shutdown_bits(int fd) {
  struct sock *sk = envaf_sk(fd);
  return sk ? sk->sk_shutdown : -EBADF;
}

long envaf_read_filter(int fd, uint32_t sfflags, int64_t out[3]) {
  struct sock *sk = envaf_sk(fd);
  if (!sk) return -EBADF;
  struct envoy_filt_state st;
  long r = envoy_filt_read(sk, sfflags, 0, &st);
  out[0] = st.data;
  out[1] = st.flags;
  out[2] = st.fflags;
  return r;
}

long envaf_charged(int fd) {
  struct sock *sk = envaf_sk(fd);
  return sk ? envoy_cb(sk)->en_charged : -EBADF;
}

static long envaf_closes, envaf_locked, envaf_queued;
// Closes and locked add up over calls, while queued keeps the value of the latest one.
static void envaf_hook_close(struct sock *sk) {
  envaf_closes++;
  envaf_locked += sock_owned_by_user(sk) ? 1 : 0;
  envaf_queued = envoy_cb(sk)->en_count;
}
static int envaf_hook_dump(struct sock *, void *) { return -1; }
static struct sendsocket_hook_ops envaf_hook = {envaf_hook_close, envaf_hook_dump};
static struct sendsocket_hook_ops *envaf_saved_hook;

void envaf_hook_install() {
  envaf_saved_hook = sendsocket_hook;
  sendsocket_hook = &envaf_hook;
}
void envaf_hook_remove() {
  // With no hook saved this does nothing, so a teardown may call it for tests that never installed
  // one.
  if (envaf_saved_hook) sendsocket_hook = envaf_saved_hook;
}
void envaf_set_sockpipe(int fd) {
  struct sock *sk = envaf_sk(fd);
  if (sk) sk->sk_recv_sockpipe = 1;
}
long envaf_hook_closes() { return envaf_closes; }
long envaf_hook_locked() { return envaf_locked; }
long envaf_hook_queued() { return envaf_queued; }

long envaf_alive_destruct() {
  struct sock *a, *b;
  int err = envoy_kern_skpair(&a, &b);
  if (err) return err;
  envoy_release_sock(b);
  // The private state is fetched first, because a cannot be used after its last sock_put.
  struct envoy_cb *cb = envoy_cb(a);
  struct sock *peer = cb->en_peer;
  // Clears the link before dropping the reference it stood for, so a no longer points at b once b
  // is gone.
  cb->en_peer = nullptr;
  sock_put(peer);  // b goes now
  sock_put(a);     // not marked dead: left alone
  // The destructor leaves a live sock's state alone, so the protocol reference and the cb have to
  // be given back by hand.
  envoy_proto_put(cb->en_proto);
  envoy_cb_free(cb);
  return 0;
}

extern const struct proto_ops envoy_container_ops;
extern const struct proto_ops envoy_pipe_ops;
// Checks that the two entries also differ, so one filter registered under both tables would fail.
bool envaf_kqfilters_registered() {
  return kqueue_find_sock_kqfilter(&envoy_container_ops) && kqueue_find_sock_kqfilter(&envoy_pipe_ops) &&
         kqueue_find_sock_kqfilter(&envoy_container_ops) != kqueue_find_sock_kqfilter(&envoy_pipe_ops);
}
