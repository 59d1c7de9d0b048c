// The envoy socket family on the socket layer: creation, the two operation tables,
// send and receive, shutdown, pairs, release, statistics, event filters and start-up.
#include "envoy_internal.h"
#include "envoy_sock.h"

#include "kqueue.h"
#include "linux/errno.h"
#include "linux/init.h"
#include "linux/net.h"
#include "linux/printk.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "net/tcp.h"
#include "net/tcp_states.h"

static void envoy_qstats(struct sock *sk, struct sock_qstats *first, struct sock_qstats *second);

// Starts from an all-zero record, so every operation not set here is null. The copied size of the
// name includes its terminating zero byte.
struct proto envoy_prot = [] {
  struct proto p = {};
  p.queue_stats = envoy_qstats;
  p.owner = THIS_MODULE;
  memcpy(p.name, "ENVOY", sizeof("ENVOY"));
  return p;
}();

// Envoy socks come from the TCP sock cache and go back there: the sock keeps TCP's proto
// as its creator when it is switched to envoy_prot.
static struct proto *const envoy_sock_cache = &tcp_prot;

// Declared ahead because envoy_create1 takes their addresses. The extern also matters for linkage,
// as a const object at file scope would otherwise be local to its file in C++.
extern const struct proto_ops envoy_container_ops;
extern const struct proto_ops envoy_pipe_ops;

// envoy_msg_uio reinterprets the message's segment array in place. Only the size is checked here,
// so the order of pointer and length has to be kept equal by hand.
static_assert(sizeof(struct envoy_seg) == sizeof(struct kvec), "a segment is a kvec");

static void envoy_qstats(struct sock *sk, struct sock_qstats *first, struct sock_qstats *second) {
  struct envoy_qstats_rec a, b;
  envoy_qstats_fill(sk, &a, second ? &b : nullptr);
  first->valid = a.valid;
  first->count = a.count;
  first->bytes = a.bytes;
  first->proto1 = a.truesize;
  first->proto2 = a.charged;
  first->proto3 = a.rcvbuf;
  // envoy_qstats_fill sets nothing but valid in the second record, so the other fields of b hold
  // no values and zeros are reported for them.
  if (second) *second = sock_qstats{b.valid, 0, 0, 0, 0, 0};
}

static void envoy_destruct(struct sock *sk) {
  struct envoy_cb *cb = envoy_cb(sk);
  // A sock that was never marked dead has not gone through release, so its control block and its
  // owner reference are left alone.
  if (!sock_flag(sk, SOCK_DEAD)) {
    pr_info("Attempt to release alive envoy socket: %p\n", sk);
    return;
  }
  if (!cb) return;
  // Gives back the reference that envoy_proto_get took when the sock was created. It comes before
  // envoy_cb_free because en_proto is read from the control block.
  envoy_proto_put(cb->en_proto);
  envoy_cb_free(cb);
  sk->sk_protinfo = nullptr;
}

// A sock for proto, set up as the family needs it; the caller holds the owner reference.
static struct sock *envoy_create1(struct net *net, struct socket *sock, struct envoy_protocol *proto, gfp_t gfp,
                                  int *err) {
  struct sock *sk = sk_alloc(net, PF_ENVOY, gfp, envoy_sock_cache);
  if (!sk) {
    *err = -ENOMEM;
    return nullptr;
  }
  // Fills in the defaults and ties sock and sk together. The state and callback assignments below
  // must follow it or they would be overwritten.
  sock_init_data(sock, sk);
  sk->sk_state = TCP_ESTABLISHED;
  sk->sk_protocol = (unsigned short)proto->ep_protocol;
  sk->sk_type = SOCK_SEQPACKET;
  if (proto->ep_create) {
    // Runs before the control block exists, so the protocol's create function cannot use
    // envoy_cb(sk) yet.
    int e = proto->ep_create(sk);
    if (e) {
      // sock_init_data has already stored the pointer in the socket; left there, it would point to
      // a freed sock.
      if (sock) sock->sk = nullptr;
      sk_free(sk);
      *err = e;
      return nullptr;
    }
  }
  struct envoy_cb *cb = envoy_cb_alloc(sk, proto, gfp);
  if (!cb) {
    // Undoes the successful ep_create. When ep_create itself fails, ep_destroy is not called, so
    // that function has to clean up after itself.
    if (proto->ep_destroy) proto->ep_destroy(sk);
    if (sock) sock->sk = nullptr;
    sk_free(sk);
    *err = -ENOMEM;
    return nullptr;
  }
  sk->sk_protinfo = cb;
  // Set only once nothing can fail any more: on the error paths above, sk_free does not run
  // envoy_destruct, and the protocol reference stays with the caller. From here on the sock owns
  // that reference.
  sk->sk_destruct = envoy_destruct;
  sk->sk_prot = &envoy_prot;
  sk->sk_write_space = envoy_write_space;
  if (sock) {
    sock->state = SS_CONNECTED;
    // The operation table also decides which event filter entry applies, since envoy_container_kqf
    // and envoy_pipe_kqf each name one of the two tables.
    sock->ops = proto->ep_protocol == ENVOY_PROTO_CONTAINER ? &envoy_container_ops : &envoy_pipe_ops;
  }
  return sk;
}

