// The envoy family's protocol switch and start-up.
#include "envoy_internal.h"

#include "linux/atomic.h"
#include "linux/errno.h"
#include "linux/init.h"
#include "linux/kernel.h"

struct list_head envoy_protolist = LIST_HEAD_INIT(envoy_protolist);
DEFINE_SPINLOCK(envoy_protolock);
static atomic_t envoy_msgid = ATOMIC_INIT(0);

int envoy_protocol_register(struct envoy_protocol *proto) {
  struct envoy_protocol *p;
  // Held over both the search and the append, so two racing registrations of one number cannot
  // both succeed.
  spin_guard g(&envoy_protolock);
  list_for_each_entry(p, &envoy_protolist, ep_link) {
    if (p->ep_protocol == proto->ep_protocol) return -EEXIST;
  }
  list_add_tail(&proto->ep_link, &envoy_protolist);
  return 0;
}

void envoy_protocol_unregister(struct envoy_protocol *proto) {
  spin_guard g(&envoy_protolock);
  // The link is left pointing to itself, so a second unregister does no harm.
  list_del_init(&proto->ep_link);
}

struct envoy_protocol *envoy_proto_get(int protocol) {
  struct envoy_protocol *p;
  spin_guard g(&envoy_protolock);
  list_for_each_entry(p, &envoy_protolist, ep_link) {
    if (p->ep_protocol != protocol) continue;
    // Taken under the list lock, so the record cannot be unregistered between finding it and
    // pinning its owner. Each success needs one envoy_proto_put.
    return try_module_get(p->ep_owner) ? p : nullptr;
  }
  return nullptr;
}

void envoy_proto_put(struct envoy_protocol *proto) {
  if (proto) module_put(proto->ep_owner);
}

u32 envoy_next_msgid(void) {
  u32 id;
  do {
    // After 0xffffffff the counter wraps to 0, which is skipped, and the next id is 1.
    id = (u32)atomic_inc_return(&envoy_msgid);
  } while (id == 0);
  return id;
}

const struct envoy_cmd *envoy_cmd_lookup(const struct envoy_cmd *table, int cmd) {
  // A protocol without a command table knows no commands.
  if (!table) return nullptr;
  for (; table->ec_cmd != 0; table++) {
    if (table->ec_cmd == cmd) return table;
  }
  return nullptr;
}
