// Netfilter hooks and the IPv4 path of the stand-in: hooks run by priority (equal ones in
// registration order) with their verdicts, and received packets pass the header checks
// before PRE_ROUTING.
#include <gtest/gtest.h>
#include "net_test_util.h"
#include "testing/netfilter_abi.h"
#include "linux/khost_net.h"
#include "linux/netfilter.h"
#include "net/ip.h"

namespace {
// Registers four numbered hooks, sends packets through them and checks which ones run, in what
// order, and who ends up with the packet; a second part injects Ethernet frames and reads the IPv4
// counters. The hooks and the final okfn append to one shared trace, and next_verdict tells each
// hook what to return. A case therefore has to set the verdicts, clear the trace and zero repeats
// before it sends its packet. Kernel calls go through p.run, which hands their result back as a
// long.
std::vector<std::string> trace;
unsigned int next_verdict[4];
int repeats;

template <int I>
unsigned int hook(unsigned int, struct sk_buff *, const struct net_device *, const struct net_device *,
                  int (*)(struct sk_buff *)) {
  trace.push_back(std::to_string(I));
  // A constant NF_REPEAT would call the hook for ever, so the second call accepts: hook 1 leaves
  // "1", "1" and the walk goes on. The counter is shared by all hooks.
  if (next_verdict[I] == NF_REPEAT && ++repeats > 1) return NF_ACCEPT;
  return next_verdict[I];
}

// Stands at the end of the path and owns the packet there, so it must free it. Its 0 is what
// NF_HOOK returns for an accepted packet.
int okfn(struct sk_buff *skb) {
  trace.push_back("ok");
  kfree_skb(skb);
  return 0;
}

class Netfilter : public ProcessTest {
 protected:
  ktest::BootConfig boot_config() override {
    auto cfg = ProcessTest::boot_config();
    cfg.cmdline = "testnic.count=0";
    return cfg;
  }
};

TEST_F(Netfilter, HooksRunByPriorityAndTheirVerdictsDecideThePacket) {
  // Array order differs from run order on purpose: by priority the walk is 3 (INT_MIN), 1 (-10),
  // then 0 and 2 (both 10).
  struct nf_hook_ops ops[4] = {
      {{}, hook<0>, nullptr, NFPROTO_IPV4, NF_INET_LOCAL_OUT, 10},
      {{}, hook<1>, nullptr, NFPROTO_IPV4, NF_INET_LOCAL_OUT, -10},
      {{}, hook<2>, nullptr, NFPROTO_IPV4, NF_INET_LOCAL_OUT, 10},  // after 0: registered later
      {{}, hook<3>, nullptr, NFPROTO_IPV4, NF_INET_LOCAL_OUT, INT_MIN},
  };
  ASSERT_EQ(p.run([&] { return (long)nf_register_hooks(ops, 4); }), 0);
  // Verdicts are indexed by hook number, the trace is in run order. In the drop case hook 0 drops,
  // but 3 and 1 have already run; 2 and okfn never do.
  struct {
    const char *what;
    unsigned int verdicts[4];
    long ret;
    std::vector<std::string> trace;
  } cases[] = {
      {"all accept", {NF_ACCEPT, NF_ACCEPT, NF_ACCEPT, NF_ACCEPT}, 0, {"3", "1", "0", "2", "ok"}},
      {"a drop stops the walk", {NF_DROP, NF_ACCEPT, NF_ACCEPT, NF_ACCEPT}, -EPERM, {"3", "1", "0"}},
      {"stop skips the rest", {NF_ACCEPT, NF_STOP, NF_ACCEPT, NF_ACCEPT}, 0, {"3", "1", "ok"}},
      {"repeat runs the hook again", {NF_ACCEPT, NF_REPEAT, NF_ACCEPT, NF_ACCEPT}, 0, {"3", "1", "1", "0", "2", "ok"}},
      {"queue has no handler and drops", {NF_ACCEPT, NF_ACCEPT, NF_ACCEPT, NF_QUEUE}, -EPERM, {"3"}},
  };
  for (auto &c : cases) {
    memcpy(next_verdict, c.verdicts, sizeof(next_verdict));
    trace.clear();
    repeats = 0;
    long r = p.run([] {
      struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
      return (long)NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_OUT, skb, nullptr, nullptr, okfn);
    });
    EXPECT_EQ(r, c.ret) << c.what;
    EXPECT_EQ(trace, c.trace) << c.what;
  }
  // A stolen packet is the hook's: NF_HOOK returns 0 and frees nothing.
  const unsigned int steal[4] = {NF_ACCEPT, NF_STOLEN, NF_ACCEPT, NF_ACCEPT};
  // Hook 1 keeps the packet, so the pointer is saved outside the lambda and freed by the test
  // below.
  memcpy(next_verdict, steal, sizeof(next_verdict));
  struct sk_buff *stolen = nullptr;
  EXPECT_EQ(p.run([&] {
    stolen = alloc_skb(64, GFP_KERNEL);
    return (long)NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_OUT, stolen, nullptr, nullptr, okfn);
  }),
            0);
  // The registered entries live in this function's array, so they must leave the hook list before
  // it returns.
  p.run([&] {
    kfree_skb(stolen);
    nf_unregister_hooks(ops, 4);
    return 0L;
  });
  EXPECT_TRUE(list_empty(&nf_hooks[NFPROTO_IPV4][NF_INET_LOCAL_OUT]));
}