static int envoy_create(struct net *net, struct socket *sock, int protocol, int) {
  if (sock->type != SOCK_SEQPACKET) return -ESOCKTNOSUPPORT;
  struct envoy_protocol *proto = envoy_proto_get(protocol);
  if (!proto) return -EPROTONOSUPPORT;
  int err = 0;
  // On success the protocol reference now belongs to the sock and envoy_destruct drops it, so it
  // is put here only on failure.
  if (!envoy_create1(net, sock, proto, GFP_KERNEL, &err)) {
    envoy_proto_put(proto);
    return err;
  }
  return 0;
}

int envoy_release_sock(struct sock *sk) {
  // A sock bound to a sockpipe is detached from it first, under the sock lock, while its peer and
  // queue are still in place.
  if (sk->sk_recv_sockpipe || sk->sk_xmit_sockpipe) {
    lock_sock(sk);
    sendsocket_hook->close(sk);
    release_sock(sk);
  }
  envoy_release_core(sk);
  // Drops the reference from creation. The sock may live on after this while its peer still holds
  // a reference to it.
  sock_put(sk);
  return 0;
}

static int envoy_release(struct socket *sock) {
  struct sock *sk = sock->sk;
  if (!sk) return 0;
  // Cleared first, so that a repeated release finds no sock and returns 0.
  sock->sk = nullptr;
  return envoy_release_sock(sk);
}

int envoy_kern_skpair(struct sock **a, struct sock **b) {
  int err = 0;
  struct envoy_protocol *pa = envoy_proto_get(ENVOY_PROTO_CONTAINER);
  if (!pa) return -EPROTONOSUPPORT;
  // GFP_ATOMIC keeps the allocations of the sock and its control block from sleeping. There is no
  // struct socket, so no operation table is set and these socks are used by kernel code directly.
  struct sock *x = envoy_create1(&init_net, nullptr, pa, GFP_ATOMIC, &err);
  if (!x) {
    envoy_proto_put(pa);
    return err;
  }
  // A second reference on the same protocol, because each sock drops one of its own in
  // envoy_destruct.
  struct envoy_protocol *pb = envoy_proto_get(ENVOY_PROTO_CONTAINER);
  struct sock *y = pb ? envoy_create1(&init_net, nullptr, pb, GFP_ATOMIC, &err) : nullptr;
  if (!y) {
    if (pb)
      envoy_proto_put(pb);
    else
      err = -EPROTONOSUPPORT;
    // Only pb was put by hand above; the reference pa goes with x when x is destroyed.
    envoy_release_sock(x);
    return err;
  }
  // Each sock holds its peer. The pointers are set without en_peerlock because nobody else can
  // know of either sock yet. They replace the initial self-pointers, for which no reference was
  // taken.
  sock_hold(y);
  envoy_cb(x)->en_peer = y;
  sock_hold(x);
  envoy_cb(y)->en_peer = x;
  *a = x;
  *b = y;
  return 0;
}

