// A loadable test module whose exit forgets its netfilter hook; the test unhooks it afterwards.
#define MODULE
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/netfilter.h"

MODULE_LICENSE("GPL");

extern "C" {
unsigned int nfmod_hook(unsigned int, struct sk_buff *, const struct net_device *, const struct net_device *,
                        int (*)(struct sk_buff *)) {
  return NF_ACCEPT;
}
struct nf_hook_ops nfmod_ops;
// For the test: the hook that exit forgot.
void nfmod_unhook(void) { nf_unregister_hook(&nfmod_ops); }
}

static int nfmod_init(void) {
  nfmod_ops.hook = nfmod_hook;
  nfmod_ops.owner = THIS_MODULE;
  nfmod_ops.pf = NFPROTO_IPV4;
  nfmod_ops.hooknum = NF_INET_LOCAL_IN;
  nfmod_ops.priority = 0;
  return nf_register_hook(&nfmod_ops);
}

static void nfmod_exit(void) {}

module_init(nfmod_init);
module_exit(nfmod_exit);
