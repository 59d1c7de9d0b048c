// iptable_acl_in: the first hook of PRE_ROUTING and the last of LOCAL_IN. Its LOCAL_IN
// policy comes from the boot option iptable_acl_in.forward (1 ACCEPT, 0 DROP).
#define KBUILD_MODNAME "iptable_acl_in"
#include "iptable_acl.h"
#include "linux/init.h"
#include "linux/ip.h"
#include "linux/moduleparam.h"
#include "linux/netdevice.h"
#include "linux/netfilter_ipv4/ip_tables.h"
#include "linux/slab.h"
#include "net/net_namespace.h"

// Bits 0 and 1, so the mask is 3. The initial table gets one policy entry for each bit, in hook
// order.
#define ACL_IN_VALID_HOOKS ((1 << NF_INET_PRE_ROUTING) | (1 << NF_INET_LOCAL_IN))

static const struct xt_table packet_acl_in = {
    .valid_hooks = ACL_IN_VALID_HOOKS,
    .me = nullptr,
    .af = NFPROTO_IPV4,
    .priority = 0,
    .name = "iptable_acl_in",
};

static bool forward = true;
module_param(forward, bool, 0);

// Both hooks run on the receive side, so the namespace comes from the input device and the output
// device is passed as null.
static unsigned int ipt_hook(unsigned int hook, struct sk_buff *skb, const struct net_device *in,
                             const struct net_device *, int (*)(struct sk_buff *)) {
  return ipt_do_table(skb, hook, in, nullptr, dev_net(in)->ipv4.iptable_acl_in);
}

// Too short for an IP header, or a header length below 20: passed on unchecked.
static unsigned int ipt_local_hook(unsigned int hook, struct sk_buff *skb, const struct net_device *in,
                                   const struct net_device *, int (*)(struct sk_buff *)) {
  // The length is tested first, so the header length is read only when 20 bytes are there. A
  // packet accepted here skips the table, even when the policy is DROP.
  if (skb->len < sizeof(struct iphdr) || ip_hdrlen(skb) < sizeof(struct iphdr)) return NF_ACCEPT;
  return ipt_do_table(skb, hook, in, nullptr, dev_net(in)->ipv4.iptable_acl_in);
}

// Lower priorities run first. A hook that also registers at INT_MAX runs after this one only if it
// registers later.
static struct nf_hook_ops ipt_ops[] = {
    {.hook = ipt_hook, .owner = nullptr, .pf = NFPROTO_IPV4, .hooknum = NF_INET_PRE_ROUTING, .priority = INT_MIN},
    {.hook = ipt_local_hook, .owner = nullptr, .pf = NFPROTO_IPV4, .hooknum = NF_INET_LOCAL_IN, .priority = INT_MAX},
};

// Standard verdicts are stored as -verdict - 1: forward true gives -2 (ACCEPT) and false gives -1
// (DROP). Entry 0, PRE_ROUTING's policy, keeps its initial verdict.
int iptable_acl_in_net_init(struct net *net) {
  auto *repl = (struct ipt_replace *)ipt_alloc_initial_table(&packet_acl_in);
  if (!repl) return -ENOMEM;
  // Entry 1 is LOCAL_IN's policy.
  ((struct ipt_standard *)repl->entries)[1].target.verdict = -forward - 1;
  net->ipv4.iptable_acl_in = ipt_register_table(net, &packet_acl_in, repl);
  // The replacement blob is only a template for the registration and is freed whether that worked
  // or not.
  kfree(repl);
  // On failure the namespace's field holds an error pointer, which PTR_RET turns into the negative
  // error; otherwise the result is 0.
  return PTR_RET(net->ipv4.iptable_acl_in);
}

void iptable_acl_in_net_exit(struct net *net) { ipt_unregister_table(net, net->ipv4.iptable_acl_in); }

static struct pernet_operations iptable_acl_in_net_ops = {{}, iptable_acl_in_net_init, iptable_acl_in_net_exit};

// Tables come before hooks, because ipt_hook uses the namespace's table as soon as a packet
// arrives. If the hooks fail, the tables are taken down again.
int __init iptable_acl_in_init(void) {
  unsigned int policy = forward;  // a bool: kept as a check on the verdict it becomes
  if (policy > NF_MAX_VERDICT) {
    pr_err("iptables forward must be 0 or 1\n");
    return -EINVAL;
  }
  int ret = register_pernet_subsys(&iptable_acl_in_net_ops);
  if (ret < 0) return ret;
  ret = nf_register_hooks(ipt_ops, ARRAY_SIZE(ipt_ops));
  if (ret < 0) unregister_pernet_subsys(&iptable_acl_in_net_ops);
  return ret;
}

// Hooks go first, so that no new packet is sent to a table being removed.
void iptable_acl_in_fini(void) {
  nf_unregister_hooks(ipt_ops, ARRAY_SIZE(ipt_ops));
  unregister_pernet_subsys(&iptable_acl_in_net_ops);
}

module_init(iptable_acl_in_init);
module_exit(iptable_acl_in_fini);