TEST_F(Netfilter, AFailedRegistrationUnregistersTheHooksBeforeIt) {
  struct nf_hook_ops ops[2] = {
      {{}, hook<0>, nullptr, NFPROTO_IPV4, NF_INET_LOCAL_IN, 0},
      {{}, hook<1>, nullptr, NFPROTO_IPV4, NF_INET_LOCAL_IN, 0},
  };
  // The first registration succeeds and the second fails, so an empty list afterwards shows that
  // hook 0 was taken out again.
  ktest::Kernel::fail_nth("nf_hook", 2);
  EXPECT_EQ(p.run([&] { return (long)nf_register_hooks(ops, 2); }), -EINTR);
  ktest::Kernel::fail_clear();
  EXPECT_TRUE(list_empty(&nf_hooks[NFPROTO_IPV4][NF_INET_LOCAL_IN]));
}

TEST_F(Netfilter, ReceivedPacketsPassTheHeaderChecksAndOnlyLocalOnesAreDelivered) {
  auto *dev = (struct net_device *)p.run([] {
    struct net_device *d = khost_testnic_add("testnic", 1, 0);
    khost_inet_add_addr(d, htonl(0x0a000002));
    return (long)d;
  });
  ASSERT_NE(dev, nullptr);
  // 20 bytes of IPv4 header, 8 of UDP and 12 of payload make 40, so the total length of 41 below
  // is one byte too long.
  auto good = ktest::encode_ipv4_udp(0x0a000001, 0x0a000002, 12);
  struct {
    const char *what;
    std::vector<uint8_t> pkt;
    khost_ip_counters expect;
  } cases[] = {
      {"local", good, {1, 0, 0}},
      {"another address", ktest::encode_ipv4_udp(0x0a000001, 0x0a000009, 12), {0, 1, 0}},
      {"bad checksum", good, {0, 0, 1}},
      {"version 6", good, {0, 0, 1}},
      {"total length beyond the packet", ktest::encode_ipv4_udp(0x0a000001, 0x0a000002, 12, 41), {0, 0, 1}},
      {"padding after the packet is trimmed", good, {1, 0, 0}},
      {"shorter than a header", std::vector<uint8_t>(good.begin(), good.begin() + 19), {0, 0, 1}},
  };
  // Byte 11 is the low half of the header checksum.
  cases[2].pkt[11] ^= 1;
  cases[3].pkt[0] = 0x65;
  // Twenty bytes follow the 40 that the header still claims, as Ethernet padding would.
  cases[5].pkt.resize(60);
  for (auto &c : cases) {
    auto frame = ktest::encode_eth(dev->dev_addr, dev->dev_addr, ETH_P_IP, c.pkt);
    ASSERT_EQ(p.run([&] { return (long)khost_inject_rx(dev, frame); }), 0) << c.what;
    // Expected counts cover one frame, not a running total: the second good packet again expects
    // delivered to be 1.
    auto s = khost_ip_stats();
    EXPECT_EQ(s.delivered, c.expect.delivered) << c.what;
    EXPECT_EQ(s.not_local, c.expect.not_local) << c.what;
    EXPECT_EQ(s.header_errors, c.expect.header_errors) << c.what;
  }
  p.run([dev] {
    khost_testnic_remove(dev);
    free_netdev(dev);
    return 0L;
  });
}
}  // namespace
