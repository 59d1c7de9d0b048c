// iptable_acl_out: its table in every namespace, its place on LOCAL_OUT at -150 and last on
// POST_ROUTING, the POST_ROUTING policy from iptable_acl_out.forward, and the failures of
// start-up and namespace creation.
#include <gtest/gtest.h>

#include "common/acl_rig.h"
#include "linux/err.h"
#include "linux/khost_net.h"
#include "linux/netfilter_ipv4/ip_tables.h"
#include "net/ipv4/netfilter/iptable_acl.h"
#include "net/net_namespace.h"

namespace {
using acl::AclTest;
class AclOut : public AclTest {};
using acl::kEth0Addr;
using acl::kPeerAddr;
using acl::ProbeCall;
using ktest::Kernel;

// Hands out the address of the namespace's slot, not the table in it, so a holder sees whatever
// pointer the slot has when it looks.
struct xt_table *const *acl_out_of(struct net *net) {
  return &net->ipv4.iptable_acl_out;
}

// Compares the live table byte for byte with an independently encoded blob, in the initial
// namespace and in one created by the test. The created namespace is released through p as well,
// because both calls need a current task.
TEST_F(AclOut, TheInitialTableIsOneAcceptPerHookAndTheErrorEntryInEveryNamespace) {
  auto expect = ktest::ipt_blob_entries(ktest::encode_ipt_replace(
      "iptable_acl_out",
      {{ktest::kHookLocalOut, {}, ktest::kNfAccept}, {ktest::kHookPostRouting, {}, ktest::kNfAccept}}));
  auto *net = (struct net *)p.run([] { return (long)copy_net_ns(0, &init_net); });
  ASSERT_FALSE(IS_ERR(net));
  for (struct net *n : {&init_net, net}) {
    struct xt_table *t = n->ipv4.iptable_acl_out;
    ASSERT_EQ(acl::find_table(p, n, "iptable_acl_out"), t);
    // Bits 3 and 4, the numbers of LOCAL_OUT and POST_ROUTING: 1<<3 | 1<<4 = 0x18.
    EXPECT_EQ(t->valid_hooks, 0x18u);
    EXPECT_EQ(t->priv->hook_entry[NF_INET_LOCAL_OUT], 0u);
    // The LOCAL_OUT entry fills bytes 0 to 151, a 112-byte ipt_entry and a 40-byte standard
    // target, so the next one starts at 152.
    EXPECT_EQ(t->priv->hook_entry[NF_INET_POST_ROUTING], 152u);
    std::vector<uint8_t> have((uint8_t *)t->priv->entries, (uint8_t *)t->priv->entries + t->priv->size);
    EXPECT_EQ(have, expect);
  }
  EXPECT_EQ(acl::describe(net->ipv4.iptable_acl_out), "LOCAL_OUT policy ACCEPT, POST_ROUTING policy ACCEPT; 3 entries");
  p.run([net] {
    put_net(net);
    return 0L;
  });
}

TEST_F(AclOut, ItRunsBetweenMinus200And0OnLocalOutAndAfterThemOnPostRouting) {
  struct net_device *eth0 = add_nic();
  acl::Probes probes(p);
  for (unsigned hook : {NF_INET_LOCAL_OUT, NF_INET_POST_ROUTING}) {
    std::string h = hook == NF_INET_LOCAL_OUT ? "out" : "post";
    probes.add(h + "0", hook, 0, acl_out_of(&init_net));
    probes.add(h + "-200", hook, -200, acl_out_of(&init_net));
    probes.add(h + "-max", hook, INT_MAX, acl_out_of(&init_net));
  }
  // The result is dropped: frames captured before the send must not count towards the single one
  // expected below.
  khost_tx_capture();
  ASSERT_EQ(send(eth0, kEth0Addr, kPeerAddr), 0);
  // Each triple holds the table's entry counters as the probe saw them. The first goes from 0 to 1
  // between out-200 and out0, which brackets -150. The second is still 0 at post0 and 1 only at
  // post-max, so the table runs late on POST_ROUTING.
  std::vector<ProbeCall> expect = {
      {"out-200", {0, 0, 0}},  {"out0", {1, 0, 0}},  {"out-max", {1, 0, 0}},
      {"post-200", {1, 0, 0}}, {"post0", {1, 0, 0}}, {"post-max", {1, 1, 0}},
  };
  EXPECT_EQ(probes.calls(), expect);
  auto sent = khost_tx_capture();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].protocol, 0x0800);
  EXPECT_EQ(sent[0].bytes.size(), 14u + 40u);
}

// The option has to be on the boot command line, since the fixture boots the kernel before the
// test body runs.
class AclOutForward0 : public AclOut {
  std::string extra_cmdline() override { return "iptable_acl_out.forward=0"; }
};

// Both counters reach 1: the packet passes LOCAL_OUT's accept first and meets the drop policy
// afterwards, which the sender sees as -EPERM.
TEST_F(AclOutForward0, ALocallySentPacketIsDroppedAtPostRouting) {
  struct net_device *eth0 = add_nic();
  khost_tx_capture();
  EXPECT_EQ(send(eth0, kEth0Addr, kPeerAddr), -EPERM);
  EXPECT_TRUE(khost_tx_capture().empty());
  auto e = acl::entries(p, init_net.ipv4.iptable_acl_out);
  EXPECT_EQ(e[0].pcnt, 1u);
  EXPECT_EQ(e[1].pcnt, 1u);
  EXPECT_EQ(e[1].rule.verdict, ktest::kNfDrop);
}

// The table is unloaded first so that init can run again under injection. The injected failure is
// cleared before the second init, which must succeed and so shows that the failed attempt left
// nothing in its way.
TEST_F(AclOut, AHookRegistrationFailureUndoesThePernetOperations) {
  p.run([] {
    iptable_acl_out_fini();
    return 0L;
  });
  Kernel::fail_nth("nf_hook", 1);
  EXPECT_EQ(p.run([] { return (long)iptable_acl_out_init(); }), -EINTR);
  Kernel::fail_clear();
  EXPECT_EQ(acl::find_table(p, &init_net, "iptable_acl_out"), nullptr);
  EXPECT_TRUE(list_empty(&nf_hooks[NFPROTO_IPV4][NF_INET_LOCAL_OUT]));
  ASSERT_EQ(p.run([] { return (long)iptable_acl_out_init(); }), 0);
  EXPECT_NE(acl::find_table(p, &init_net, "iptable_acl_out"), nullptr);
}
}  // namespace
