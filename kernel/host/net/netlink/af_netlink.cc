// Netlink sockets: created with a receive queue; kernel sockets and groups come later.
#include <cstring>
#include "net/plain_dgram.h"
#include "linux/init.h"

#define MAX_LINKS 32
PLAIN_DGRAM_OPS(netlink_ops, PF_NETLINK);

static struct proto netlink_proto = [] {
  struct proto p = {};
  strcpy(p.name, "NETLINK");
  p.obj_size = sizeof(struct sock);
  return p;
}();

static int netlink_create(struct net *net, struct socket *sock, int protocol, int) {
  if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM) return -ESOCKTNOSUPPORT;
  if (protocol < 0 || protocol >= MAX_LINKS) return -EPROTONOSUPPORT;
  return plain_dgram_create(net, sock, PF_NETLINK, protocol, &netlink_proto, &netlink_ops) ? 0 : -ENOMEM;
}

static const struct net_proto_family netlink_family_ops = {PF_NETLINK, netlink_create, nullptr};

static int __init netlink_proto_init(void) {
  int rc = proto_register(&netlink_proto, 0);
  if (!rc) sock_register(&netlink_family_ops);
  return rc;
}
core_initcall(netlink_proto_init);
