// The socket layer: family registry, the sockfs pseudo file system, socket files and the
// socket system calls.
#include <cstring>
#include "linux/net.h"
#include "linux/file.h"
#include "linux/fdtable.h"
#include "linux/slab.h"
#include "linux/init.h"
#include "linux/module.h"
#include "linux/syscalls.h"
#include "linux/uaccess.h"
#include "linux/compat.h"
#include "linux/poll.h"
#include "linux/sockios.h"
#include "linux/if_iil2.h"
#include "linux/capability.h"
#include "linux/mutex.h"
#include "linux/netdevice.h"
#include "linux/khost_net.h"
#include "linux/khost.h"
#include "linux/printk.h"
#include "linux/magic.h"
#include "net/sock.h"
#include "net/net_namespace.h"
#include "net/net_internal.h"
#include "fs/pseudo_internal.h"

// ---- kernel or user addresses in message vectors ----
static thread_local bool kernel_ds;
// The flag belongs to the calling thread and says how vector bases are to be read: on means kernel
// memory copied with memcpy, off means user memory copied with fault checks. A protocol handler
// calls the same copy helpers either way and need not know who called it.
bool khost_net_kernel_ds(void) { return kernel_ds; }
// Sets the flag without saving the old value. A caller has to read it first and put it back
// afterwards, as kernel_sendmsg does, or later system calls on this thread would treat user
// pointers as kernel ones.
void khost_net_set_kernel_ds(bool on) { kernel_ds = on; }

namespace khost_net {
// Returns 0 or -EFAULT. With kernel_ds on there is no fault check, so base must be valid for n
// bytes.
int copy_from_base(void *dst, const void *base, size_t n) {
  if (kernel_ds) {
    memcpy(dst, base, n);
    return 0;
  }
  return copy_from_user(dst, (const void __user *)base, n) ? -EFAULT : 0;
}
int copy_to_base(void *base, const void *src, size_t n) {
  if (kernel_ds) {
    memcpy(base, src, n);
    return 0;
  }
  return copy_to_user((void __user *)base, src, n) ? -EFAULT : 0;
}
size_t msg_total(const struct msghdr *msg) { return iov_length(msg->msg_iov, msg->msg_iovlen); }
// Gathers len bytes from the vectors, starting where the cursor stands, and leaves the cursor
// after the last byte taken so that the next call continues there. With vectors of 4 and 6 bytes
// and len 7 it takes 4, then 3, and ends at idx 1, off 3. The vectors themselves stay unchanged.
// Running out of vectors gives -EFAULT, with the cursor already moved past what was copied.
int cursor_from(iov_cursor &c, void *dst, size_t len) {
  auto *d = (unsigned char *)dst;
  while (len) {
    if (c.idx >= c.nr) return -EFAULT;
    struct kvec &v = c.iov[c.idx];
    size_t n = v.iov_len - c.off;
    if (n > len) n = len;
    // n is 0 for an empty vector; the copy is skipped and the test below steps over it, so the
    // loop still makes progress.
    if (n && copy_from_base(d, (unsigned char *)v.iov_base + c.off, n)) return -EFAULT;
    d += n;
    len -= n;
    c.off += n;
    // Moving on at once keeps off below the current vector's length, except at an empty vector, so
    // a finished cursor rests at the start of the next one.
    if (c.off == v.iov_len) c.idx++, c.off = 0;
  }
  return 0;
}
// The scatter counterpart of cursor_from, with the same cursor rules: it resumes at idx and off,
// steps over empty vectors and returns -EFAULT when len exceeds the room left.
int cursor_to(iov_cursor &c, const void *src, size_t len) {
  auto *s = (const unsigned char *)src;
  while (len) {
    if (c.idx >= c.nr) return -EFAULT;
    struct kvec &v = c.iov[c.idx];
    size_t n = v.iov_len - c.off;
    if (n > len) n = len;
    if (n && copy_to_base((unsigned char *)v.iov_base + c.off, s, n)) return -EFAULT;
    s += n;
    len -= n;
    c.off += n;
    if (c.off == v.iov_len) c.idx++, c.off = 0;
  }
  return 0;
}
}  // namespace khost_net
using namespace khost_net;

size_t iov_length(const struct kvec *iov, unsigned long nr_segs) {
  size_t ret = 0;
  for (unsigned long i = 0; i < nr_segs; i++) ret += iov[i].iov_len;
  return ret;
}

// Upstream semantics: consumes the vectors (bases and lengths advance).
int memcpy_fromiovec(unsigned char *kdata, struct kvec *iov, int len) {
  // There is no vector count to stop at, so the caller must know that the vectors hold at least
  // len bytes. With vectors of 4 and 6 bytes and len 7, the first ends with length 0 and the
  // second with its base moved by 3 and 3 bytes left. A second call with the same array skips the
  // emptied vector and goes on from there.
  while (len > 0) {
    if (iov->iov_len) {
      int copy = (int)(len < (int)iov->iov_len ? len : (int)iov->iov_len);
      if (copy_from_base(kdata, iov->iov_base, copy)) return -EFAULT;
      len -= copy;
      kdata += copy;
      iov->iov_base = (unsigned char *)iov->iov_base + copy;
      iov->iov_len -= copy;
    }
    iov++;
  }
  return 0;
}
// Mirror of memcpy_fromiovec: it uses up the vectors in the same way and equally relies on the
// caller for enough room. After -EFAULT the vectors copied so far stay advanced.
int memcpy_toiovec(struct kvec *iov, unsigned char *kdata, int len) {
  while (len > 0) {
    if (iov->iov_len) {
      int copy = (int)(len < (int)iov->iov_len ? len : (int)iov->iov_len);
      if (copy_to_base(iov->iov_base, kdata, copy)) return -EFAULT;
      kdata += copy;
      len -= copy;
      iov->iov_len -= copy;
      iov->iov_base = (unsigned char *)iov->iov_base + copy;
    }
    iov++;
  }
  return 0;
}
// Copies len bytes that begin offset bytes into the vectors and leaves the vectors as they were,
// so the same range can be read again. For vectors of 10 and 20 bytes, offset 12 and len 5, the
// first loop drops the 10-byte vector, leaving offset 2, and bytes 2 to 6 of the second are
// copied. The vectors must reach beyond offset and hold offset + len bytes, as neither loop knows
// their count.
int memcpy_fromiovecend(unsigned char *kdata, const struct kvec *iov, int offset, int len) {
  while (offset >= (int)iov->iov_len) {
    offset -= (int)iov->iov_len;
    iov++;
  }
  while (len > 0) {
    unsigned char *base = (unsigned char *)iov->iov_base + offset;
    int copy = (int)iov->iov_len - offset;
    if (copy > len) copy = len;
    // The offset applies to the first vector copied from; the ones after it are read from their
    // start.
    offset = 0;
    if (copy_from_base(kdata, base, copy)) return -EFAULT;
    len -= copy;
    kdata += copy;
    iov++;
  }
  return 0;
}

