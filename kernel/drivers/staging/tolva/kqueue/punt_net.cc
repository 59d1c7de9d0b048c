// The punt handler on the network core: the receive hook for ethertype 0x9500, sending
// on the configured interfaces, and start-up.
#include "punt.h"

#include "envoy_sock.h"
#include "linux/errno.h"
#include "linux/init.h"
#include "linux/netdevice.h"
#include "linux/printk.h"
#include "linux/skbuff.h"
#include "net/sock.h"

// Owns the frame reference it is given: kfree_skb drops it on failure, punt_rcv_frame consumes it
// otherwise. A frame that can't be made linear never reaches punt_rcv_frame, so it is counted
// here, as received and as lost for memory.
static int punt_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *) {
  u16 type = ntohs(skb->protocol);
  // Frames are read and copied from their linear bytes.
  if (skb_linearize(skb)) {
    punt_count(PUNT_RX, 1);
    punt_count(PUNT_NOMEM, 1);
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  punt_rcv_frame(skb, type, dev->ifindex);
  return NET_RX_SUCCESS;
}

struct packet_type punt_packet_type = {
    .type = htons(ETH_P_PUNT),
    .dev = nullptr,
    .func = punt_rcv,
    .af_packet_priv = nullptr,
    .list = LIST_HEAD_INIT(punt_packet_type.list),
};

// One copy goes out per configured interface, and a failure on one doesn't stop the others. The
// result is len once at least one frame was handed to a device.
int punt_envoy_enqueue(struct sock *sk, struct envoy_uio *uio, size_t len) {
  int ifs[PUNT_NIFS];
  punt_count(PUNT_SENDREQ, 1);
  punt_copy_interfaces(ifs);
  int sent = 0, configured = 0, toolong = 0;
  for (int i = 0; i < PUNT_NIFS; i++) {
    if (ifs[i] == -1) continue;
    configured++;
    struct net_device *dev = dev_get_by_index(sock_net(sk), ifs[i]);
    if (!dev) {
      punt_debug(PUNT_DEBUG_FRAMES, "Unable to find net_device for ifindex %d\n", ifs[i]);
      continue;
    }
    if (len > dev->mtu) {  // the driver is never handed more than its MTU
      toolong++;
      dev_put(dev);
      continue;
    }
    int err = 0;
    unsigned hlen = LL_RESERVED_SPACE(dev);
    struct sk_buff *skb = sock_alloc_send_skb(sk, hlen + len, 1, &err);
    if (!skb) {
      punt_debug(PUNT_DEBUG_FRAMES, "Unable to allocate memory to send packets err: %d\n", err);
      dev_put(dev);
      continue;
    }
    // The headroom leaves space for dev_hard_header to put the link header in front of the
    // payload.
    skb_reserve(skb, (int)hlen);
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->priority = sk->sk_priority;
    skb->protocol = htons(ETH_P_PUNT);
    // Offset 0 each time, so every interface gets the same bytes.
    if (envoy_uio_copyin(uio, 0, skb_put(skb, (unsigned)len), len)) {
      kfree_skb(skb);
      punt_debug(PUNT_DEBUG_FRAMES, "Unable to copy data to skb err: %d\n", -EFAULT);
      dev_put(dev);
      continue;
    }
    dev_hard_header(skb, dev, ETH_P_PUNT, dev->dev_addr, dev->dev_addr, (unsigned)len);
    // Consumes the skb whatever the outcome, so it must not be touched or freed afterwards.
    dev_queue_xmit(skb);
    punt_count(PUNT_TX, 1);
    punt_debug(PUNT_DEBUG_FRAMES, "Sent %d bytes via punt-handler interface.\n", (int)len);
    sent++;
    dev_put(dev);
  }
  if (sent) return (int)len;
  // With two interfaces configured and both MTUs too small the result is -EMSGSIZE; if one of them
  // failed otherwise, or none is configured, it is -EPERM.
  return configured && toolong == configured ? -EMSGSIZE : -EPERM;
}

// The subsystem's last device initcall. Nothing is logged; there is no exit.
int __init punt_handler_init(void) {
  // The state must be ready before the protocol and the receive hook can use it.
  punt_reset_state();
  envoy_protocol_register(&punt_handler_protocol);
  dev_add_pack(&punt_packet_type);
  return 0;
}
device_initcall(punt_handler_init);
