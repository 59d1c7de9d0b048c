/*
 * Sends UDP packets through the kernel's IPv4 path and records what a table had counted each time
 * a probe hook ran. The fixture's helpers hand their kernel calls to Proc::run, so these run in
 * the test's process. Probes::add fills a slot of a static array and registers that slot's hook;
 * when a packet passes, the hook appends to one shared list, which calls() copies out. Slots and
 * list are global to the test program, so the Probes destructor must release and empty them for
 * the next test.
 */
#include <array>
#include <mutex>
#include <utility>

#include "acl_rig.h"

#include "linux/khost_net.h"
#include "linux/netdevice.h"
#include "linux/netfilter_ipv4/ip_tables.h"
#include "net/ip.h"
#include "net/net_namespace.h"

namespace acl {
namespace {
// Holds what one probe needs when it runs. The ops must keep their address while registered, which
// is why slots sit in a static array.
struct Slot {
  bool used = false;
  std::string label;
  struct xt_table *const *watched = nullptr;
  struct nf_hook_ops ops = {};
};
constexpr int kSlots = 8;
Slot slots[kSlots];
// Guards the recorded list only; a slot is filled before its hook is registered and reset after it
// is removed.
std::mutex calls_mu;
std::vector<ProbeCall> recorded;

// One hold of the table's lock covers the entries pointer, the size and the decoding, so they
// belong together.
std::vector<ktest::IptEntryView> read_entries(struct xt_table *t) {
  spin_lock_bh(&t->lock);
  auto out = ktest::decode_ipt_entries(t->priv->entries, t->priv->size);
  spin_unlock_bh(&t->lock);
  return out;
}

// A hook function gets no private pointer, so each slot has its own instance with the slot number
// compiled in.
template <int I>
unsigned int probe(unsigned int, struct sk_buff *, const struct net_device *, const struct net_device *,
                   int (*)(struct sk_buff *)) {
  ProbeCall c{slots[I].label, {}};
  // The pointer is read anew at each run, so a probe follows a table that is removed and
  // registered again. With no table the counts stay empty.
  if (slots[I].watched && *slots[I].watched)
    for (auto &e : read_entries(*slots[I].watched)) c.counts.push_back(e.pcnt);
  std::lock_guard<std::mutex> g(calls_mu);
  recorded.push_back(c);
  return NF_ACCEPT;
}
template <int... I>
constexpr std::array<nf_hookfn *, sizeof...(I)> probe_table(std::integer_sequence<int, I...>) {
  return {probe<I>...};
}
constexpr auto probe_fns = probe_table(std::make_integer_sequence<int, kSlots>{});

// Builds a 40-byte packet (20 IP, 8 UDP, 12 payload) and reserves headroom so the link header can
// be put in front without a copy.
struct sk_buff *udp_skb(struct net_device *dev, uint32_t src, uint32_t dst) {
  auto pkt = ktest::encode_ipv4_udp(src, dst, 12);
  struct sk_buff *skb = alloc_skb((unsigned)(LL_RESERVED_SPACE(dev) + pkt.size()), GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, LL_RESERVED_SPACE(dev));
  memcpy(skb_put(skb, (unsigned)pkt.size()), pkt.data(), pkt.size());
  skb->dev = dev;
  return skb;
}
}  // namespace

ktest::BootConfig AclTest::boot_config() {
  auto cfg = ProcessTest::boot_config();
  cfg.cmdline = "testnic.count=0 " + extra_cmdline();
  return cfg;
}

// The NICs go before the base class's TearDown, since p.run still needs the process.
void AclTest::TearDown() {
  for (auto *d : nics_)
    p.run([d] {
      khost_testnic_remove(d);
      free_netdev(d);
      return 0L;
    });
  nics_.clear();
  ProcessTest::TearDown();
}

// addr is in host order and is converted here. A NIC that could not be made is returned as null
// and not kept for removal.
struct net_device *AclTest::add_nic(uint32_t addr) {
  auto *d = (struct net_device *)p.run([addr] {
    struct net_device *dev = khost_testnic_add("testnic", 1, 0);
    if (dev) khost_inet_add_addr(dev, htonl(addr));
    return (long)dev;
  });
  if (d) nics_.push_back(d);
  return d;
}

// The frame carries the device's own address as destination, so it counts as meant for this host.
long AclTest::receive(struct net_device *dev, uint32_t src, uint32_t dst) {
  auto frame = ktest::encode_eth(dev->dev_addr, dev->dev_addr, 0x0800, ktest::encode_ipv4_udp(src, dst, 12));
  return p.run([dev, frame] { return (long)khost_inject_rx(dev, frame); });
}

long AclTest::send(struct net_device *dev, uint32_t src, uint32_t dst) {
  return p.run([dev, src, dst] {
    struct sk_buff *skb = udp_skb(dev, src, dst);
    return skb ? (long)ip_local_out(skb) : -ENOMEM;
  });
}

std::vector<ktest::IptEntryView> entries(ktest::Proc &p, struct xt_table *table) {
  std::vector<ktest::IptEntryView> out;
  p.run([&] {
    out = read_entries(table);
    return 0L;
  });
  return out;
}

std::string describe(struct xt_table *t) {
  return ktest::describe_ipt_table(read_entries(t), t->valid_hooks, t->priv->hook_entry, t->priv->underflow);
}

// The lookup's lock is dropped before returning, so the pointer holds only while the table stays
// registered.
struct xt_table *find_table(ktest::Proc &p, struct net *net, const char *name) {
  return (struct xt_table *)p.run([net, name] {
    struct xt_table *t = xt_find_table_lock(net, NFPROTO_IPV4, name);
    if (t) xt_table_unlock(t);
    return (long)t;
  });
}

// Each hook is unregistered before its slot is cleared, because a probe reads the slot as it runs.
// The last call empties the shared list.
Probes::~Probes() {
  for (int i : slots_)
    p_.run([i] {
      nf_unregister_hook(&slots[i].ops);
      slots[i] = Slot{};
      return 0L;
    });
  calls();
}

void Probes::add(const std::string &label, unsigned hook, int priority, struct xt_table *const *watched) {
  int i = 0;
  while (i < kSlots && slots[i].used) i++;
  ASSERT_LT(i, kSlots) << "too many probes";
  slots[i].used = true;
  slots[i].label = label;
  slots[i].watched = watched;
  slots[i].ops.hook = probe_fns[(size_t)i];
  slots[i].ops.owner = nullptr;
  slots[i].ops.pf = NFPROTO_IPV4;
  slots[i].ops.hooknum = hook;
  slots[i].ops.priority = priority;
  // Registered last, since the probe may run at once and needs its slot complete.
  ASSERT_EQ(p_.run([i] { return (long)nf_register_hook(&slots[i].ops); }), 0);
  slots_.push_back(i);
}

std::vector<ProbeCall> Probes::calls(bool clear) {
  std::lock_guard<std::mutex> g(calls_mu);
  auto out = recorded;
  if (clear) recorded.clear();
  return out;
}
}  // namespace acl
