// What the punt handler needs of a frame, on sk_buff: the receive path has made the whole
// frame linear, with data at the network header.
#include "punt.h"

#include "linux/skbuff.h"

u32 punt_skb_len(struct sk_buff *skb) { return skb->len; }
const u8 *punt_skb_data(struct sk_buff *skb) { return skb->data; }
struct sk_buff *punt_skb_get(struct sk_buff *skb) {
  return skb_get(skb);
}
void punt_skb_free(struct sk_buff *skb) { kfree_skb(skb); }
