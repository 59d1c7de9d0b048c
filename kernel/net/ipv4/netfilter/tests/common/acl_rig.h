#pragma once
// Shared by the access-list tables' tests: a test NIC with an IPv4 address, packets in and
// out, the tables' entries read back, and probe hooks that record the order they run in.
#include <cstdint>
#include <string>
#include <vector>

#include "testing/fixture.h"
#include "testing/netfilter_abi.h"

struct net;
struct net_device;
struct xt_table;

namespace acl {
constexpr uint32_t kEth0Addr = 0x0a000002;  // 10.0.0.2
constexpr uint32_t kPeerAddr = 0x0a000001;  // 10.0.0.1

// Boots with no test NICs of its own (testnic.count=0) plus `extra` on the command line.
class AclTest : public ProcessTest {
 protected:
  virtual std::string extra_cmdline() { return ""; }
  ktest::BootConfig boot_config() override;
  void TearDown() override;
  // A test NIC (named eth0 when it is the first) holding addr; removed at the end.
  struct net_device *add_nic(uint32_t addr = kEth0Addr);
  // A UDP packet from src to dst, received on dev; 0 or the injection's error.
  long receive(struct net_device *dev, uint32_t src, uint32_t dst);
  // A UDP packet sent from dev by ip_local_out; its result.
  long send(struct net_device *dev, uint32_t src, uint32_t dst);
  std::vector<struct net_device *> nics_;
};

// The entries of a table (its counters as they stand) and its description.
std::vector<ktest::IptEntryView> entries(ktest::Proc &p, struct xt_table *table);
std::string describe(struct xt_table *table);
// The named table of a namespace, looked up in its registry (null when absent).
struct xt_table *find_table(ktest::Proc &p, struct net *net, const char *name);

// Probe hooks on IPv4: each records its label and the packet count of every entry of the
// watched table when it runs.
struct ProbeCall {
  std::string label;
  std::vector<uint64_t> counts;
  bool operator==(const ProbeCall &) const = default;
};
class Probes {
 public:
  explicit Probes(ktest::Proc &p) : p_(p) {}
  ~Probes();
  // Registers a probe on hook at priority watching the table at *watched (read when it
  // runs); its verdict is NF_ACCEPT.
  void add(const std::string &label, unsigned hook, int priority, struct xt_table *const *watched);
  std::vector<ProbeCall> calls(bool clear = true);

 private:
  ktest::Proc &p_;
  std::vector<int> slots_;
};
}  // namespace acl
