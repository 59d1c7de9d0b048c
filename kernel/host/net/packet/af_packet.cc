// Packet sockets: created (CAP_NET_RAW, as on the platform) with a receive queue; no taps
// feed them in this build.
#include <cstring>
#include "net/plain_dgram.h"
#include "linux/capability.h"
#include "linux/init.h"
#include "linux/if_ether.h"

// Lets a caller holding CAP_NET_RAW open a PF_PACKET socket: packet_init registers the protocol
// and then the family, and packet_create picks one of two operation tables by socket type before
// handing the socket to plain_dgram_create.
PLAIN_DGRAM_OPS(packet_ops, PF_PACKET);
PLAIN_DGRAM_OPS(packet_ops_spkt, PF_PACKET);

static struct proto packet_proto = [] {
  struct proto p = {};
  strcpy(p.name, "PACKET");
  p.obj_size = sizeof(struct sock);
  return p;
}();

static int packet_create(struct net *net, struct socket *sock, int protocol, int) {
  if (!capable(CAP_NET_RAW)) return -EPERM;
  const struct proto_ops *ops;
  if (sock->type == SOCK_PACKET)
    ops = &packet_ops_spkt;
  else if (sock->type == SOCK_RAW || sock->type == SOCK_DGRAM)
    ops = &packet_ops;
  else
    return -ESOCKTNOSUPPORT;
  return plain_dgram_create(net, sock, PF_PACKET, protocol, &packet_proto, ops) ? 0 : -ENOBUFS;
}

static const struct net_proto_family packet_family_ops = {PF_PACKET, packet_create, nullptr};

static int __init packet_init(void) {
  // The protocol goes first, since packet_create can run as soon as the family is registered and
  // hands packet_proto to each new socket.
  int rc = proto_register(&packet_proto, 0);
  if (!rc) sock_register(&packet_family_ops);
  return rc;
}
device_initcall(packet_init);