// The bound keeps a user length from overrunning the caller's sockaddr_storage. A length of 0
// succeeds and leaves kaddr unwritten, so whoever reads the address must go by its length.
int move_addr_to_kernel(void __user *uaddr, int ulen, struct sockaddr_storage *kaddr) {
  if (ulen < 0 || ulen > (int)sizeof(struct sockaddr_storage)) return -EINVAL;
  if (ulen == 0) return 0;
  if (copy_from_user(kaddr, uaddr, ulen)) return -EFAULT;
  return 0;
}

// ulen is both input and output: it brings the size of the user's buffer and takes back the full
// address length, even when the address was cut. With klen 16 and a user length of 8, 8 bytes are
// copied and 16 is stored, which tells the caller that its buffer was too small.
static int move_addr_to_user(struct sockaddr_storage *kaddr, int klen, void __user *uaddr, int __user *ulen) {
  int len;
  if (get_user(len, ulen)) return -EFAULT;
  if (len > klen) len = klen;
  if (len < 0) return -EINVAL;
  if (len && copy_to_user(uaddr, kaddr, len)) return -EFAULT;
  return put_user(klen, ulen);
}

// ---- family registry ----
static DEFINE_SPINLOCK(net_family_lock);
static const struct net_proto_family *net_families[NPROTO];

// One handler per family: the first registration wins and a second gets -EEXIST. The pointer
// itself is stored, so ops must stay valid until sock_unregister clears the slot.
int sock_register(const struct net_proto_family *ops) {
  if (ops->family < 0 || ops->family >= NPROTO) return -ENOBUFS;
  int err = 0;
  spin_lock(&net_family_lock);
  if (net_families[ops->family])
    err = -EEXIST;
  else
    net_families[ops->family] = ops;
  spin_unlock(&net_family_lock);
  return err;
}

void sock_unregister(int family) {
  if (family < 0 || family >= NPROTO) return;
  // __sock_create looks up the family and pins its module under this same lock, so it either finds
  // the entry and holds the module or finds the slot empty.
  spin_lock(&net_family_lock);
  net_families[family] = nullptr;
  spin_unlock(&net_family_lock);
  synchronize_rcu();
}

// ---- sockfs ----
struct socket_alloc {
  // Socket and inode share one allocation, which is how SOCKET_I and SOCK_INODE convert between
  // them by pointer arithmetic. The inode's reference count therefore decides how long the socket
  // lives.
  struct socket socket;
  struct inode vfs_inode;
};
static struct kmem_cache *sock_inode_cachep;
static struct vfsmount *sock_mnt;
static atomic_t sockets_in_use;

static struct inode *sock_alloc_inode(struct super_block *) {
  // Zeroed memory matters here: a new socket has null ops, sk and file, and sock_release tests ops
  // and file to decide what there is to undo.
  auto *ei = (struct socket_alloc *)kmem_cache_zalloc(sock_inode_cachep, GFP_KERNEL);
  if (!ei) return nullptr;
  // The wait queue is an allocation of its own, so it needs its own undo path here and its own
  // kfree in sock_destroy_inode.
  auto *wq = (struct socket_wq *)kzalloc(sizeof(struct socket_wq), GFP_KERNEL);
  if (!wq) {
    kmem_cache_free(sock_inode_cachep, ei);
    return nullptr;
  }
  init_waitqueue_head(&wq->wait);
  ei->socket.wq = wq;
  ei->socket.state = SS_UNCONNECTED;
  return &ei->vfs_inode;
}

static void sock_destroy_inode(struct inode *inode) {
  auto *ei = container_of(inode, struct socket_alloc, vfs_inode);
  kfree(ei->socket.wq);
  kmem_cache_free(sock_inode_cachep, ei);
}

// The initialisers are positional and must follow the field order of super_operations.
static const struct super_operations sockfs_ops = {sock_alloc_inode, sock_destroy_inode, nullptr, nullptr,
                                                   simple_statfs};

static char *sockfs_dname(struct dentry *dentry, char *buffer, int buflen) {
  // Gives the name that a link to the descriptor shows, for example "socket:[12345]" for inode
  // number 12345.
  snprintf(buffer, buflen, "socket:[%lu]", dentry->d_inode->i_ino);
  return buffer;
}
static const struct dentry_operations sockfs_dentry_operations = {nullptr, nullptr, sockfs_dname};

static struct dentry *sockfs_mount(struct file_system_type *fs_type, int, const char *, void *) {
  return mount_pseudo(fs_type, "socket:", &sockfs_ops, &sockfs_dentry_operations, SOCKFS_MAGIC);
}
static struct file_system_type sock_fs_type = {"sockfs", 0, sockfs_mount, kill_anon_super, nullptr, nullptr};

struct socket *SOCKET_I(struct inode *inode) {
  return &container_of(inode, struct socket_alloc, vfs_inode)->socket;
}
struct inode *SOCK_INODE(struct socket *socket) {
  return &container_of(socket, struct socket_alloc, socket)->vfs_inode;
}

// Returns a socket with no type, ops or file, holding the single inode reference. The caller owns
// it and must end with sock_release, which also takes back the count added here.
struct socket *sock_alloc(void) {
  struct inode *inode = new_inode_pseudo(sock_mnt->mnt_sb);
  if (!inode) return nullptr;
  struct socket *sock = SOCKET_I(inode);
  inode->i_ino = get_next_ino();
  inode->i_mode = S_IFSOCK | 0777;
  inode->i_uid = current_fsuid();
  inode->i_gid = current_fsgid();
  atomic_inc(&sockets_in_use);
  return sock;
}

