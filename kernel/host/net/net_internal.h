#pragma once
// Shared between the socket layer's files; not part of the kernel API.
#include "linux/types.h"
#include "net/sock.h"

namespace khost_net {
// Copies between kernel memory and a vector base (user or, inside kernel_* calls, kernel).
int copy_from_base(void *dst, const void *base, size_t n);
int copy_to_base(void *base, const void *src, size_t n);
// Bytes of all vectors.
size_t msg_total(const struct msghdr *msg);
// Copies up to len bytes out of the message, advancing a cursor over the vectors.
struct iov_cursor {
  struct kvec *iov;
  size_t nr;
  size_t idx = 0, off = 0;
};
int cursor_from(iov_cursor &c, void *dst, size_t len);
int cursor_to(iov_cursor &c, const void *src, size_t len);
void net_ns_init(void);
void net_dev_init(void);
void net_rx_init(void);  // the backlogs, NAPI lists and the NET_RX and NET_TX softirqs
void model_tcp_reset_knobs(void);
}  // namespace khost_net
