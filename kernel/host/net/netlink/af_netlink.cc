// Netlink sockets: kernel sockets, port ids, group subscriptions and broadcast to them. User
// sockets only receive (no unicast, no dump, no sendmsg); kernel sockets take no input; a
// socket joins the first 32 groups only; a kernel socket holds its namespace.
#include <cstring>
#include "linux/capability.h"
#include "linux/init.h"
#include "linux/khost.h"
#include "linux/khost_net.h"
#include "linux/list.h"
#include "linux/mutex.h"
#include "linux/netlink.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "net/netlink.h"
#include "net/net_namespace.h"
#include "net/plain_dgram.h"

namespace {
// Delivers kernel messages to the user sockets subscribed to a group in the same namespace. Kernel
// and user sockets of a protocol share one list in nl_table under nl_table_mutex, and a user
// socket can be created only while its protocol has a kernel socket. Binding sets the port id and
// group mask; broadcast tests the mask and queues a clone for each match, and receiving reports
// the sender and group from that clone's control block.
struct netlink_sock {
  struct sock sk;  // first: the proto's objects are netlink_socks
  u32 portid;
  u32 groups;  // subscriptions to groups 1 to 32
  bool bound, kernel;
  struct list_head node;  // on its protocol's list
};
struct netlink_sock *nlk_sk(struct sock *sk) {
  return (struct netlink_sock *)sk;
}

struct netlink_table {
  struct list_head socks;  // kernel and user sockets of the protocol
  int registered;          // its kernel sockets
  // Set by the first kernel socket of the protocol and cleared when the last one goes.
  unsigned int flags;
};
struct netlink_table nl_table[MAX_LINKS];
DEFINE_MUTEX(nl_table_mutex);
unsigned long nlmsg_new_count;

struct proto netlink_proto = [] {
  struct proto p = {};
  strcpy(p.name, "NETLINK");
  p.obj_size = sizeof(struct netlink_sock);
  return p;
}();

// The protocol indexes nl_table directly, so it must be in range already; netlink_create checks
// it.
void netlink_insert(struct sock *sk) {
  mutex_lock(&nl_table_mutex);
  list_add_tail(&nlk_sk(sk)->node, &nl_table[sk->sk_protocol].socks);
  mutex_unlock(&nl_table_mutex);
}

// Caller holds nl_table_mutex.
bool portid_taken(struct net *net, int protocol, u32 portid) {
  struct netlink_sock *n;
  list_for_each_entry(n, &nl_table[protocol].socks, node) {
    // Port ids are unique per protocol and namespace among bound user sockets. Kernel sockets and
    // unbound ones take no id.
    if (n->bound && !n->kernel && sock_net(&n->sk) == net && n->portid == portid) return true;
  }
  return false;
}

// The process's id when free, else a negative id from -4097 down.
u32 autobind_portid(struct net *net, int protocol) {
  u32 id = (u32)task_tgid_vnr(current);
  static s32 rover = -4097;
  while (portid_taken(net, protocol, id)) {
    id = (u32)rover;
    // Each collision moves the rover on, so fallback ids are not reused at once. The first is
    // -4097, seen by users as 4294963199; after INT32_MIN it starts over.
    rover = rover == INT32_MIN ? -4097 : rover - 1;
  }
  return id;
}

int netlink_bind(struct socket *sock, struct sockaddr *addr, int addr_len) {
  struct sock *sk = sock->sk;
  struct netlink_sock *nlk = nlk_sk(sk);
  if (addr_len < (int)sizeof(struct sockaddr_nl)) return -EINVAL;
  struct sockaddr_nl nladdr;
  memcpy(&nladdr, addr, sizeof(nladdr));
  if (nladdr.nl_family != AF_NETLINK) return -EINVAL;
  struct netlink_table *t = &nl_table[sk->sk_protocol];
  // Only joining groups needs the privilege, and not where the protocol's flags open it to all; a
  // bind without groups passes.
  if (nladdr.nl_groups && !(t->flags & NL_CFG_F_NONROOT_RECV) && !capable(CAP_NET_ADMIN)) return -EPERM;
  int err = 0;
  mutex_lock(&nl_table_mutex);
  // Binding again may change the groups but must repeat the port id the socket has, also when that
  // id was chosen automatically.
  if (nlk->bound) {
    if (nladdr.nl_pid != nlk->portid) err = -EINVAL;
  } else if (nladdr.nl_pid && portid_taken(sock_net(sk), sk->sk_protocol, nladdr.nl_pid)) {
    err = -EADDRINUSE;
  } else {
    nlk->portid = nladdr.nl_pid ? nladdr.nl_pid : autobind_portid(sock_net(sk), sk->sk_protocol);
    nlk->bound = true;
  }
  // The new mask replaces the old one, so groups left out are unsubscribed. A failed bind leaves
  // the subscriptions alone.
  if (!err) nlk->groups = nladdr.nl_groups;
  mutex_unlock(&nl_table_mutex);
  return err;
}

void netlink_fill_name(const struct sk_buff *skb, struct msghdr *msg) {
  if (!msg->msg_name) return;
  struct sockaddr_nl a = {};
  a.nl_family = AF_NETLINK;
  a.nl_pid = NETLINK_CB(skb).portid;
  u32 g = NETLINK_CB(skb).dst_group;
  // The group number becomes a mask bit: group 3 gives 1 << 2, which is 4. Group 0 gives an empty
  // mask.
  a.nl_groups = g ? 1u << (g - 1) : 0;
  memcpy(msg->msg_name, &a, sizeof(a));
  msg->msg_namelen = sizeof(a);
}

int netlink_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t len, int flags) {
  return plain_dgram_recvmsg_named(iocb, sock, msg, len, flags, netlink_fill_name);
}