// Undoes a socket at any stage. Protocol release runs only if ops was set, and the inode is
// dropped here only if no file was ever attached; otherwise the file's dentry holds the inode and
// frees it after sock_close returns.
void sock_release(struct socket *sock) {
  if (sock->ops) {
    // The owner is read before release and its reference dropped last, so the module cannot go
    // away while its release code is running.
    struct module *owner = sock->ops->owner;
    sock->ops->release(sock);
    sock->ops = nullptr;
    module_put(owner);
  }
  atomic_dec(&sockets_in_use);
  if (!sock->file) {
    iput(SOCK_INODE(sock));
    return;
  }
  sock->file = nullptr;
}

// Sockets allocated and not yet released; sock_init registers it as a leak probe.
static long sockets_live(void) { return atomic_read(&sockets_in_use); }

// ---- socket files ----
bool sock_is_socket_file(const struct file *f) { return f && f->f_op == &socket_file_ops; }

// The file_operations pointer serves as the type tag: only files with socket_file_ops have a
// socket in private_data. err is written on failure only.
struct socket *sock_from_file(struct file *file, int *err) {
  if (file->f_op == &socket_file_ops) return (struct socket *)file->private_data;
  *err = -ENOTSOCK;
  return nullptr;
}

// On success the reference taken by fget stays with the caller, who must give it back with
// sockfd_put on each way out. That reference keeps the socket alive during the call, even if
// another thread closes the descriptor.
struct socket *sockfd_lookup(int fd, int *err) {
  struct file *file = fget(fd);
  if (!file) {
    *err = -EBADF;
    return nullptr;
  }
  struct socket *sock = sock_from_file(file, err);
  if (!sock) fput(file);
  return sock;
}

static ssize_t sock_aio_read_one(struct file *file, char __user *ubuf, size_t size, loff_t *) {
  struct socket *sock = (struct socket *)file->private_data;
  // A read of no bytes ends here, so it neither waits nor takes a message off the queue.
  if (!size) return 0;
  struct kvec iov = {ubuf, size};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // O_NONBLOCK is looked at on each call, so a change made through FIONBIO applies from the next
  // read on.
  int flags = (file->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
  return sock_recvmsg(sock, &msg, size, flags);
}

// Wraps the buffer in a one-element message, as the read side does, but passes a size of 0 on,
// since an empty message can mean something to a datagram protocol.
static ssize_t sock_aio_write_one(struct file *file, const char __user *ubuf, size_t size, loff_t *) {
  struct socket *sock = (struct socket *)file->private_data;
  struct kvec iov = {(void *)ubuf, size};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_flags = (file->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
  // On a record-based socket each write is a whole record, so it carries the end-of-record mark.
  if (sock->type == SOCK_SEQPACKET) msg.msg_flags |= MSG_EOR;
  return sock_sendmsg(sock, &msg, size);
}

static unsigned int sock_poll(struct file *file, poll_table *wait) {
  struct socket *sock = (struct socket *)file->private_data;
  return sock->ops->poll(file, sock, wait);
}

static int sock_close(struct inode *inode, struct file *) {
  // The file is still set at this point, so sock_release leaves the inode to the dentry instead of
  // dropping it twice.
  sock_release(SOCKET_I(inode));
  return 0;
}

// Besides dispatching, the address of this table identifies socket files in sock_from_file and
// sock_is_socket_file. Its entries are positional, so they must keep step with the field order of
// file_operations.
const struct file_operations socket_file_ops = {
    THIS_MODULE, nullptr, sock_aio_read_one, sock_aio_write_one, sock_poll, sock_ioctl, compat_sock_ioctl,
    nullptr,     nullptr, nullptr,           sock_close,         nullptr,   nullptr};

// Wraps the socket in a file and hands over the inode reference. On success the file owns the
// socket, and the last fput releases it through sock_close. On failure the result is an ERR_PTR,
// never null, and the caller still owns the socket and must call sock_release.
struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname) {
  struct qstr name = {(const unsigned char *)"", 0, 0};
  if (dname) name = QSTR_INIT(dname, (unsigned int)strlen(dname));
  struct path path;
  path.dentry = d_alloc_pseudo(sock_mnt->mnt_sb, &name);
  if (!path.dentry) return (struct file *)ERR_PTR(-ENOMEM);
  path.mnt = mntget(sock_mnt);
  // From here the dentry owns the inode reference that sock_alloc obtained.
  d_instantiate(path.dentry, SOCK_INODE(sock));
  struct file *file = alloc_file(&path, FMODE_READ | FMODE_WRITE, &socket_file_ops);
  if (!file) {
    // The dentry holds the inode now; the caller releases the socket without its inode.
    ihold(SOCK_INODE(sock));
    path_put(&path);
    return (struct file *)ERR_PTR(-ENFILE);
  }
  // Setting file marks the handover: sock_release now leaves the inode alone.
  sock->file = file;
  // Only O_NONBLOCK is taken from flags. Close-on-exec belongs to the descriptor and is handled by
  // get_unused_fd_flags.
  file->f_flags = O_RDWR | (flags & O_NONBLOCK);
  file->private_data = sock;
  return file;
}

// Returns the descriptor or a negative error. On error the reserved number is given back but the
// socket is not released; that stays with the caller.
int sock_map_fd(struct socket *sock, int flags) {
  int fd = get_unused_fd_flags(flags);
  if (fd < 0) return fd;
  struct file *newfile = sock_alloc_file(sock, flags, nullptr);
  if (!IS_ERR(newfile)) {
    // Installing comes last, because from then on other threads can use or close the descriptor.
    fd_install(fd, newfile);
    return fd;
  }
  put_unused_fd(fd);
  return (int)PTR_ERR(newfile);
}

// ---- creation ----
int __sock_create(struct net *net, int family, int type, int protocol, struct socket **res, int kern) {
  if (family < 0 || family >= NPROTO) return -EAFNOSUPPORT;
  if (type < 0 || type >= SOCK_MAX) return -EINVAL;
  struct socket *sock = sock_alloc();
  if (!sock) return -ENFILE;
  sock->type = (short)type;
  const struct net_proto_family *pf;
  spin_lock(&net_family_lock);
  pf = net_families[family];
  // The module is pinned while the lock is held, so it cannot be unloaded between the lookup and
  // the call to create below.
  bool got = pf && try_module_get(pf->owner);
  spin_unlock(&net_family_lock);
  if (!pf || !got) {
    sock_release(sock);
    return -EAFNOSUPPORT;
  }
  // On success create must have set sock->ops, which is used right after without a null check.
  int err = pf->create(net, sock, protocol, kern);
  if (err < 0) {
    module_put(pf->owner);
    // create may have set ops before it failed. Clearing it makes sock_release skip the protocol's
    // release and the module_put, for which no reference has been taken yet.
    sock->ops = nullptr;
    sock_release(sock);
    return err;
  }
  if (!try_module_get(sock->ops->owner)) {
    module_put(pf->owner);
    sock_release(sock);
    return -EAFNOSUPPORT;
  }
  // The family's module was pinned just for the call to create. What lasts is the reference on
  // ops->owner, which sock_release drops.
  module_put(pf->owner);
  *res = sock;
  return 0;
}

int sock_create(int family, int type, int protocol, struct socket **res) {
  return __sock_create(&init_net, family, type, protocol, res, 0);
}
int sock_create_kern(int family, int type, int protocol, struct socket **res) {
  return __sock_create(&init_net, family, type, protocol, res, 1);
}
// Makes a bare socket with only its type set; family and protocol are ignored. The caller has to
// supply ops and the module reference, as kernel_accept does.
int sock_create_lite(int, int type, int, struct socket **res) {
  struct socket *sock = sock_alloc();
  if (!sock) {
    *res = nullptr;
    return -ENOMEM;
  }
  sock->type = (short)type;
  *res = sock;
  return 0;
}

// ---- async notification ----
int sock_wake_async(struct socket *sock, int how, int band) {
  // Returns -1 for a missing socket or wait queue and 0 otherwise, whether or not an event was
  // counted.
  if (!sock || !sock->wq) return -1;
  switch (how) {
    case SOCK_WAKE_WAITD:
      // A set flag means that a reader is already waiting for the data, so no event is recorded.
      if (test_bit(SOCK_ASYNC_WAITDATA, &sock->flags)) return 0;
      break;
    case SOCK_WAKE_SPACE:
      // Clearing the bit in the same step as the test gives one event for each time a writer ran
      // out of space, even when several wake-ups race.
      if (!test_and_clear_bit(SOCK_ASYNC_NOSPACE, &sock->flags)) return 0;
      break;
    default:
      break;
  }
  // Events are counted per band instead of sent as signals. The range check keeps band inside the
  // counters used here, 0 to 7.
  if (band >= 0 && band < 8) __atomic_fetch_add(&sock->khost_async[band], 1, __ATOMIC_SEQ_CST);
  return 0;
}

// ---- message calls ----
int sock_sendmsg(struct socket *sock, struct msghdr *msg, size_t size) {
  return sock->ops->sendmsg(nullptr, sock, msg, size);
}
int sock_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags) {
  return sock->ops->recvmsg(nullptr, sock, msg, size, flags);
}

