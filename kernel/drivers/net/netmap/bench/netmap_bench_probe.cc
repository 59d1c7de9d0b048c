// Kernel-side pieces of the netmap benchmark: device lookup and a packet_type handler that
// counts and frees what the host transmit ring sends up.
#include "drivers/net/netmap/netmap_kern.h"
#include "linux/netdevice.h"
#include "linux/skbuff.h"
#include "net/net_namespace.h"

static unsigned long sink_count;
static int sink_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *) {
  sink_count++;
  kfree_skb(skb);
  return 0;
}
static struct packet_type sink = {0, nullptr, sink_rcv, nullptr, {}};

struct net_device *nmb_dev(const char *name) {
  struct net_device *d = dev_get_by_name(&init_net, name);
  if (d) dev_put(d);
  return d;
}
void nmb_add_sink() {
  sink.type = htons(0x88b5);
  dev_add_pack(&sink);
}
void nmb_remove_sink() { dev_remove_pack(&sink); }
unsigned long nmb_sink_count() { return sink_count; }