int netlink_release(struct socket *sock) {
  struct sock *sk = sock->sk;
  if (!sk) return 0;
  // Unlinking under the mutex waits for a running broadcast and keeps later ones from reaching a
  // socket about to be freed.
  mutex_lock(&nl_table_mutex);
  list_del(&nlk_sk(sk)->node);
  mutex_unlock(&nl_table_mutex);
  return plain_dgram_release(sock);
}

int netlink_create(struct net *net, struct socket *sock, int protocol, int) {
  if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM) return -ESOCKTNOSUPPORT;
  if (protocol < 0 || protocol >= MAX_LINKS) return -EPROTONOSUPPORT;
  mutex_lock(&nl_table_mutex);
  bool registered = nl_table[protocol].registered > 0;
  mutex_unlock(&nl_table_mutex);
  if (!registered) return -EPROTONOSUPPORT;
  struct sock *sk = plain_dgram_create(net, sock, PF_NETLINK, protocol, &netlink_proto, &netlink_ops);
  if (!sk) return -ENOMEM;
  // From here broadcasts walk past the socket, but it has no groups and gets nothing until it
  // binds.
  netlink_insert(sk);
  return 0;
}

const struct net_proto_family netlink_family_ops = {PF_NETLINK, netlink_create, nullptr};

// Queues a copy for one subscriber; false when no copy could be made.
bool deliver_copy(struct sock *sk, struct sk_buff *skb, u32 group, gfp_t allocation) {
  // An overrun counts as handled: this subscriber misses the message, yet the broadcast reports no
  // failure for it.
  if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf) return true;  // the subscriber overruns
  struct sk_buff *c = skb_clone(skb, allocation);
  if (!c) return false;
  // Written to the clone, whose control block is its own, so the shared original stays as the
  // sender made it.
  NETLINK_CB(c).dst_group = group;
  // A refused clone was not taken by the queue and must be freed here.
  if (sock_queue_rcv_skb(sk, c)) kfree_skb(c);
  return true;
}
}  // namespace

// The socket table stays `netlink_ops`: the event queue's socket filters match it.
const struct proto_ops netlink_ops = {PF_NETLINK,
                                      nullptr,
                                      netlink_release,
                                      netlink_bind,
                                      sock_no_connect,
                                      sock_no_socketpair,
                                      sock_no_accept,
                                      sock_no_getname,
                                      datagram_poll,
                                      plain_dgram_ioctl,
                                      nullptr,
                                      sock_no_listen,
                                      sock_no_shutdown,
                                      sock_no_setsockopt,
                                      sock_no_getsockopt,
                                      sock_no_sendmsg,
                                      netlink_recvmsg,
                                      sock_no_mmap,
                                      sock_no_sendpage};

// Allows one kernel socket per protocol and namespace. Each failure, from a bad unit to a
// duplicate, comes back as null.
struct sock *netlink_kernel_create(struct net *net, int unit, struct netlink_kernel_cfg *cfg) {
  if (unit < 0 || unit >= MAX_LINKS) return nullptr;
  if (khost_should_fail("netlink", 0)) return nullptr;
  struct sock *sk = sk_alloc(net, PF_NETLINK, GFP_KERNEL, &netlink_proto);
  if (!sk) return nullptr;
  sock_init_data(nullptr, sk);
  sk->sk_protocol = (unsigned short)unit;
  struct netlink_sock *nlk = nlk_sk(sk);
  nlk->kernel = true;
  mutex_lock(&nl_table_mutex);
  struct netlink_table *t = &nl_table[unit];
  struct netlink_sock *n;
  list_for_each_entry(n, &t->socks, node) {
    if (n->kernel && sock_net(&n->sk) == net) {
      mutex_unlock(&nl_table_mutex);
      // The new socket is on no list yet, so it can be freed directly.
      sk_free(sk);
      return nullptr;
    }
  }
  // Later kernel sockets of the protocol, made for other namespaces, do not change the flags.
  if (!t->registered) t->flags = cfg ? cfg->flags : 0;
  t->registered++;
  list_add_tail(&nlk->node, &t->socks);
  mutex_unlock(&nl_table_mutex);
  return sk;
}