// Overwrites the message's vector fields with vec and sends with the flag on, so the helpers read
// vec as kernel memory. The old flag is restored rather than cleared, which lets such calls nest:
// an inner call made with the flag on leaves it on for the outer one.
int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t size) {
  bool old = kernel_ds;
  kernel_ds = true;
  msg->msg_iov = vec;
  msg->msg_iovlen = num;
  int result = sock_sendmsg(sock, msg, size);
  kernel_ds = old;
  return result;
}

int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t size, int flags) {
  bool old = kernel_ds;
  kernel_ds = true;
  msg->msg_iov = vec;
  msg->msg_iovlen = num;
  int result = sock_recvmsg(sock, msg, size, flags);
  kernel_ds = old;
  return result;
}

int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen) {
  return sock->ops->bind(sock, addr, addrlen);
}
int kernel_listen(struct socket *sock, int backlog) { return sock->ops->listen(sock, backlog); }
// The new socket starts without ops, so a failed accept releases just the bare socket and sets
// *newsock to null. Only after success does it get the listener's ops, together with the module
// reference that sock_release will drop.
int kernel_accept(struct socket *sock, struct socket **newsock, int flags) {
  struct sock *sk = sock->sk;
  int err = sock_create_lite(sk->sk_family, sock->type, sk->sk_protocol, newsock);
  if (err < 0) return err;
  err = sock->ops->accept(sock, *newsock, flags);
  if (err < 0) {
    sock_release(*newsock);
    *newsock = nullptr;
    return err;
  }
  (*newsock)->ops = sock->ops;
  __module_get((*newsock)->ops->owner);
  return err;
}
int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags) {
  return sock->ops->connect(sock, addr, addrlen, flags);
}
// sendpage is an optional operation; without it sock_no_sendpage takes over.
int kernel_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags) {
  if (sock->ops->sendpage) return (int)sock->ops->sendpage(sock, page, offset, size, flags);
  return (int)sock_no_sendpage(sock, page, offset, size, flags);
}
int kernel_sock_shutdown(struct socket *sock, int how) { return sock->ops->shutdown(sock, how); }
int kernel_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen) {
  bool old = kernel_ds;
  kernel_ds = true;
  // SOL_SOCKET options are handled by the common layer and other levels by the protocol. The
  // system calls make the same split, but here optval is a kernel pointer, hence the flag around
  // the call.
  int err = level == SOL_SOCKET ? sock_setsockopt(sock, level, optname, optval, optlen)
                                : sock->ops->setsockopt(sock, level, optname, optval, optlen);
  kernel_ds = old;
  return err;
}
int kernel_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen) {
  bool old = kernel_ds;
  kernel_ds = true;
  int err = level == SOL_SOCKET ? sock_getsockopt(sock, level, optname, optval, optlen)
                                : sock->ops->getsockopt(sock, level, optname, optval, optlen);
  kernel_ds = old;
  return err;
}

// ---- do-nothing operations ----
int sock_no_bind(struct socket *, struct sockaddr *, int) { return -EOPNOTSUPP; }
int sock_no_connect(struct socket *, struct sockaddr *, int, int) { return -EOPNOTSUPP; }
int sock_no_socketpair(struct socket *, struct socket *) { return -EOPNOTSUPP; }
int sock_no_accept(struct socket *, struct socket *, int) { return -EOPNOTSUPP; }
int sock_no_getname(struct socket *, struct sockaddr *, int *, int) { return -EOPNOTSUPP; }
// An event mask rather than an error code: 0 reports nothing ready.
unsigned int sock_no_poll(struct file *, struct socket *, struct poll_table_struct *) { return 0; }
int sock_no_ioctl(struct socket *, unsigned int, unsigned long) { return -EOPNOTSUPP; }
int sock_no_listen(struct socket *, int) { return -EOPNOTSUPP; }
int sock_no_shutdown(struct socket *, int) { return -EOPNOTSUPP; }
int sock_no_setsockopt(struct socket *, int, int, char __user *, unsigned int) { return -EOPNOTSUPP; }
int sock_no_getsockopt(struct socket *, int, int, char __user *, int __user *) { return -EOPNOTSUPP; }
int sock_no_sendmsg(struct kiocb *, struct socket *, struct msghdr *, size_t) { return -EOPNOTSUPP; }
int sock_no_recvmsg(struct kiocb *, struct socket *, struct msghdr *, size_t, int) { return -EOPNOTSUPP; }
// Fails with -ENODEV, the usual answer for a file that cannot be mapped.
int sock_no_mmap(struct file *, struct socket *, struct vm_area_struct *) { return -ENODEV; }

