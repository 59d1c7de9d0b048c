#pragma once
// Netlink message buffers: one message with a payload of a given size.
#include "linux/netlink.h"

static inline int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
static inline int nlmsg_total_size(int payload) { return (int)NLMSG_ALIGN((unsigned)nlmsg_msg_size(payload)); }
static inline void *nlmsg_data(const struct nlmsghdr *nlh) { return (unsigned char *)nlh + NLMSG_HDRLEN; }
// A buffer for one message of payload bytes.
struct sk_buff *nlmsg_new(size_t payload, gfp_t flags);
// Adds a message header for payload bytes at the buffer's tail; null without the room.
struct nlmsghdr *nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int payload, int flags);
