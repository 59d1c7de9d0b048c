/*
 * Declares how a socket call travels from a file descriptor to a protocol family. A descriptor's
 * file leads to a struct socket, whose ops table holds the family's functions, while sk points to
 * the protocol's own state. A family announces itself with sock_register, handing over a create
 * function for new sockets. The sock_* and kernel_* calls sit above those tables, and the
 * sock_no_* and sock_common_* functions are ready-made members to put in them. sockfd_lookup and
 * sockfd_put bracket the use of a socket reached through a descriptor.
 */
#pragma once
// Sockets as the VFS sees them: struct socket, the per-family operations and the socket
// layer's calls.
#include "linux/types.h"
#include "linux/wait.h"
#include "linux/fs.h"
#include "linux/socket.h"
#include "linux/rcupdate.h"

struct poll_table_struct;
struct sock;
struct net;
struct page;
struct module;
struct vm_area_struct;
struct socket;
struct kiocb;

// SS_FREE is zero, so a zeroed socket counts as free, not as unconnected.
typedef enum { SS_FREE = 0, SS_UNCONNECTED, SS_CONNECTING, SS_CONNECTED, SS_DISCONNECTING } socket_state;

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define SOCK_RDM 4
#define SOCK_SEQPACKET 5
#define SOCK_DCCP 6
#define SOCK_PACKET 10
// One past the highest type, 11, so an array of this size can be indexed by type.
#define SOCK_MAX (SOCK_PACKET + 1)
// The types above fit in the low four bits and the two flags below lie higher, so one argument can
// carry both. SOCK_STREAM | SOCK_NONBLOCK is 0x801: masking with 0xf gives type 1, and the rest is
// the flag.
#define SOCK_TYPE_MASK 0xf
#define SOCK_CLOEXEC 02000000
#define SOCK_NONBLOCK 00004000

// struct socket flags.
#define SOCK_ASYNC_NOSPACE 0
// These values are bit numbers in socket.flags, not masks: SOCK_NOSPACE is bit 2, which has the
// mask 4.
#define SOCK_ASYNC_WAITDATA 1
#define SOCK_NOSPACE 2
#define SOCK_PASSCRED 3
#define SOCK_PASSSEC 4

// sock_wake_async how / band.
enum { SOCK_WAKE_IO, SOCK_WAKE_WAITD, SOCK_WAKE_SPACE, SOCK_WAKE_URG };
#ifndef POLL_IN
// The guards here and below let a C library signal header that already defines these names take
// precedence.
#define POLL_IN 1
#endif
#ifndef POLL_OUT
#define POLL_OUT 2
#endif
#ifndef POLL_MSG
#define POLL_MSG 3
#endif
#ifndef POLL_ERR
#define POLL_ERR 4
#endif
#ifndef POLL_PRI
#define POLL_PRI 5
#endif
#ifndef POLL_HUP
#define POLL_HUP 6
#endif

struct socket_wq {
  wait_queue_head_t wait;
  // Allows the wait queue to be freed after an RCU grace period, so that a waker still reading it
  // under RCU does not touch freed memory.
  struct rcu_head rcu;
};

struct socket {
  socket_state state;
  short type;
  unsigned long flags;
  struct socket_wq *wq;
  // sockfd_put drops its reference through this pointer, so it must be set on a socket handed to
  // that function.
  struct file *file;
  struct sock *sk;
  const struct proto_ops *ops;
  // stand-in: sock_wake_async calls recorded per band (POLL_IN .. POLL_HUP), for tests.
  unsigned long khost_async[8];
};