// ---- ioctls ----
/* zent: the inline bypass module's ioctl handler and its setter */
static int (*iil2_ioctl_hook)(unsigned int cmd, void __user *arg);
DEFINE_MUTEX(iil2_ioctl_mutex);

// Replaces whatever handler was there; null clears the hook. Taking the mutex makes this wait
// until a running call has returned, so a module that clears the hook can then drop its code.
int iil2ioctl_set(int (*handler)(unsigned int cmd, void __user *arg)) {
  mutex_guard guard(&iil2_ioctl_mutex);
  iil2_ioctl_hook = handler;
  return 0;
}
EXPORT_SYMBOL(iil2ioctl_set);

// The unload check: the installed inline handler.
static void walk_iil2_hook(khost_unload_visit_fn visit, void *ctx) {
  mutex_guard guard(&iil2_ioctl_mutex);
  visit((const void *)iil2_ioctl_hook, ctx);
}
// The comma expression runs the registration while this constant is being initialised, so no
// start-up function has to do it. The stored value is just 0.
static const int iil2_hook_walker = (khost_register_unload_walker("inline ioctl hook", walk_iil2_hook), 0);

// The handler is called with the mutex held, so calls never overlap and a module clearing
// the hook waits for a running call. The module is asked for with the mutex released: its
// init installs the handler through iil2ioctl_set.
static long iil2_ioctl(unsigned int cmd, void __user *argp) {
  if (cmd == SIOCSIIL2CONF && !capable(CAP_NET_ADMIN)) return -EPERM;  // changes bypass state
  // An unlocked first look, used only to decide whether to load the module. The hook is tested
  // again under the mutex, and if it is still null the call ends with -ENOPKG.
  if (!READ_ONCE(iil2_ioctl_hook)) request_module("tarnmod");
  mutex_guard guard(&iil2_ioctl_mutex);
  return iil2_ioctl_hook ? (long)iil2_ioctl_hook(cmd, argp) : -ENOPKG;
}
/* zent end */

long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  struct socket *sock = (struct socket *)file->private_data;
  struct sock *sk = sock->sk;
  // A socket without a sock falls back to the initial namespace.
  struct net *net = sk ? sock_net(sk) : &init_net;
  void __user *argp = (void __user *)arg;

  /* zent: inline port configuration on a socket of any family, native callers only */
  if (cmd == SIOCGIIL2CONF || cmd == SIOCSIIL2CONF) return iil2_ioctl(cmd, argp);

  switch (cmd) {
    case SIOCGIFINDEX:
    case SIOCGIFNAME:
    case SIOCGIFFLAGS:
    case SIOCSIFFLAGS:
    case SIOCGIFMTU:
    case SIOCGIFHWADDR:
      return dev_ioctl(net, cmd, argp);
    case FIONBIO: {
      int on;
      if (get_user(on, (int __user *)argp)) return -EFAULT;
      // Changing f_flags is a read, a modification and a write; the lock keeps two such updates
      // from losing one another's bits.
      spin_lock(&file->f_lock);
      if (on)
        file->f_flags |= O_NONBLOCK;
      else
        file->f_flags &= ~O_NONBLOCK;
      spin_unlock(&file->f_lock);
      return 0;
    }
    default: {
      // The protocol must return exactly -ENOIOCTLCMD for a request it does not know. Any other
      // error counts as its final answer and keeps the request from dev_ioctl.
      long err = sock->ops->ioctl(sock, cmd, arg);
      // What the protocol does not know may be a device's own request.
      if (err == -ENOIOCTLCMD) err = dev_ioctl(net, cmd, argp);
      return err;
    }
  }
}

// Entry for 32-bit callers. The protocol's own compat handler goes first; when there is none, or
// it does not know the request, the native handler gets the argument widened to a 64-bit pointer.
long compat_sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  struct socket *sock = (struct socket *)file->private_data;
  if (sock->ops->compat_ioctl) {
    int ret = sock->ops->compat_ioctl(sock, cmd, arg);
    if (ret != -ENOIOCTLCMD) return ret;
  }
  return sock->ops->ioctl(sock, cmd, (unsigned long)compat_ptr((compat_uptr_t)arg));
}

// ---- system calls ----
SYSCALL_DEFINE3(socket, int, family, int, type, int, protocol) {
  // The type argument carries creation flags above the type bits. SOCK_STREAM | SOCK_NONBLOCK,
  // 0x801 on x86-64, splits into type 1 and flags 0x800; flag bits other than the two allowed are
  // refused.
  int flags = type & ~SOCK_TYPE_MASK;
  if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK)) return -EINVAL;
  type &= SOCK_TYPE_MASK;
  struct socket *sock;
  int retval = __sock_create(&init_net, family, type, protocol, &sock, 0);
  if (retval < 0) return retval;
  // The SOCK_ flags are masked with O_ names, which works because the two pairs have equal values
  // on this platform.
  retval = sock_map_fd(sock, flags & (O_CLOEXEC | O_NONBLOCK));
  if (retval < 0) sock_release(sock);
  return retval;
}

