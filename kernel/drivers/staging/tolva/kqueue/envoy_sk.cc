// The socks and frames under the envoy queues and the punt handler, for the built-in
// kernel. The family registers no socket type and no receive hook until the network core
// is part of the build, so no envoy sock or punt frame exists and nothing here is reached.
#include "envoy_sock.h"
#include "punt.h"

#include "linux/bug.h"

struct envoy_cb *envoy_cb(struct sock *) { BUG(); }
int envoy_sk_rcvbuf(struct sock *) { BUG(); }
int envoy_sk_shutdown(struct sock *) { BUG(); }
void envoy_sk_data_ready(struct sock *, int) { BUG(); }
void envoy_sk_wake_writers(struct sock *) { BUG(); }
void envoy_sk_hold(struct sock *) { BUG(); }
void envoy_sk_put(struct sock *) { BUG(); }
void envoy_sk_set_shutdown(struct sock *, int) { BUG(); }
int envoy_sk_err(struct sock *) { BUG(); }
void envoy_sk_set_err(struct sock *, int) { BUG(); }
bool envoy_sk_reset_on_close(struct sock *) { BUG(); }
void envoy_sk_state_change(struct sock *) { BUG(); }
void envoy_sk_wake_async(struct sock *, int) { BUG(); }
void envoy_sk_kill(struct sock *) { BUG(); }

u32 punt_skb_len(struct sk_buff *) { BUG(); }
const u8 *punt_skb_data(struct sk_buff *) { BUG(); }
struct sk_buff *punt_skb_get(struct sk_buff *) { BUG(); }
void punt_skb_free(struct sk_buff *) { BUG(); }