// Accepts null. The socket leaves the list before its queue is purged and its memory freed, so no
// walk of the list can meet a dead entry.
void netlink_kernel_release(struct sock *sk) {
  if (!sk) return;
  mutex_lock(&nl_table_mutex);
  list_del(&nlk_sk(sk)->node);
  struct netlink_table *t = &nl_table[sk->sk_protocol];
  if (--t->registered == 0) t->flags = 0;
  mutex_unlock(&nl_table_mutex);
  skb_queue_purge(&sk->sk_receive_queue);
  sk_free(sk);
}

// Looks at subscribers in all namespaces, whereas broadcast serves only the sender's, so 1 does
// not promise a delivery. Groups outside 1 to 32 have no listeners.
int netlink_has_listeners(struct sock *sk, unsigned int group) {
  if (!group || group > 32) return 0;
  int res = 0;
  mutex_lock(&nl_table_mutex);
  struct netlink_sock *n;
  list_for_each_entry(n, &nl_table[sk->sk_protocol].socks, node) {
    if (!n->kernel && (n->groups & (1u << (group - 1)))) res = 1;
  }
  mutex_unlock(&nl_table_mutex);
  return res;
}

// Uses up skb on each path, so the caller must not touch it afterwards. It takes a mutex and must
// be called where sleeping is allowed. The socket whose id equals portid is left out, so a
// requester need not hear its own message.
int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation) {
  bool delivered = false, failed = false;
  if (group && group <= 32) {
    mutex_lock(&nl_table_mutex);
    struct netlink_sock *n;
    list_for_each_entry(n, &nl_table[ssk->sk_protocol].socks, node) {
      if (n->kernel || sock_net(&n->sk) != sock_net(ssk) || n->portid == portid) continue;
      if (!(n->groups & (1u << (group - 1)))) continue;
      if (deliver_copy(&n->sk, skb, group, allocation))
        delivered = true;
      else
        failed = true;
    }
    mutex_unlock(&nl_table_mutex);
  }
  consume_skb(skb);
  // One failed clone makes the result -ENOBUFS even if others were delivered. With no match, or a
  // group outside 1 to 32, the result is -ESRCH.
  if (failed) return -ENOBUFS;
  return delivered ? 0 : -ESRCH;
}

struct sk_buff *nlmsg_new(size_t payload, gfp_t flags) {
  __atomic_add_fetch(&nlmsg_new_count, 1, __ATOMIC_RELAXED);
  return alloc_skb((unsigned)nlmsg_total_size((int)payload), flags);
}

// Reserves header, payload and padding, and fills in the header only; the payload is the caller's
// to write. Returns null, with skb unchanged, when the room is too small.
struct nlmsghdr *nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int payload, int flags) {
  int size = nlmsg_msg_size(payload);
  if (skb_tailroom(skb) < nlmsg_total_size(payload)) return nullptr;
  auto *nlh = (struct nlmsghdr *)skb_put(skb, (unsigned)nlmsg_total_size(payload));
  nlh->nlmsg_len = (u32)size;
  nlh->nlmsg_type = (u16)type;
  nlh->nlmsg_flags = (u16)flags;
  nlh->nlmsg_seq = seq;
  nlh->nlmsg_pid = portid;
  // nlmsg_len leaves the padding out. A payload of 5 with the 16-byte header gives a length of 21
  // in a space of 24, and the last 3 bytes are zeroed so no stale memory reaches a reader.
  if (nlmsg_total_size(payload) > size) memset((u8 *)nlh + size, 0, (size_t)(nlmsg_total_size(payload) - size));
  return nlh;
}

unsigned long khost_nlmsg_new_calls(void) { return __atomic_load_n(&nlmsg_new_count, __ATOMIC_RELAXED); }

// The routing protocol's kernel socket: sockets of protocol 0 can be made; it answers nothing.
static struct sock *rtnl_sk;

static int __init netlink_proto_init(void) {
  // The list heads must be ready before netlink_kernel_create below walks and extends one of them.
  for (auto &t : nl_table) INIT_LIST_HEAD(&t.socks);
  int rc = proto_register(&netlink_proto, 0);
  if (rc) return rc;
  sock_register(&netlink_family_ops);
  struct netlink_kernel_cfg cfg = {};
  rtnl_sk = netlink_kernel_create(&init_net, NETLINK_ROUTE, &cfg);
  return rtnl_sk ? 0 : -ENOMEM;
}
core_initcall(netlink_proto_init);