// Both sockets are created and joined before descriptors are reserved, and both descriptors are
// installed at the very end. Each failure in between undoes just what exists by then, and no other
// thread can have seen a half-made pair.
SYSCALL_DEFINE4(socketpair, int, family, int, type, int, protocol, int __user *, usockvec) {
  int flags = type & ~SOCK_TYPE_MASK;
  if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK)) return -EINVAL;
  type &= SOCK_TYPE_MASK;
  struct socket *sock1, *sock2;
  int err = __sock_create(&init_net, family, type, protocol, &sock1, 0);
  if (err < 0) return err;
  err = __sock_create(&init_net, family, type, protocol, &sock2, 0);
  if (err < 0) {
    sock_release(sock1);
    return err;
  }
  err = sock1->ops->socketpair(sock1, sock2);
  if (err < 0) {
    sock_release(sock2);
    sock_release(sock1);
    return err;
  }
  int fd1 = get_unused_fd_flags(flags & O_CLOEXEC);
  // If the first reservation failed, its error is carried over and no second number is taken.
  int fd2 = fd1 < 0 ? fd1 : get_unused_fd_flags(flags & O_CLOEXEC);
  if (fd1 < 0 || fd2 < 0) {
    if (fd1 >= 0) put_unused_fd(fd1);
    sock_release(sock2);
    sock_release(sock1);
    return fd1 < 0 ? fd1 : fd2;
  }
  struct file *f1 = sock_alloc_file(sock1, flags, nullptr);
  if (IS_ERR(f1)) {
    put_unused_fd(fd1);
    put_unused_fd(fd2);
    sock_release(sock2);
    sock_release(sock1);
    return PTR_ERR(f1);
  }
  struct file *f2 = sock_alloc_file(sock2, flags, nullptr);
  if (IS_ERR(f2)) {
    put_unused_fd(fd1);
    put_unused_fd(fd2);
    // The first socket now belongs to f1, so dropping the file releases it. The second has no file
    // yet and is released directly.
    fput(f1);
    sock_release(sock2);
    return PTR_ERR(f2);
  }
  int fds[2] = {fd1, fd2};
  // The numbers are copied out before installation, while a bad user pointer can still be handled
  // by dropping both files.
  if (copy_to_user(usockvec, fds, sizeof(fds))) {
    put_unused_fd(fd1);
    put_unused_fd(fd2);
    fput(f1);
    fput(f2);
    return -EFAULT;
  }
  fd_install(fd1, f1);
  fd_install(fd2, f2);
  return 0;
}

SYSCALL_DEFINE3(bind, int, fd, struct sockaddr __user *, umyaddr, int, addrlen) {
  int err;
  struct socket *sock = sockfd_lookup(fd, &err);
  if (!sock) return err;
  struct sockaddr_storage address;
  // The protocol is called only with an address that was copied in successfully. It gets addrlen
  // as the user gave it, so checking for an address that is too short is its job.
  err = move_addr_to_kernel(umyaddr, addrlen, &address);
  if (err >= 0) err = sock->ops->bind(sock, (struct sockaddr *)&address, addrlen);
  sockfd_put(sock);
  return err;
}

SYSCALL_DEFINE2(listen, int, fd, int, backlog) {
  int err;
  struct socket *sock = sockfd_lookup(fd, &err);
  if (!sock) return err;
  int somaxconn = READ_ONCE(sock_net(sock->sk)->core.sysctl_somaxconn);
  // The unsigned comparison also catches negative values: a backlog of -1 compares as 4294967295
  // and is cut to somaxconn.
  if ((unsigned)backlog > (unsigned)somaxconn) backlog = somaxconn;
  err = sock->ops->listen(sock, backlog);
  sockfd_put(sock);
  return err;
}

// The descriptor and file for the new connection are made before the protocol's accept runs, so a
// shortage of either is reported without a connection having been taken from the listener. A
// failure after that point drops the new file, which closes the connection.
SYSCALL_DEFINE4(accept4, int, fd, struct sockaddr __user *, upeer_sockaddr, int __user *, upeer_addrlen, int, flags) {
  if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK)) return -EINVAL;
  int err;
  struct socket *sock = sockfd_lookup(fd, &err);
  if (!sock) return err;
  struct socket *newsock = sock_alloc();
  if (!newsock) {
    sockfd_put(sock);
    return -ENFILE;
  }
  newsock->type = sock->type;
  // Set ahead of accept, unlike in kernel_accept, so each error path below runs the protocol's
  // release on newsock. That release must cope with a socket that accept has not filled in.
  newsock->ops = sock->ops;
  __module_get(newsock->ops->owner);
  int newfd = get_unused_fd_flags(flags & O_CLOEXEC);
  if (newfd < 0) {
    sock_release(newsock);
    sockfd_put(sock);
    return newfd;
  }
  struct file *newfile = sock_alloc_file(newsock, flags, sock->sk ? nullptr : nullptr);
  if (IS_ERR(newfile)) {
    put_unused_fd(newfd);
    sock_release(newsock);
    sockfd_put(sock);
    return PTR_ERR(newfile);
  }
  // Whether this call waits depends on the listener's own flags. The flags argument applies to the
  // new descriptor and file only.
  int fflags = sock->file->f_flags;
  err = sock->ops->accept(sock, newsock, fflags);
  if (err < 0) goto out_fd;
  if (upeer_sockaddr) {
    struct sockaddr_storage address;
    int len;
    if (newsock->ops->getname(newsock, (struct sockaddr *)&address, &len, 2) < 0) {
      err = -ECONNABORTED;
      goto out_fd;
    }
    err = move_addr_to_user(&address, len, upeer_sockaddr, upeer_addrlen);
    if (err < 0) goto out_fd;
  }
  fd_install(newfd, newfile);
  sockfd_put(sock);
  return newfd;
out_fd:
  // Drops the only reference to the new file, so the socket goes through sock_close and must not
  // be released again here.
  fput(newfile);
  put_unused_fd(newfd);
  sockfd_put(sock);
  return err;
}

SYSCALL_DEFINE3(accept, int, fd, struct sockaddr __user *, upeer_sockaddr, int __user *, upeer_addrlen) {
  return sys_accept4(fd, upeer_sockaddr, upeer_addrlen, 0);
}

SYSCALL_DEFINE3(connect, int, fd, struct sockaddr __user *, uservaddr, int, addrlen) {
  int err;
  struct socket *sock = sockfd_lookup(fd, &err);
  if (!sock) return err;
  struct sockaddr_storage address;
  err = move_addr_to_kernel(uservaddr, addrlen, &address);
  // The file's flags go along so that the protocol can see O_NONBLOCK and decide whether to wait.
  if (err >= 0) err = sock->ops->connect(sock, (struct sockaddr *)&address, addrlen, sock->file->f_flags);
  sockfd_put(sock);
  return err;
}

