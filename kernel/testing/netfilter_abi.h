#pragma once
// Byte-exact encoders of the IPv4 packet-table records (x86-64 layout) and of IPv4 packets:
// the replace blob {ipt_replace 96 bytes; entries}, an entry {ipt_ip 84; nfcache; target
// and next offsets; comefrom; counters} of 112 bytes, the standard target (40 bytes, the
// verdict v as -v-1) and the error target (64 bytes).
#include <cstdint>
#include <string>
#include <vector>

#include "testing/abi.h"

namespace ktest {

constexpr size_t kIptReplaceSize = 96, kIptEntrySize = 112, kIptStandardSize = 152, kIptErrorSize = 176;
constexpr size_t kIptReplaceCountersOffset = 88;  // the counters pointer
constexpr int kNfDrop = 0, kNfAccept = 1;
enum : unsigned { kHookPreRouting, kHookLocalIn, kHookForward, kHookLocalOut, kHookPostRouting, kHookCount };
const char *nf_hook_name(unsigned hook);

// One rule; addresses and masks in host order. A verdict is NF_DROP, NF_ACCEPT, ...
struct IptRule {
  uint32_t src = 0, smsk = 0, dst = 0, dmsk = 0;
  uint16_t proto = 0;
  uint8_t invflags = 0;
  int verdict = kNfAccept;
};
// A base chain: its rules, then its policy.
struct IptChain {
  unsigned hook;
  std::vector<IptRule> rules;
  int policy = kNfAccept;
};
// The blob for a table of these chains (in hook order) with the error entry at the end;
// num_counters is the replaced table's entry count, the counters pointer stays 0.
std::vector<uint8_t> encode_ipt_replace(const std::string &name, const std::vector<IptChain> &chains,
                                        unsigned num_counters = 0);
// The entries part of a blob (what the kernel keeps).
std::vector<uint8_t> ipt_blob_entries(const std::vector<uint8_t> &blob);

// An entry read back; verdict for a standard target, error for the error target's name.
struct IptEntryView {
  size_t offset;
  IptRule rule;
  std::string target;  // "" standard, "ERROR"
  std::string error;
  uint64_t pcnt, bcnt;
};
std::vector<IptEntryView> decode_ipt_entries(const void *entries, size_t size);
// "PRE_ROUTING policy ACCEPT, LOCAL_IN policy DROP; 3 entries" for a table's hooks.
std::string describe_ipt_table(const std::vector<IptEntryView> &entries, unsigned valid_hooks,
                               const unsigned hook_entry[kHookCount], const unsigned underflow[kHookCount]);

// IPv4 packets: a header of 20 bytes (checksum filled) over a UDP header and payload of
// zero bytes; len_field, when non-zero, replaces the total length.
std::vector<uint8_t> encode_ipv4_udp(uint32_t src, uint32_t dst, size_t payload, uint16_t len_field = 0);
// An Ethernet frame around a payload.
std::vector<uint8_t> encode_eth(const uint8_t dst[6], const uint8_t src[6], uint16_t type,
                                const std::vector<uint8_t> &payload);
}  // namespace ktest
