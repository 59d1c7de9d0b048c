// iptable_acl_out: LOCAL_OUT at the mangle table's priority and the last hook of
// POST_ROUTING. Its POST_ROUTING policy comes from the boot option iptable_acl_out.forward
// (1 ACCEPT, 0 DROP).
#define KBUILD_MODNAME "iptable_acl_out"
#include "iptable_acl.h"
#include "linux/init.h"
#include "linux/moduleparam.h"
#include "linux/netdevice.h"
#include "linux/netfilter_ipv4/ip_tables.h"
#include "linux/slab.h"
#include "net/net_namespace.h"

// LOCAL_OUT is hook 3 and POST_ROUTING hook 4, so the mask is 8 + 16 = 24.
#define ACL_OUT_VALID_HOOKS ((1 << NF_INET_LOCAL_OUT) | (1 << NF_INET_POST_ROUTING))

static const struct xt_table packet_acl_out = {
    .valid_hooks = ACL_OUT_VALID_HOOKS,
    .me = nullptr,
    .af = NFPROTO_IPV4,
    .priority = 0,
    .name = "iptable_acl_out",
};

static bool forward = true;
module_param(forward, bool, 0);

// Serves both hooks; the hook number tells ipt_do_table which chain to walk. The namespace comes
// from the output device, as these hooks run on the send side.
static unsigned int ipt_hook(unsigned int hook, struct sk_buff *skb, const struct net_device *,
                             const struct net_device *out, int (*)(struct sk_buff *)) {
  return ipt_do_table(skb, hook, nullptr, out, dev_net(out)->ipv4.iptable_acl_out);
}

// At -150 the LOCAL_OUT hook runs after connection tracking (-200) and before destination NAT
// (-100). INT_MAX puts the other behind hooks of lower priority on POST_ROUTING.
static struct nf_hook_ops ipt_ops[] = {
    {.hook = ipt_hook, .owner = nullptr, .pf = NFPROTO_IPV4, .hooknum = NF_INET_LOCAL_OUT, .priority = -150},
    {.hook = ipt_hook, .owner = nullptr, .pf = NFPROTO_IPV4, .hooknum = NF_INET_POST_ROUTING, .priority = INT_MAX},
};

// Only entry 1 follows forward, so with forward=0 a sent packet still passes LOCAL_OUT's policy
// and is dropped at POST_ROUTING. The stored verdict is then -0 - 1 = -1, against -2 for ACCEPT.
int iptable_acl_out_net_init(struct net *net) {
  auto *repl = (struct ipt_replace *)ipt_alloc_initial_table(&packet_acl_out);
  if (!repl) return -ENOMEM;
  // Entry 1 is POST_ROUTING's policy.
  ((struct ipt_standard *)repl->entries)[1].target.verdict = -forward - 1;
  // The field is set even on failure, when it holds an error pointer; the return value is what
  // tells the caller.
  net->ipv4.iptable_acl_out = ipt_register_table(net, &packet_acl_out, repl);
  kfree(repl);
  return PTR_RET(net->ipv4.iptable_acl_out);
}

void iptable_acl_out_net_exit(struct net *net) { ipt_unregister_table(net, net->ipv4.iptable_acl_out); }

static struct pernet_operations iptable_acl_out_net_ops = {{}, iptable_acl_out_net_init, iptable_acl_out_net_exit};

// Registering the pernet operations runs the net_init for the namespaces that already exist, so
// their tables are in place before the first hook can fire. A hook failure undoes that step and
// passes the error on.
int __init iptable_acl_out_init(void) {
  unsigned int policy = forward;  // a bool: kept as a check on the verdict it becomes
  if (policy > NF_MAX_VERDICT) {
    pr_err("iptables forward must be 0 or 1\n");
    return -EINVAL;
  }
  int ret = register_pernet_subsys(&iptable_acl_out_net_ops);
  if (ret < 0) return ret;
  ret = nf_register_hooks(ipt_ops, ARRAY_SIZE(ipt_ops));
  if (ret < 0) unregister_pernet_subsys(&iptable_acl_out_net_ops);
  return ret;
}

// Takes things down in the reverse order of the init: hooks, then each namespace's table.
void iptable_acl_out_fini(void) {
  nf_unregister_hooks(ipt_ops, ARRAY_SIZE(ipt_ops));
  unregister_pernet_subsys(&iptable_acl_out_net_ops);
}

module_init(iptable_acl_out_init);
module_exit(iptable_acl_out_fini);