// Shared by getsockname, with peer 0, and getpeername, with peer 1. The address is zeroed first,
// so bytes that the protocol leaves unset reach the user as zeros and not as old stack contents.
static long do_getname(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len, int peer) {
  int err;
  struct socket *sock = sockfd_lookup(fd, &err);
  if (!sock) return err;
  struct sockaddr_storage address;
  memset(&address, 0, sizeof(address));
  int len = 0;
  err = sock->ops->getname(sock, (struct sockaddr *)&address, &len, peer);
  if (!err) err = move_addr_to_user(&address, len, usockaddr, usockaddr_len);
  sockfd_put(sock);
  return err;
}
SYSCALL_DEFINE3(getsockname, int, fd, struct sockaddr __user *, usockaddr, int __user *, usockaddr_len) {
  return do_getname(fd, usockaddr, usockaddr_len, 0);
}
SYSCALL_DEFINE3(getpeername, int, fd, struct sockaddr __user *, usockaddr, int __user *, usockaddr_len) {
  return do_getname(fd, usockaddr, usockaddr_len, 1);
}

static long do_sendto(int fd, void __user *buff, size_t len, unsigned int flags, struct sockaddr __user *addr,
                      int addr_len) {
  int err;
  struct socket *sock = sockfd_lookup(fd, &err);
  if (!sock) return err;
  struct kvec iov = {buff, len};
  struct msghdr msg = {};
  struct sockaddr_storage address;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Without an address msg_name stays null, and the protocol has to use the socket's connected
  // peer or refuse.
  if (addr) {
    err = move_addr_to_kernel(addr, addr_len, &address);
    if (err < 0) goto out;
    msg.msg_name = &address;
    msg.msg_namelen = addr_len;
  }
  if (sock->file->f_flags & O_NONBLOCK) flags |= MSG_DONTWAIT;
  msg.msg_flags = flags;
  err = sock_sendmsg(sock, &msg, len);
out:
  sockfd_put(sock);
  return err;
}

static long do_recvfrom(int fd, void __user *ubuf, size_t size, unsigned int flags, struct sockaddr __user *addr,
                        int __user *addr_len) {
  int err;
  struct socket *sock = sockfd_lookup(fd, &err);
  if (!sock) return err;
  struct kvec iov = {ubuf, size};
  struct msghdr msg = {};
  struct sockaddr_storage address;
  memset(&address, 0, sizeof(address));
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // A null name tells the protocol that the sender's address is not wanted. Otherwise the protocol
  // fills in the address and sets msg_namelen, which starts at 0.
  msg.msg_name = addr ? &address : nullptr;
  msg.msg_namelen = 0;
  if (sock->file->f_flags & O_NONBLOCK) flags |= MSG_DONTWAIT;
  err = sock_recvmsg(sock, &msg, size, flags);
  if (err >= 0 && addr) {
    int err2 = move_addr_to_user(&address, msg.msg_namelen, addr, addr_len);
    // A failed address copy replaces the byte count, although the data has already been received.
    if (err2 < 0) err = err2;
  }
  sockfd_put(sock);
  return err;
}

// sendto and recvfrom take six arguments.
long __x64_sys_sendto(const struct pt_regs *r) {
  // Arguments arrive in the x86-64 system call registers; the fourth is in r10, because the
  // syscall instruction overwrites rcx.
  return do_sendto((int)r->di, (void __user *)r->si, (size_t)r->dx, (unsigned)r->r10, (struct sockaddr __user *)r->r8,
                   (int)r->r9);
}
long __x64_sys_recvfrom(const struct pt_regs *r) {
  return do_recvfrom((int)r->di, (void __user *)r->si, (size_t)r->dx, (unsigned)r->r10, (struct sockaddr __user *)r->r8,
                     (int __user *)r->r9);
}

// Copies a user msghdr and its vectors into the kernel; iov is the caller's storage.
static int copy_msghdr_from_user(struct msghdr *kmsg, const void __user *umsg, struct kvec *iov,
                                 struct sockaddr_storage *addr, bool want_addr_copy) {
  struct user_msghdr64 um;
  if (copy_from_user(&um, umsg, sizeof(um))) return -EFAULT;
  // Must come before the vectors are copied: iov has room for UIO_MAXIOV entries, and the size of
  // that copy is a product of this count.
  if (um.msg_iovlen > UIO_MAXIOV) return -EMSGSIZE;
  memset(kmsg, 0, sizeof(*kmsg));
  if (um.msg_name) {
    if (um.msg_namelen < 0) return -EINVAL;
    // A name length that is too large is cut to the size of the storage instead of being refused,
    // so move_addr_to_kernel accepts it.
    if (um.msg_namelen > (int)sizeof(struct sockaddr_storage)) um.msg_namelen = sizeof(struct sockaddr_storage);
    // Sending needs the user's address copied in. Receiving needs just the storage, which the
    // protocol will fill.
    if (want_addr_copy) {
      int err = move_addr_to_kernel((void __user *)um.msg_name, um.msg_namelen, addr);
      if (err < 0) return err;
    }
    kmsg->msg_name = addr;
    kmsg->msg_namelen = um.msg_namelen;
  }
  if (um.msg_iovlen && copy_from_user(iov, (const void __user *)um.msg_iov, um.msg_iovlen * sizeof(struct kvec)))
    return -EFAULT;
  size_t total = 0;
  for (u64 i = 0; i < um.msg_iovlen; i++) {
    // A length that is negative as a signed value is refused before it is added, so the sum cannot
    // wrap around.
    if ((ssize_t)iov[i].iov_len < 0) return -EINVAL;
    total += iov[i].iov_len;
    // Keeps the total within a positive int, which the return value needs because negative results
    // are errors. Two vectors of 0x40000000 bytes add up to 0x80000000 and are refused.
    if (total > 0x7ffff000) return -EINVAL;
  }
  kmsg->msg_iov = iov;
  kmsg->msg_iovlen = um.msg_iovlen;
  kmsg->msg_control = (void *)um.msg_control;
  kmsg->msg_controllen = um.msg_controllen;
  kmsg->msg_flags = um.msg_flags;
  return (int)total;
}

