#pragma once
// Netlink: protocol numbers, addresses, message headers and kernel sockets. Kernel sockets
// take no input here (cfg.input and cfg.groups are not used) and a socket subscribes to the
// first 32 groups only; user sockets receive, nothing sends from user space.
#include "linux/socket.h"
#include "linux/skbuff.h"
#include "linux/types.h"

#define NETLINK_ROUTE 0
#define NETLINK_SFP_NOTIFY 22  // new-SFP notices of the 10 GbE driver
#define MAX_LINKS 32

struct sockaddr_nl {
  unsigned short nl_family;  // AF_NETLINK
  unsigned short nl_pad;
  u32 nl_pid;     // port id
  u32 nl_groups;  // multicast group mask
};
static_assert(sizeof(struct sockaddr_nl) == 12);

struct nlmsghdr {
  u32 nlmsg_len;
  u16 nlmsg_type;
  u16 nlmsg_flags;
  u32 nlmsg_seq;
  u32 nlmsg_pid;
};
static_assert(sizeof(struct nlmsghdr) == 16);

#define NLMSG_ALIGNTO 4U
#define NLMSG_ALIGN(len) (((len) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1))
#define NLMSG_HDRLEN ((int)NLMSG_ALIGN(sizeof(struct nlmsghdr)))
#define NLMSG_LENGTH(len) ((len) + NLMSG_HDRLEN)
#define NLMSG_DATA(nlh) ((void *)(((char *)(nlh)) + NLMSG_LENGTH(0)))

// What travels with a message: the sender's port and the group it went to.
struct netlink_skb_parms {
  u32 portid;
  u32 dst_group;
};
#define NETLINK_CB(skb) (*(struct netlink_skb_parms *)&((skb)->cb))

#define NL_CFG_F_NONROOT_RECV (1 << 0)  // groups may be joined without CAP_NET_ADMIN
#define NL_CFG_F_NONROOT_SEND (1 << 1)
struct netlink_kernel_cfg {
  unsigned int groups;
  unsigned int flags;
  void (*input)(struct sk_buff *skb);
};

struct net;
struct sock;
// One kernel socket per protocol and namespace: null when the protocol has one there, or
// when memory runs out.
struct sock *netlink_kernel_create(struct net *net, int unit, struct netlink_kernel_cfg *cfg);
void netlink_kernel_release(struct sock *sk);
// Whether a socket of the kernel socket's protocol has joined the group (1-based).
int netlink_has_listeners(struct sock *sk, unsigned int group);
// A copy of skb to every socket of sk's namespace and protocol that joined the group, except
// the port `portid`; skb is consumed. 0 when one got it, -ESRCH when none did, -ENOBUFS when a
// copy could not be made.
int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation);
