// Kernel-side helpers of the envoy and punt tests.
#include "envoy_probe.h"

#include "drivers/staging/tolva/kqueue/envoy.h"
#include "drivers/staging/tolva/kqueue/punt.h"

// One owner per slot, so that envt_proto_owner_refs can read the references held on one record's
// owner apart from the others.
static struct module envt_owner[ENVT_NPROTO];
static struct envoy_protocol envt_proto[ENVT_NPROTO];

long envt_proto_register(int slot, int number) {
  struct envoy_protocol *p = &envt_proto[slot];
  *p = envoy_protocol{};
  // The record was just wiped, so its link has to be made a valid empty list again. A non-null
  // next also tells envt_proto_unregister that this slot was set up.
  INIT_LIST_HEAD(&p->ep_link);
  p->ep_protocol = number;
  p->ep_owner = &envt_owner[slot];
  return envoy_protocol_register(p);
}

void envt_proto_unregister(int slot) {
  if (envt_proto[slot].ep_link.next) envoy_protocol_unregister(&envt_proto[slot]);
}

bool envt_proto_find(int number) {
  struct envoy_protocol *p = envoy_proto_get(number);
  // The owner reference from the lookup goes back first; after that p is only compared with null,
  // not followed.
  envoy_proto_put(p);
  return p != nullptr;
}

long envt_proto_owner_refs(int slot) { return (long)module_refcount(&envt_owner[slot]); }

bool envt_punt_registered() {
  struct envoy_protocol *p = envoy_proto_get(ENVOY_PROTO_PUNT);
  envoy_proto_put(p);
  return p == &punt_handler_protocol;
}

uint32_t envt_msgid() { return envoy_next_msgid(); }

static int envt_nop(struct envoy_cmdreq *) { return 0; }
// The table is passed without a length, so the entry numbered 0 ends it. That leaves 0 free to
// mean not found in envt_cmd_lookup: 7 gives 7, 3 gives 0.
static const struct envoy_cmd envt_table[] = {
    {1, envt_nop, nullptr}, {2, envt_nop, nullptr}, {7, envt_nop, nullptr}, {0, nullptr, nullptr}};
int envt_cmd_lookup(int cmd) {
  const struct envoy_cmd *e = envoy_cmd_lookup(envt_table, cmd);
  return e ? e->ec_cmd : 0;
}

long envt_punt_ioctl(unsigned cmd, uint64_t arg) { return punt_envoy_ioctl(cmd, (unsigned long)arg); }
long envt_punt_create(uintptr_t sk) { return punt_envoy_create((struct sock *)sk); }
void envt_punt_destroy(uintptr_t sk) { punt_envoy_destroy((struct sock *)sk); }
long envt_punt_setsockopt(uintptr_t sk, int optname, uint64_t optval, unsigned optlen) {
  // optval is a user address, carried as a plain integer up to this cast.
  return punt_envoy_setsockopt((struct sock *)sk, optname, (char __user *)optval, optlen);
}
uint32_t envt_punt_counter(int idx) { return punt_counter(idx); }
uint32_t envt_punt_clients(int reason) { return punt_reason_clients(reason); }
int envt_punt_check(uint16_t ethertype, int ifindex, const uint8_t *nh, uint32_t len, uint16_t *reason,
                    uint32_t *payload) {
  return punt_check_frame(ethertype, ifindex, nh, len, reason, payload);
}
void envt_punt_count(int idx, int delta) { punt_count(idx, delta); }