SYSCALL_DEFINE3(sendmsg, int, fd, void __user *, umsg, unsigned int, flags) {
  int err;
  struct socket *sock = sockfd_lookup(fd, &err);
  if (!sock) return err;
  struct msghdr msg;
  struct sockaddr_storage address;
  // Room for the largest vector count allowed, 1024 entries of 16 bytes, is 16 KiB: too much for a
  // kernel stack.
  struct kvec *iov = (struct kvec *)kmalloc(sizeof(struct kvec) * UIO_MAXIOV, GFP_KERNEL);
  if (!iov) {
    sockfd_put(sock);
    return -ENOMEM;
  }
  int total = copy_msghdr_from_user(&msg, umsg, iov, &address, true);
  if (total < 0) {
    err = total;
  } else if (msg.msg_controllen) {
    err = -EINVAL;  // no ancillary data is carried (no descriptor passing)
  } else {
    // The flags argument of the call replaces the msg_flags copied from the user's header, which
    // has no effect on sending.
    msg.msg_flags = flags;
    if (sock->file->f_flags & O_NONBLOCK) msg.msg_flags |= MSG_DONTWAIT;
    err = sock_sendmsg(sock, &msg, total);
  }
  kfree(iov);
  sockfd_put(sock);
  return err;
}

SYSCALL_DEFINE3(recvmsg, int, fd, void __user *, umsg, unsigned int, flags) {
  int err;
  struct socket *sock = sockfd_lookup(fd, &err);
  if (!sock) return err;
  struct msghdr msg;
  struct sockaddr_storage address;
  memset(&address, 0, sizeof(address));
  struct kvec *iov = (struct kvec *)kmalloc(sizeof(struct kvec) * UIO_MAXIOV, GFP_KERNEL);
  if (!iov) {
    sockfd_put(sock);
    return -ENOMEM;
  }
  int total = copy_msghdr_from_user(&msg, umsg, iov, &address, false);
  if (total < 0) {
    err = total;
  } else {
    void *uaddr = nullptr;
    struct user_msghdr64 um;
    copy_from_user(&um, umsg, sizeof(um));
    uaddr = (void *)um.msg_name;
    // The user's values are cleared, so what is found here after the receive was set by the
    // protocol.
    msg.msg_namelen = 0;
    msg.msg_flags = 0;
    msg.msg_controllen = 0;
    if (sock->file->f_flags & O_NONBLOCK) flags |= MSG_DONTWAIT;
    err = sock_recvmsg(sock, &msg, total, flags);
    if (err >= 0) {
      int len = err;
      if (uaddr && msg.msg_namelen) {
        // The copy is limited by both the user's buffer and the real address length. The length
        // written back below is the real one, so a caller can tell that its address was cut.
        int ulen = um.msg_namelen < msg.msg_namelen ? um.msg_namelen : msg.msg_namelen;
        if (ulen > 0 && copy_to_user((void __user *)uaddr, &address, ulen)) err = -EFAULT;
      }
      auto *u = (unsigned char __user *)umsg;
      s32 nl = uaddr ? msg.msg_namelen : 0;
      u32 fl = msg.msg_flags;
      u64 cl = 0;
      // Only the three result fields are written back, each at its own offset; the user's name,
      // vector and control pointers stay untouched. The control length is always returned as 0,
      // since no ancillary data is delivered.
      if (err >= 0 && (copy_to_user(u + offsetof(user_msghdr64, msg_namelen), &nl, sizeof(nl)) ||
                       copy_to_user(u + offsetof(user_msghdr64, msg_flags), &fl, sizeof(fl)) ||
                       copy_to_user(u + offsetof(user_msghdr64, msg_controllen), &cl, sizeof(cl))))
        err = -EFAULT;
      if (err >= 0) err = len;
    }
  }
  kfree(iov);
  sockfd_put(sock);
  return err;
}

SYSCALL_DEFINE2(shutdown, int, fd, int, how) {
  int err;
  struct socket *sock = sockfd_lookup(fd, &err);
  if (!sock) return err;
  // The protocol alone judges how; no range check is made here.
  err = sock->ops->shutdown(sock, how);
  sockfd_put(sock);
  return err;
}

SYSCALL_DEFINE5(setsockopt, int, fd, int, level, int, optname, char __user *, optval, int, optlen) {
  // Checked while optlen is still signed. Passed on as unsigned, -1 would look like a length of
  // 4294967295.
  if (optlen < 0) return -EINVAL;
  int err;
  struct socket *sock = sockfd_lookup(fd, &err);
  if (!sock) return err;
  if (level == SOL_SOCKET)
    err = sock_setsockopt(sock, level, optname, optval, optlen);
  else
    err = sock->ops->setsockopt(sock, level, optname, optval, optlen);
  sockfd_put(sock);
  return err;
}

SYSCALL_DEFINE5(getsockopt, int, fd, int, level, int, optname, char __user *, optval, int __user *, optlen) {
  int err;
  struct socket *sock = sockfd_lookup(fd, &err);
  if (!sock) return err;
  if (level == SOL_SOCKET)
    err = sock_getsockopt(sock, level, optname, optval, optlen);
  else
    err = sock->ops->getsockopt(sock, level, optname, optval, optlen);
  sockfd_put(sock);
  return err;
}

// ---- start-up ----
static void install_calls(void) {
  // Pairs the x86-64 system call numbers with their handlers, for example 41 with socket. The
  // numbers are fixed by the platform's ABI.
  struct {
    int nr;
    sys_call_ptr_t fn;
  } calls[] = {
      {41, __x64_sys_socket},     {42, __x64_sys_connect},    {43, __x64_sys_accept},      {44, __x64_sys_sendto},
      {45, __x64_sys_recvfrom},   {46, __x64_sys_sendmsg},    {47, __x64_sys_recvmsg},     {48, __x64_sys_shutdown},
      {49, __x64_sys_bind},       {50, __x64_sys_listen},     {51, __x64_sys_getsockname}, {52, __x64_sys_getpeername},
      {53, __x64_sys_socketpair}, {54, __x64_sys_setsockopt}, {55, __x64_sys_getsockopt},  {288, __x64_sys_accept4},
  };
  for (auto &c : calls) sys_call_table[c.nr] = c.fn;
}

static int __init sock_init(void) {
  // The cache has to exist before the mount, because inodes of the sockfs superblock come from
  // sock_alloc_inode. SLAB_PANIC makes a failure fatal, so the result is not tested.
  sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(struct socket_alloc), alignof(struct socket_alloc),
                                        SLAB_PANIC, nullptr);
  sock_mnt = khost::internal_mount(&sock_fs_type);
  khost_register_leak_probe("sockets", sockets_live);
  // Follows the mount, since a socket call needs sock_mnt to get its inode.
  install_calls();
  khost_net::net_ns_init();
  khost_net::net_dev_init();
  return 0;
}
// Core initcalls run before device initcalls, so sockfs is in place by the time a device-level one
// such as packet_init registers its family.
core_initcall(sock_init);