static int envoy_socketpair(struct socket *s1, struct socket *s2) {
  struct sock *a = s1->sk, *b = s2->sk;
  struct envoy_cb *ca = envoy_cb(a), *cbb = envoy_cb(b);
  // The reference is taken before the pointer becomes visible, so that anyone who reads en_peer
  // finds a held sock.
  sock_hold(b);
  write_lock_bh(&ca->en_peerlock);
  ca->en_peer = b;
  // Dropped before the other sock's lock is taken: the two en_peerlocks are never nested. In
  // between, b is still its own peer.
  write_unlock_bh(&ca->en_peerlock);
  sock_hold(a);
  write_lock_bh(&cbb->en_peerlock);
  cbb->en_peer = a;
  write_unlock_bh(&cbb->en_peerlock);
  return 0;
}

static int envoy_shutdown(struct socket *sock, int how) { return envoy_shutdown_sock(sock->sk, how); }

static void envoy_msg_uio(struct msghdr *m, struct envoy_uio *uio) {
  uio->seg = reinterpret_cast<const struct envoy_seg *>(m->msg_iov);
  uio->nseg = m->msg_iovlen;
}

static int envoy_sendmsg(struct kiocb *, struct socket *sock, struct msghdr *m, size_t len) {
  struct sock *sk = sock->sk;
  struct envoy_protocol *proto = envoy_cb(sk)->en_proto;
  if (!proto->ep_enqueue) return -ENOSYS;
  struct envoy_uio uio;
  envoy_msg_uio(m, &uio);
  // The sock lock serialises senders and readers. The command channel depends on it, as en_wqueue
  // and en_npending have no lock of their own.
  lock_sock(sk);
  int rc = proto->ep_enqueue(sk, &uio, len);
  release_sock(sk);
  return rc;
}

static int envoy_recvmsg(struct kiocb *, struct socket *sock, struct msghdr *m, size_t len, int flags) {
  struct sock *sk = sock->sk;
  struct envoy_uio uio;
  envoy_msg_uio(m, &uio);
  // Messages carry no sender address, so a zero name length is reported.
  m->msg_namelen = 0;
  // Needed on the read side too, because envoy_recv may go on with a held-up command request.
  lock_sock(sk);
  int rc = envoy_recv(sk, &uio, len, flags);
  release_sock(sk);
  return rc;
}

// Readiness is reported through the event queue only.
static unsigned int envoy_poll(struct file *, struct socket *, struct poll_table_struct *) { return 0; }

static int envoy_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg) {
  return envoy_proto_ioctl(sock->sk, cmd, arg);
}
static int envoy_setsockopt(struct socket *sock, int level, int optname, char __user *optval, unsigned int optlen) {
  return envoy_proto_setsockopt(sock->sk, level, optname, optval, optlen);
}
static int envoy_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen) {
  return envoy_proto_getsockopt(sock->sk, level, optname, optval, optlen);
}

// Container sockets can be paired and shut down but have no options.
const struct proto_ops envoy_container_ops = {
    .family = PF_ENVOY,
    .owner = THIS_MODULE,
    .release = envoy_release,
    .bind = sock_no_bind,
    .connect = sock_no_connect,
    .socketpair = envoy_socketpair,
    .accept = sock_no_accept,
    .getname = sock_no_getname,
    .poll = envoy_poll,
    .ioctl = envoy_ioctl,
    .compat_ioctl = nullptr,
    .listen = sock_no_listen,
    .shutdown = envoy_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = envoy_sendmsg,
    .recvmsg = envoy_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
};

// Pipe sockets take options but cannot be paired or shut down. Each stays its own peer, so what is
// committed on it lands in its own queue, which is how a command's reply reaches the reader.
const struct proto_ops envoy_pipe_ops = {
    .family = PF_ENVOY,
    .owner = THIS_MODULE,
    .release = envoy_release,
    .bind = sock_no_bind,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = sock_no_getname,
    .poll = envoy_poll,
    .ioctl = envoy_ioctl,
    .compat_ioctl = nullptr,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = envoy_setsockopt,
    .getsockopt = envoy_getsockopt,
    .sendmsg = envoy_sendmsg,
    .recvmsg = envoy_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
};

// ---- Event filters ------------------------------------------------------------------------

static inline struct sock *kn_sk(struct knote *kn) { return static_cast<struct sock *>(kn->kn_hook); }

