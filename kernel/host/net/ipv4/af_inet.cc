// The inet families: socket creation by type, and protocol registration.
#include "net/tcp.h"
#include "linux/init.h"
#include "linux/khost.h"

static int inet_create_any(struct net *net, struct socket *sock, int protocol, bool v6) {
  sock->state = SS_UNCONNECTED;
  switch (sock->type) {
    case SOCK_STREAM:
      return tcp_create_sock(net, sock, protocol, v6);
    case SOCK_DGRAM:
      return udp_create_sock(net, sock, protocol, v6);
    default:
      return -ESOCKTNOSUPPORT;
  }
}
static int inet_create(struct net *net, struct socket *sock, int protocol, int) {
  return inet_create_any(net, sock, protocol, false);
}
static int inet6_create(struct net *net, struct socket *sock, int protocol, int) {
  return inet_create_any(net, sock, protocol, true);
}
static const struct net_proto_family inet_family_ops = {PF_INET, inet_create, nullptr};
static const struct net_proto_family inet6_family_ops = {PF_INET6, inet6_create, nullptr};

static int __init inet_init(void) {
  int rc = proto_register(&tcp_prot, 1);
  if (rc) return rc;
  rc = proto_register(&udp_prot, 1);
  if (rc) return rc;
  sock_register(&inet_family_ops);
  sock_register(&inet6_family_ops);
  khost_register_leak_probe("tcp_socks", tcp_live_socks);
  khost_register_leak_probe("udp_socks", udp_live_socks);
  return 0;
}
fs_initcall(inet_init);
