// iptable_acl_in: its table in every namespace, its place first on PRE_ROUTING and last on
// LOCAL_IN, the LOCAL_IN policy from iptable_acl_in.forward, short packets passed on,
// replaced rules, and the failures of start-up and namespace creation.
#include <gtest/gtest.h>

#include <cstddef>

#include "common/acl_rig.h"
#include "linux/err.h"
#include "linux/khost_net.h"
#include "linux/netfilter_ipv4/ip_tables.h"
#include "net/ip.h"
#include "net/ipv4/netfilter/iptable_acl.h"
#include "net/net_namespace.h"

namespace {
using acl::AclTest;
class AclIn : public AclTest {};
using acl::kEth0Addr;
using acl::kPeerAddr;
using acl::ProbeCall;
using ktest::Kernel;

// Gives the address of the namespace's field, not the table, so probes keep working across a fini
// and a new init.
struct xt_table *const *acl_in_of(struct net *net) {
  return &net->ipv4.iptable_acl_in;
}

// Builds a field's name, offset and size from the compiled struct. The null pointer is only an
// operand of sizeof and is never read.
#define FIELD(rec, f) \
  ktest::Field { #f, offsetof(struct rec, f), sizeof(((struct rec *)nullptr)->f) }
// Compares the compiled structs with fixed offsets, since user space hands these records over as
// raw bytes. The two 20-byte arrays hold five hooks of 4 bytes each.
TEST(AclAbi, ReplaceAndEntryRecordsHaveTheUserLayout) {
  std::string why;
  EXPECT_TRUE(
      ktest::check_layout("ipt_replace", ktest::kIptReplaceSize,
                          {{"name", 0, 32},
                           {"valid_hooks", 32, 4},
                           {"num_entries", 36, 4},
                           {"size", 40, 4},
                           {"hook_entry", 44, 20},
                           {"underflow", 64, 20},
                           {"num_counters", 84, 4},
                           {"counters", ktest::kIptReplaceCountersOffset, 8}},
                          {FIELD(ipt_replace, name), FIELD(ipt_replace, valid_hooks), FIELD(ipt_replace, num_entries),
                           FIELD(ipt_replace, size), FIELD(ipt_replace, hook_entry), FIELD(ipt_replace, underflow),
                           FIELD(ipt_replace, num_counters), FIELD(ipt_replace, counters)},
                          &why))
      << why;
  // The counters are two 64-bit numbers, packets and bytes, and end at 96 + 16 = 112, where the
  // target begins in entries without matches.
  EXPECT_TRUE(
      ktest::check_layout("ipt_entry", ktest::kIptEntrySize,
                          {{"ip", 0, 84},
                           {"nfcache", 84, 4},
                           {"target_offset", 88, 2},
                           {"next_offset", 90, 2},
                           {"comefrom", 92, 4},
                           {"counters", 96, 16}},
                          {FIELD(ipt_entry, ip), FIELD(ipt_entry, nfcache), FIELD(ipt_entry, target_offset),
                           FIELD(ipt_entry, next_offset), FIELD(ipt_entry, comefrom), FIELD(ipt_entry, counters)},
                          &why))
      << why;
  EXPECT_TRUE(ktest::check_layout(
      "ipt_ip", 84,
      {{"src", 0, 4},
       {"dst", 4, 4},
       {"smsk", 8, 4},
       {"dmsk", 12, 4},
       {"iniface", 16, 16},
       {"outiface", 32, 16},
       {"iniface_mask", 48, 16},
       {"outiface_mask", 64, 16},
       {"proto", 80, 2},
       {"flags", 82, 1},
       {"invflags", 83, 1}},
      {FIELD(ipt_ip, src), FIELD(ipt_ip, dst), FIELD(ipt_ip, smsk), FIELD(ipt_ip, dmsk), FIELD(ipt_ip, iniface),
       FIELD(ipt_ip, outiface), FIELD(ipt_ip, iniface_mask), FIELD(ipt_ip, outiface_mask), FIELD(ipt_ip, proto),
       FIELD(ipt_ip, flags), FIELD(ipt_ip, invflags)},
      &why))
      << why;
  EXPECT_EQ(sizeof(struct ipt_standard), ktest::kIptStandardSize);
  EXPECT_EQ(sizeof(struct ipt_error), ktest::kIptErrorSize);
  // Both targets start with a 32-byte header, so the verdict of an entry without matches lies 112
  // + 32 = 144 bytes in.
  EXPECT_EQ(offsetof(struct xt_standard_target, verdict), 32u);
  EXPECT_EQ(offsetof(struct xt_error_target, errorname), 32u);
}

TEST_F(AclIn, TheInitialTableIsOneAcceptPerHookAndTheErrorEntryInEveryNamespace) {
  auto expect = ktest::ipt_blob_entries(ktest::encode_ipt_replace(
      "iptable_acl_in", {{ktest::kHookPreRouting, {}, ktest::kNfAccept}, {ktest::kHookLocalIn, {}, ktest::kNfAccept}}));
  // Two policy entries of 152 bytes and the error entry of 176 make 480.
  ASSERT_EQ(expect.size(), 480u);
  auto *net = (struct net *)p.run([] { return (long)copy_net_ns(0, &init_net); });
  ASSERT_FALSE(IS_ERR(net));
  // Checks the boot namespace and a new one alike, which shows that the pernet operations cover
  // namespaces made after start-up.
  for (struct net *n : {&init_net, net}) {
    struct xt_table *t = n->ipv4.iptable_acl_in;
    ASSERT_EQ(acl::find_table(p, n, "iptable_acl_in"), t);
    EXPECT_EQ(t->valid_hooks, 3u);
    EXPECT_EQ(t->af, NFPROTO_IPV4);
    EXPECT_EQ(t->priority, 0);
    EXPECT_EQ(t->priv->hook_entry[NF_INET_PRE_ROUTING], 0u);
    // LOCAL_IN starts right behind PRE_ROUTING's single entry of 152 bytes. Its underflow, the
    // offset of the policy, is the same because no rule stands before it.
    EXPECT_EQ(t->priv->hook_entry[NF_INET_LOCAL_IN], 152u);
    EXPECT_EQ(t->priv->underflow[NF_INET_LOCAL_IN], 152u);
    // Compares raw bytes, so padding and counters must match too; no packet has passed yet.
    std::vector<uint8_t> have((uint8_t *)t->priv->entries, (uint8_t *)t->priv->entries + t->priv->size);
    EXPECT_EQ(have, expect);
  }
  EXPECT_EQ(acl::describe(net->ipv4.iptable_acl_in), "PRE_ROUTING policy ACCEPT, LOCAL_IN policy ACCEPT; 3 entries");
  p.run([net] {
    put_net(net);
    return 0L;
  });
  // The clean-kernel check finds no table left of the namespace (xt_tables) and its memory back.
}

// Places probes around the table's hooks and tells from the counts each one saw whether the table
// had already run.
TEST_F(AclIn, ItRunsFirstOnPreRoutingAndAfterTheOtherHooksOnLocalIn) {
  struct net_device *eth0 = add_nic();
  acl::Probes probes(p);
  // An INT_MAX probe registered before the table's hooks runs before them on LOCAL_IN.
  p.run([] {
    // Hooks of equal priority run in the order they were registered, so the table's hooks are
    // taken out and put back behind the first probe.
    iptable_acl_in_fini();
    return 0L;
  });
  probes.add("in-max-before", NF_INET_LOCAL_IN, INT_MAX, acl_in_of(&init_net));
  ASSERT_EQ(p.run([] { return (long)iptable_acl_in_init(); }), 0);
  // Priority 0 is registered before -200, so the expected order can only come from the priorities.
  // With the three INT_MAX probes this makes seven of the eight slots.
  for (unsigned hook : {NF_INET_PRE_ROUTING, NF_INET_LOCAL_IN}) {
    std::string h = hook == NF_INET_PRE_ROUTING ? "pre" : "in";
    probes.add(h + "0", hook, 0, acl_in_of(&init_net));
    probes.add(h + "-200", hook, -200, acl_in_of(&init_net));
  }
  probes.add("pre-max", NF_INET_PRE_ROUTING, INT_MAX, acl_in_of(&init_net));
  probes.add("in-max-after", NF_INET_LOCAL_IN, INT_MAX, acl_in_of(&init_net));
  ASSERT_EQ(receive(eth0, kPeerAddr, kEth0Addr), 0);
  // Entry counts: PRE_ROUTING's policy, LOCAL_IN's policy, the error entry.
  std::vector<ProbeCall> expect = {
      {"pre-200", {1, 0, 0}}, {"pre0", {1, 0, 0}},          {"pre-max", {1, 0, 0}},      {"in-200", {1, 0, 0}},
      {"in0", {1, 0, 0}},     {"in-max-before", {1, 0, 0}}, {"in-max-after", {1, 1, 0}},
  };
  // The first PRE_ROUTING probe already sees a count of 1 in entry 0, so the table ran before it.
  // Entry 1 stays 0 up to in-max-before and is 1 at in-max-after, which puts the table between
  // those two.
  EXPECT_EQ(probes.calls(), expect);
  EXPECT_EQ(khost_ip_stats().delivered, 1u);
}

// Boots with the LOCAL_IN policy at DROP, so a delivery in these tests means the table was passed
// by.
class AclInForward0 : public AclIn {
  std::string extra_cmdline() override { return "iptable_acl_in.forward=0"; }
};

TEST_F(AclInForward0, APacketForALocalAddressPassesPreRoutingAndIsDroppedAtLocalIn) {
  struct net_device *eth0 = add_nic();
  acl::Probes probes(p);
  probes.add("pre0", NF_INET_PRE_ROUTING, 0, acl_in_of(&init_net));
  probes.add("in0", NF_INET_LOCAL_IN, 0, acl_in_of(&init_net));
  // The 0 means the frame was taken in; the later drop at LOCAL_IN does not show in this result.
  ASSERT_EQ(receive(eth0, kPeerAddr, kEth0Addr), 0);
  // in0 runs at priority 0, ahead of the table's INT_MAX hook, so it still sees the packet and
  // entry 1 still at 0.
  EXPECT_EQ(probes.calls(), (std::vector<ProbeCall>{{"pre0", {1, 0, 0}}, {"in0", {1, 0, 0}}}));
  auto e = acl::entries(p, init_net.ipv4.iptable_acl_in);
  EXPECT_EQ(e[1].pcnt, 1u);
  EXPECT_EQ(e[1].rule.verdict, ktest::kNfDrop);
  EXPECT_EQ(khost_ip_stats().delivered, 0u);
}

// The low half of the first byte is the header length in 4-byte words: 0x45 gives 20 bytes and
// 0x44 gives 16. The third case has a full header and meets the DROP policy, which shows that the
// first two got past the table by their form alone.
TEST_F(AclInForward0, ASkbTooShortForAnIpHeaderIsAcceptedAtLocalIn) {
  struct net_device *eth0 = add_nic();
  struct {
    const char *what;
    size_t len;
    uint8_t first;  // version and header length
    long delivered;
  } cases[] = {
      {"19 bytes", 19, 0x45, 1},
      {"header length 16", 40, 0x44, 1},
      {"a whole header", 40, 0x45, 0},
  };
  for (auto &c : cases) {
    // The packet is built by hand and given straight to ip_local_deliver, so no earlier receive
    // step can reject its malformed header before LOCAL_IN.
    long r = p.run([&c, eth0] {
      struct sk_buff *skb = alloc_skb((unsigned)c.len, GFP_KERNEL);
      memset(skb_put(skb, (unsigned)c.len), 0, c.len);
      skb->data[0] = c.first;
      skb_reset_network_header(skb);
      skb->dev = eth0;
      return (long)ip_local_deliver(skb);
    });
    // Reading the statistics also starts them afresh, so each case is compared with its own count
    // of 0 or 1.
    EXPECT_EQ(khost_ip_stats().delivered, (unsigned long)c.delivered) << c.what;
    // A packet dropped by a hook comes back as -EPERM, an accepted one as 0.
    EXPECT_EQ(r, c.delivered ? 0 : -EPERM) << c.what;
  }
}

// Covers a whole replacement: the old table's counters are handed back, the new rules take effect
// and the new counters start from 0.
TEST_F(AclIn, WithTheDefaultForwardAPacketIsDeliveredAndAReplacedRulePassesOnlyItsSource) {
  struct net_device *eth0 = add_nic();
  ASSERT_EQ(receive(eth0, kPeerAddr, kEth0Addr), 0);
  EXPECT_EQ(khost_ip_stats().delivered, 1u);
  ktest::IptRule from_peer;
  from_peer.src = kPeerAddr;
  from_peer.smsk = 0xffffffff;
  from_peer.verdict = ktest::kNfAccept;
  // The 3 is the number of entries in the table being replaced, not in the new one, which has
  // four.
  auto blob = ktest::encode_ipt_replace(
      "iptable_acl_in",
      {{ktest::kHookPreRouting, {}, ktest::kNfAccept}, {ktest::kHookLocalIn, {from_peer}, ktest::kNfDrop}}, 3);
  // The kernel writes the old counters through this pointer, so the array must have room for all
  // three entries and outlive the call. The address is copied in as bytes because the blob is a
  // byte vector.
  struct xt_counters old[3] = {};
  uint64_t counters = (uint64_t)old;
  memcpy(&blob[ktest::kIptReplaceCountersOffset], &counters, 8);
  ASSERT_EQ(p.run([&] { return (long)khost_ipt_replace(&init_net, (const struct ipt_replace *)blob.data()); }), 0);
  EXPECT_EQ(old[0].pcnt, 1u);
  EXPECT_EQ(old[1].pcnt, 1u);
  // 20 bytes of IP header, 8 of UDP and 12 of payload: the Ethernet header is not counted.
  EXPECT_EQ(old[1].bcnt, 40u);
  ASSERT_EQ(receive(eth0, kPeerAddr, kEth0Addr), 0);
  ASSERT_EQ(receive(eth0, 0x0a000003, kEth0Addr), 0);
  // One delivery since the last read: the peer's packet, not the other one.
  EXPECT_EQ(khost_ip_stats().delivered, 1u);
  auto e = acl::entries(p, init_net.ipv4.iptable_acl_in);
  // PRE_ROUTING's policy, the rule, LOCAL_IN's policy and the error entry, in that order.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[1].pcnt, 1u);  // the rule
  EXPECT_EQ(e[2].pcnt, 1u);  // the policy
  EXPECT_EQ(acl::describe(init_net.ipv4.iptable_acl_in),
            "PRE_ROUTING policy ACCEPT, LOCAL_IN policy DROP after 1 rule(s); 4 entries");
}

TEST_F(AclIn, AnInvertedSourceRuleMatchesEveryOtherSource) {
  struct net_device *eth0 = add_nic();
  ktest::IptRule not_from_peer;
  not_from_peer.src = kPeerAddr;
  not_from_peer.smsk = 0xffffffff;
  not_from_peer.invflags = IPT_INV_SRCIP;
  not_from_peer.verdict = ktest::kNfDrop;
  auto blob = ktest::encode_ipt_replace(
      "iptable_acl_in",
      {{ktest::kHookPreRouting, {}, ktest::kNfAccept}, {ktest::kHookLocalIn, {not_from_peer}, ktest::kNfAccept}}, 3);
  ASSERT_EQ(p.run([&] { return (long)khost_ipt_replace(&init_net, (const struct ipt_replace *)blob.data()); }), 0);
  // Read only to reset the statistics, so the next count covers just the packet that follows.
  khost_ip_stats();
  ASSERT_EQ(receive(eth0, 0x0a000003, kEth0Addr), 0);
  EXPECT_EQ(khost_ip_stats().delivered, 0u);
  ASSERT_EQ(receive(eth0, kPeerAddr, kEth0Addr), 0);
  EXPECT_EQ(khost_ip_stats().delivered, 1u);
}

TEST_F(AclIn, AReplacementThatDoesNotFitTheTableIsRefusedAndTheTableStays) {
  // Makes a replacement that fits, with DROP at LOCAL_IN. If any refused case were applied by
  // mistake, the policy in the final description would change.
  auto good = [](unsigned counters) {
    return ktest::encode_ipt_replace(
        "iptable_acl_in", {{ktest::kHookPreRouting, {}, ktest::kNfAccept}, {ktest::kHookLocalIn, {}, ktest::kNfDrop}},
        counters);
  };
  // Each case carries one fault and the error it must give. With 2 counters against the table's 3
  // entries the answer is -EAGAIN, which tells the caller to read the table again.
  struct {
    const char *what;
    std::vector<uint8_t> blob;
    long err;
  } cases[] = {
      {"other hooks", ktest::encode_ipt_replace("iptable_acl_in", {{ktest::kHookLocalOut, {}, ktest::kNfAccept}}, 3),
       -EINVAL},
      {"wrong counter count", good(2), -EAGAIN},
      {"no such table", ktest::encode_ipt_replace("nat", {{ktest::kHookPreRouting, {}, ktest::kNfAccept}}, 2), -ENOENT},
      {"a jump", good(3), -EINVAL},
      {"an unknown target", good(3), -ENOENT},
      {"a policy with a condition", good(3), -EINVAL},
  };
  cases[3].blob[96 + 152 + 112 + 32] = 0;  // LOCAL_IN's policy jumps to offset 0
  // The header takes 96 bytes and the first entry 152, so 96 + 152 + 112 = 360 is where LOCAL_IN's
  // target starts; its name follows a 2-byte size.
  cases[4].blob[96 + 152 + 112 + 2] = 'X';
  // Byte 248 is the first of the second entry and so of its source address. A policy entry must
  // match every packet, so any condition makes it invalid.
  cases[5].blob[96 + 152] = 10;  // the policy matches a source address
  for (auto &c : cases)
    EXPECT_EQ(p.run([&] { return (long)khost_ipt_replace(&init_net, (const struct ipt_replace *)c.blob.data()); }),
              c.err)
        << c.what;
  EXPECT_EQ(acl::describe(init_net.ipv4.iptable_acl_in),
            "PRE_ROUTING policy ACCEPT, LOCAL_IN policy ACCEPT; 3 entries");
}

// Gives the option a value that does not parse as a boolean.
class AclInBadForward : public AclIn {
  std::string extra_cmdline() override { return "iptable_acl_in.forward=maybe"; }
};

// The bad value is logged and boot goes on. The variable keeps its initial true, so LOCAL_IN's
// policy is ACCEPT.
TEST_F(AclInBadForward, ANonBooleanForwardIsRefusedByTheParserAndTheDefaultKept) {
  EXPECT_TRUE(Kernel::logged("Invalid value 'maybe' for parameter 'iptable_acl_in.forward'"));
  EXPECT_EQ(acl::entries(p, init_net.ipv4.iptable_acl_in)[1].rule.verdict, ktest::kNfAccept);
}

// Fails the first allocation, then the second and so on, so every step of creating a namespace is
// made to undo what came before it.
TEST_F(AclIn, EveryAllocationFailureOfANewNamespaceGivesNoMemory) {
  // Warm up: a first namespace makes what the stand-in makes on first use.
  p.run([] {
    put_net(copy_net_ns(0, &init_net));
    return 0L;
  });
  unsigned long failures = 0;
  for (unsigned long nth = 1;; nth++) {
    Kernel::fail_nth("kmalloc", nth);
    long r = p.run([] {
      struct net *net = copy_net_ns(0, &init_net);
      if (IS_ERR(net)) return PTR_ERR(net);
      put_net(net);
      return 0L;
    });
    // Asked before the injection is cleared. A miss means the run made fewer than nth allocations,
    // so every one has had its turn and the loop ends.
    bool hit = Kernel::injected();
    Kernel::fail_clear();
    if (!hit) break;
    EXPECT_EQ(r, -ENOMEM) << nth;
    failures++;
  }
  // A lower bound, so the test cannot pass by leaving the loop early with few failures tried.
  EXPECT_GE(failures, 6u);  // the namespace, both tables' blobs, entries, records and copies
}

// Start-up is run again by hand, since the boot has already done it once; the table must be gone
// before the failing attempt.
TEST_F(AclIn, AHookRegistrationFailureUndoesThePernetOperations) {
  p.run([] {
    iptable_acl_in_fini();
    return 0L;
  });
  ASSERT_EQ(acl::find_table(p, &init_net, "iptable_acl_in"), nullptr);
  // The second registration is the LOCAL_IN hook, so PRE_ROUTING's is already in place and has to
  // be rolled back along with the tables.
  Kernel::fail_nth("nf_hook", 2);
  EXPECT_EQ(p.run([] { return (long)iptable_acl_in_init(); }), -EINTR);
  Kernel::fail_clear();
  EXPECT_EQ(acl::find_table(p, &init_net, "iptable_acl_in"), nullptr);
  // Empty lists show that the first hook did not stay behind when the second failed.
  EXPECT_TRUE(list_empty(&nf_hooks[NFPROTO_IPV4][NF_INET_PRE_ROUTING]));
  EXPECT_TRUE(list_empty(&nf_hooks[NFPROTO_IPV4][NF_INET_LOCAL_IN]));
  // A clean retry must succeed, which it could not if the failed attempt had left the table's name
  // registered.
  ASSERT_EQ(p.run([] { return (long)iptable_acl_in_init(); }), 0);
  EXPECT_NE(acl::find_table(p, &init_net, "iptable_acl_in"), nullptr);
}
}  // namespace