static int envoy_kn_apply(struct knote *kn, int active, const struct envoy_filt_state &st) {
  kn->kn_kevent.data = st.data;
  // Flags are only added, so an EV_EOF once reported stays on the knote.
  kn->kn_kevent.flags |= st.flags;
  // Without end of file, fflags is left as it was, since the filter has no error to report.
  if (st.flags & EV_EOF) kn->kn_kevent.fflags = st.fflags;
  return active;
}

static int filt_envoyread(struct knote *kn, long) {
  struct envoy_filt_state st;
  int r = envoy_filt_read(kn_sk(kn), kn->kn_sfflags, kn->kn_sdata, &st);
  return envoy_kn_apply(kn, r, st);
}

static int filt_envoywrite(struct knote *kn, long) {
  struct envoy_filt_state st;
  int r = envoy_filt_write(kn_sk(kn), &st);
  return envoy_kn_apply(kn, r, st);
}

static int filt_envoyshutdown(struct knote *kn, long) {
  struct envoy_filt_state st;
  int r = envoy_filt_shutdown(kn_sk(kn), kn->kn_sfflags, &st);
  // Stored here in any case, because envoy_kn_apply passes fflags on only together with EV_EOF.
  kn->kn_kevent.fflags = st.fflags;
  return envoy_kn_apply(kn, r, st);
}

// In all three tables knote_wqdetach undoes the knote_wqattach of envoy_kqfilter.
static const struct filterops envoyread_filtops = {{},      EVFILT_READ, 1, nullptr, knote_wqdetach, filt_envoyread,
                                                   nullptr, nullptr};
static const struct filterops envoywrite_filtops = {{},      EVFILT_WRITE, 1, nullptr, knote_wqdetach, filt_envoywrite,
                                                    nullptr, nullptr};
static const struct filterops envoyshutdown_filtops = {
    {}, EVFILT_SKSHUTDOWN, 1, nullptr, knote_wqdetach, filt_envoyshutdown, nullptr, nullptr};

static int envoy_kqfilter(struct file *fp, struct knote *kn) {
  int err = 0;
  struct socket *sock = sock_from_file(fp, &err);
  // Not a socket: err was filled in by sock_from_file.
  if (!sock) return err;
  struct sock *sk = sock->sk;
  switch (kn->kn_kevent.filter) {
    case EVFILT_READ:
      kn->kn_fop = &envoyread_filtops;
      break;
    case EVFILT_WRITE:
      kn->kn_fop = &envoywrite_filtops;
      break;
    case EVFILT_SKSHUTDOWN:
      kn->kn_fop = &envoyshutdown_filtops;
      break;
    default:
      return -EINVAL;
  }
  // The hook and the filter table must be set before the knote goes on the wait queue, because a
  // wake-up may run the filter as soon as it is there.
  kn->kn_hook = sk;
  knote_wqattach(kn, sk_sleep(sk));
  return 0;
}

static int envoy_container_kqfilter(struct file *fp, struct knote *kn) { return envoy_kqfilter(fp, kn); }
static int envoy_pipe_kqfilter(struct file *fp, struct knote *kn) { return envoy_kqfilter(fp, kn); }

static struct kqfilter_entry envoy_container_kqf = {{}, &envoy_container_ops, envoy_container_kqfilter};
static struct kqfilter_entry envoy_pipe_kqf = {{}, &envoy_pipe_ops, envoy_pipe_kqfilter};

// ---- Start-up ------------------------------------------------------------------------------

static const struct net_proto_family envoy_family_ops = {PF_ENVOY, envoy_create, THIS_MODULE};

// After the event queue; nothing is logged.
int __init envoy_init(void) {
  spin_lock_init(&envoy_protolock);
  // Empties the list, so a protocol registered before this point would be lost. Protocols have to
  // register after envoy_init.
  INIT_LIST_HEAD(&envoy_protolist);
  (void)sock_register(&envoy_family_ops);
  kqueue_add_sock_kqfilter(&envoy_container_kqf);
  kqueue_add_sock_kqfilter(&envoy_pipe_kqf);
  return 0;
}
device_initcall(envoy_init);

void envoy_fini(void) {
  // Takes things down in the reverse order of envoy_init.
  kqueue_del_sock_kqfilter(&envoy_pipe_kqf);
  kqueue_del_sock_kqfilter(&envoy_container_kqf);
  sock_unregister(PF_ENVOY);
}
