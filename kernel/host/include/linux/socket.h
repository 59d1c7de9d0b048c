#pragma once
// Socket addresses, message headers and the socket-level constants (native x86-64 values).
#include "linux/types.h"
#include "linux/compat.h"

typedef unsigned short sa_family_t;
typedef unsigned int socklen_t_k;

struct sockaddr {
  sa_family_t sa_family;
  char sa_data[14];
};
#define _K_SS_MAXSIZE 128
struct sockaddr_storage {
  sa_family_t ss_family;
  char __data[_K_SS_MAXSIZE - sizeof(unsigned short)];
} __attribute__((aligned(8)));

// An I/O vector. In the kernel's msghdr it is a kernel copy whose bases point into user
// memory, or into kernel memory inside kernel_sendmsg/kernel_recvmsg.
struct kvec {
  void *iov_base;
  size_t iov_len;
};
struct iovec;  // the user layout is the same as kvec
struct msghdr {
  void *msg_name;
  int msg_namelen;
  struct kvec *msg_iov;
  size_t msg_iovlen;
  void *msg_control;
  size_t msg_controllen;
  unsigned int msg_flags;
};
// The user forms, as they lie in user memory.
struct user_msghdr64 {
  u64 msg_name;
  s32 msg_namelen;
  u32 pad0;
  u64 msg_iov;
  u64 msg_iovlen;
  u64 msg_control;
  u64 msg_controllen;
  u32 msg_flags;
  u32 pad1;
};
struct compat_msghdr {
  compat_uptr_t msg_name;
  s32 msg_namelen;
  compat_uptr_t msg_iov;
  u32 msg_iovlen;
  compat_uptr_t msg_control;
  u32 msg_controllen;
  u32 msg_flags;
};
#define UIO_MAXIOV 1024
#define MAX_SOCK_ADDR 128

#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_LOCAL 1
#define AF_INET 2
#define AF_INET6 10
#define AF_NETLINK 16
#define AF_PACKET 17
#define AF_MAX 41
#define PF_UNSPEC AF_UNSPEC
#define PF_UNIX AF_UNIX
#define PF_INET AF_INET
#define PF_INET6 AF_INET6
#define PF_NETLINK AF_NETLINK
#define PF_PACKET AF_PACKET
#define NPROTO AF_MAX

#define SOL_SOCKET 1
#define SOL_IP 0
#define SOL_TCP 6
#define SOL_UDP 17
#define SOL_IPV6 41
#define SOL_PACKET 263
#define SOL_NETLINK 270

#define MSG_OOB 1
#define MSG_PEEK 2
#define MSG_DONTROUTE 4
#define MSG_CTRUNC 8
#define MSG_TRUNC 0x20
#define MSG_DONTWAIT 0x40
#define MSG_EOR 0x80
#define MSG_WAITALL 0x100
#define MSG_NOSIGNAL 0x4000
#define MSG_MORE 0x8000
#define MSG_SENDPAGE_NOTLAST 0x20000
#define MSG_CMSG_COMPAT 0x80000000u

#define SO_DEBUG 1
#define SO_REUSEADDR 2
#define SO_TYPE 3
#define SO_ERROR 4
#define SO_DONTROUTE 5
#define SO_BROADCAST 6
#define SO_SNDBUF 7
#define SO_RCVBUF 8
#define SO_KEEPALIVE 9
#define SO_OOBINLINE 10
#define SO_NO_CHECK 11
#define SO_PRIORITY 12
#define SO_LINGER 13
#define SO_BSDCOMPAT 14
#define SO_REUSEPORT 15
#define SO_RCVLOWAT 18
#define SO_SNDLOWAT 19
#define SO_ACCEPTCONN 30
#define SO_SNDBUFFORCE 32
#define SO_RCVBUFFORCE 33
#define SO_PROTOCOL 38
#define SO_DOMAIN 39
/* zent: the system's own socket-level options */
#define SO_RESET_ON_CLOSE 46
#define SO_QUEUED_BYTES 48
#define SO_QUEUED_COUNT 49
/* zent end */

#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2

struct linger_k {
  int l_onoff;
  int l_linger;
};
struct ucred_k {
  u32 pid;
  u32 uid;
  u32 gid;
};

// Copies between a message's vectors and kernel memory; the vectors' bases are user
// addresses except inside kernel_sendmsg/kernel_recvmsg (see khost_net_kernel_ds).
int memcpy_fromiovec(unsigned char *kdata, struct kvec *iov, int len);
int memcpy_toiovec(struct kvec *iov, unsigned char *kdata, int len);
int memcpy_fromiovecend(unsigned char *kdata, const struct kvec *iov, int offset, int len);
int move_addr_to_kernel(void __user *uaddr, int ulen, struct sockaddr_storage *kaddr);
size_t iov_length(const struct kvec *iov, unsigned long nr_segs);