struct proto_ops {
  int family;
  struct module *owner;
  int (*release)(struct socket *sock);
  int (*bind)(struct socket *sock, struct sockaddr *myaddr, int sockaddr_len);
  int (*connect)(struct socket *sock, struct sockaddr *vaddr, int sockaddr_len, int flags);
  int (*socketpair)(struct socket *sock1, struct socket *sock2);
  int (*accept)(struct socket *sock, struct socket *newsock, int flags);
  // A nonzero peer asks for the remote address, zero for the local one; sockaddr_len receives the
  // length.
  int (*getname)(struct socket *sock, struct sockaddr *addr, int *sockaddr_len, int peer);
  unsigned int (*poll)(struct file *file, struct socket *sock, struct poll_table_struct *wait);
  int (*ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
  int (*compat_ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
  int (*listen)(struct socket *sock, int len);
  int (*shutdown)(struct socket *sock, int flags);
  // optval is a user-space pointer, so an implementation has to copy from it with the user access
  // functions and not dereference it.
  int (*setsockopt)(struct socket *sock, int level, int optname, char __user *optval, unsigned int optlen);
  int (*getsockopt)(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen);
  int (*sendmsg)(struct kiocb *iocb, struct socket *sock, struct msghdr *m, size_t total_len);
  int (*recvmsg)(struct kiocb *iocb, struct socket *sock, struct msghdr *m, size_t total_len, int flags);
  int (*mmap)(struct file *file, struct socket *sock, struct vm_area_struct *vma);
  ssize_t (*sendpage)(struct socket *sock, struct page *page, int offset, size_t size, int flags);
};

struct net_proto_family {
  int family;
  // kern tells a socket made for the kernel's own use from one made for a user process.
  int (*create)(struct net *net, struct socket *sock, int protocol, int kern);
  struct module *owner;
};

int sock_register(const struct net_proto_family *fam);
void sock_unregister(int family);
struct socket *sock_alloc(void);
void sock_release(struct socket *sock);
struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname);
int sock_map_fd(struct socket *sock, int flags);
struct socket *sock_from_file(struct file *file, int *err);
// A socket found here comes with a reference on its file, to be dropped with sockfd_put; on
// failure the result is null and *err holds the reason.
struct socket *sockfd_lookup(int fd, int *err);
static inline void sockfd_put(struct socket *sock) { fput(sock->file); }
struct socket *SOCKET_I(struct inode *inode);
struct inode *SOCK_INODE(struct socket *socket);
int sock_create(int family, int type, int proto, struct socket **res);
int sock_create_kern(int family, int type, int proto, struct socket **res);
int sock_create_lite(int family, int type, int proto, struct socket **res);
int __sock_create(struct net *net, int family, int type, int protocol, struct socket **res, int kern);
int sock_wake_async(struct socket *sk, int how, int band);
bool sock_is_socket_file(const struct file *f);

int sock_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int sock_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
// vec describes kernel buffers: num counts its segments, while len is the total number of bytes
// across them.
int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t len);
int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t len, int flags);
int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen);
int kernel_listen(struct socket *sock, int backlog);
int kernel_accept(struct socket *sock, struct socket **newsock, int flags);
int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags);
int kernel_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
int kernel_sock_shutdown(struct socket *sock, int how);
// Here optval is a kernel pointer, whereas the proto_ops member of the same purpose declares a
// __user one. The same difference applies to kernel_getsockopt.
int kernel_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen);
int kernel_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen);

// Do-nothing members of proto_ops tables.
int sock_no_bind(struct socket *, struct sockaddr *, int);
// The signatures match the proto_ops members, so a family without an operation can name one of
// these and leave no null pointer in its table.
int sock_no_connect(struct socket *, struct sockaddr *, int, int);
int sock_no_socketpair(struct socket *, struct socket *);
int sock_no_accept(struct socket *, struct socket *, int);
int sock_no_getname(struct socket *, struct sockaddr *, int *, int);
unsigned int sock_no_poll(struct file *, struct socket *, struct poll_table_struct *);
int sock_no_ioctl(struct socket *, unsigned int, unsigned long);
int sock_no_listen(struct socket *, int);
int sock_no_shutdown(struct socket *, int);
int sock_no_setsockopt(struct socket *, int, int, char __user *, unsigned int);
int sock_no_getsockopt(struct socket *, int, int, char __user *, int __user *);
int sock_no_sendmsg(struct kiocb *, struct socket *, struct msghdr *, size_t);
int sock_no_recvmsg(struct kiocb *, struct socket *, struct msghdr *, size_t, int);
int sock_no_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);
ssize_t sock_no_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
int sock_common_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen);
int sock_common_setsockopt(struct socket *sock, int level, int optname, char __user *optval, unsigned int optlen);
int sock_common_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size, int flags);

// Socket ioctls, native and 32-bit (the socket file's unlocked_ioctl and compat_ioctl).
long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
long compat_sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
extern const struct file_operations socket_file_ops;
