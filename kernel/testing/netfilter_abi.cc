/*
 * Builds and reads packet-table blobs and test packets as raw bytes at fixed offsets. Encoding
 * sizes the blob first, then lays each chain down as its rules plus one policy entry, noting both
 * offsets in the header, and closes with an error entry. Decoding walks the entries part by each
 * entry's next offset and undoes the same byte swaps and verdict coding, so its views can go to
 * describe_ipt_table. The packet encoders work alone and write multi-byte fields in network order.
 */
#include "testing/netfilter_abi.h"

namespace ktest {
namespace {
constexpr size_t kTargetStandard = 40, kTargetError = 64;
// Offsets inside an entry.
constexpr size_t kSrc = 0, kDst = 4, kSmsk = 8, kDmsk = 12, kProto = 80, kInvflags = 83, kTargetOffset = 88,
                 kNextOffset = 90, kPcnt = 96, kBcnt = 104;

// Swaps host and network order on a little-endian host; it is its own inverse, so decoding uses it
// too.
uint32_t be(uint32_t host) { return __builtin_bswap32(host); }

void put_entry(RecordWriter &w, size_t off, const IptRule &r, size_t next) {
  w.u32(off + kSrc, be(r.src)).u32(off + kDst, be(r.dst)).u32(off + kSmsk, be(r.smsk)).u32(off + kDmsk, be(r.dmsk));
  w.u16(off + kProto, r.proto).u8(off + kInvflags, r.invflags);
  w.u16(off + kTargetOffset, kIptEntrySize).u16(off + kNextOffset, (uint16_t)next);
}

// The verdict sits 32 bytes into the target as -v-1: ACCEPT (1) is stored as -2, DROP (0) as -1.
void put_standard(RecordWriter &w, size_t off, const IptRule &r) {
  put_entry(w, off, r, kIptStandardSize);
  w.u16(off + kIptEntrySize, kTargetStandard).i32(off + kIptEntrySize + 32, -r.verdict - 1);
}

// Internet checksum over big-endian 16-bit words: carries fold back into the low half, then the
// sum is inverted. An odd last byte is not summed, so n must be even.
uint16_t csum(const uint8_t *p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t)(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return (uint16_t)~sum;
}
}  // namespace

const char *nf_hook_name(unsigned hook) {
  static const char *const names[] = {"PRE_ROUTING", "LOCAL_IN", "FORWARD", "LOCAL_OUT", "POST_ROUTING"};
  return hook < kHookCount ? names[hook] : "?";
}

std::vector<uint8_t> encode_ipt_replace(const std::string &name, const std::vector<IptChain> &chains,
                                        unsigned num_counters) {
  // The error entry is counted up front. One chain with one rule gives 176 + 2 * 152 = 480 bytes
  // and 3 entries.
  size_t size = kIptErrorSize, entries = 1;
  for (auto &c : chains) {
    size += (c.rules.size() + 1) * kIptStandardSize;
    entries += c.rules.size() + 1;
  }
  RecordWriter w(kIptReplaceSize + size);
  // At most 31 bytes, which keeps the name clear of the hook mask at offset 32.
  w.bytes(0, name.data(), name.size() < 31 ? name.size() : 31);
  uint32_t valid = 0;
  size_t off = 0;
  for (auto &c : chains) {
    valid |= 1u << c.hook;
    w.u32(44 + 4 * c.hook, (uint32_t)off);
    for (auto &r : c.rules) {
      put_standard(w, kIptReplaceSize + off, r);
      off += kIptStandardSize;
    }
    // The underflow is the policy entry's offset; with no rules it equals the hook entry.
    w.u32(64 + 4 * c.hook, (uint32_t)off);
    IptRule policy;
    policy.verdict = c.policy;
    put_standard(w, kIptReplaceSize + off, policy);
    off += kIptStandardSize;
  }
  put_entry(w, kIptReplaceSize + off, IptRule{}, kIptErrorSize);
  w.u16(kIptReplaceSize + off + kIptEntrySize, kTargetError)
      .bytes(kIptReplaceSize + off + kIptEntrySize + 2, "ERROR", 5);
  w.bytes(kIptReplaceSize + off + kIptEntrySize + 32, "ERROR", 5);
  w.u32(32, valid).u32(36, (uint32_t)entries).u32(40, (uint32_t)size).u32(84, num_counters);
  return w.data();
}

std::vector<uint8_t> ipt_blob_entries(const std::vector<uint8_t> &blob) {
  return std::vector<uint8_t>(blob.begin() + kIptReplaceSize, blob.end());
}

std::vector<IptEntryView> decode_ipt_entries(const void *entries, size_t size) {
  std::vector<IptEntryView> out;
  RecordReader r(entries, size);
  const auto *bytes = (const uint8_t *)entries;
  for (size_t off = 0; off + kIptEntrySize <= size;) {
    IptEntryView e{};
    e.offset = off;
    e.rule.src = be(r.u32(off + kSrc));
    e.rule.dst = be(r.u32(off + kDst));
    e.rule.smsk = be(r.u32(off + kSmsk));
    e.rule.dmsk = be(r.u32(off + kDmsk));
    e.rule.proto = r.u16(off + kProto);
    e.rule.invflags = r.u8(off + kInvflags);
    e.pcnt = r.u64(off + kPcnt);
    e.bcnt = r.u64(off + kBcnt);
    size_t t = off + r.u16(off + kTargetOffset);
    e.target = std::string((const char *)bytes + t + 2, strnlen((const char *)bytes + t + 2, 29));
    // Inverts put_standard: a stored -2 reads back as 1.
    if (e.target.empty())
      e.rule.verdict = -r.i32(t + 32) - 1;
    else
      e.error = std::string((const char *)bytes + t + 32, strnlen((const char *)bytes + t + 32, 30));
    out.push_back(e);
    size_t next = r.u16(off + kNextOffset);
    // A zero next offset would never advance, so the walk ends.
    if (!next) break;
    off += next;
  }
  return out;
}

std::string describe_ipt_table(const std::vector<IptEntryView> &entries, unsigned valid_hooks,
                               const unsigned hook_entry[kHookCount], const unsigned underflow[kHookCount]) {
  static const char *const verdicts[] = {"DROP", "ACCEPT", "STOLEN", "QUEUE", "REPEAT", "STOP"};
  std::string out;
  for (unsigned h = 0; h < kHookCount; h++) {
    if (!(valid_hooks & (1u << h))) continue;
    size_t rules = 0;
    std::string policy = "?";
    for (auto &e : entries) {
      // Rules lie from the hook's entry up to its underflow: 0 and 304 cover two 152-byte rules.
      if (e.offset >= hook_entry[h] && e.offset < underflow[h]) rules++;
      if (e.offset == underflow[h] && e.target.empty() && e.rule.verdict >= 0 && e.rule.verdict <= 5)
        policy = verdicts[e.rule.verdict];
    }
    if (!out.empty()) out += ", ";
    out += std::string(nf_hook_name(h)) + " policy " + policy;
    if (rules) out += " after " + std::to_string(rules) + " rule(s)";
  }
  return out + "; " + std::to_string(entries.size()) + " entries";
}

std::vector<uint8_t> encode_ipv4_udp(uint32_t src, uint32_t dst, size_t payload, uint16_t len_field) {
  size_t total = 20 + 8 + payload;
  RecordWriter w(total);
  auto be16 = [](uint16_t v) { return (uint16_t)(v >> 8 | v << 8); };
  w.u8(0, 0x45).u16(2, be16(len_field ? len_field : (uint16_t)total)).u8(8, 64).u8(9, 17);
  w.u32(12, be(src)).u32(16, be(dst));
  w.u16(20, be16(1024)).u16(22, be16(9)).u16(24, be16((uint16_t)(8 + payload)));
  std::vector<uint8_t> pkt = w.data();
  // Summed before bytes 10 and 11 are filled, and after any len_field went in, so the checksum
  // matches even a false length.
  uint16_t c = csum(pkt.data(), 20);
  pkt[10] = (uint8_t)(c >> 8);
  pkt[11] = (uint8_t)c;
  return pkt;
}

std::vector<uint8_t> encode_eth(const uint8_t dst[6], const uint8_t src[6], uint16_t type,
                                const std::vector<uint8_t> &payload) {
  RecordWriter w(14 + payload.size());
  w.bytes(0, dst, 6).bytes(6, src, 6).u8(12, (uint8_t)(type >> 8)).u8(13, (uint8_t)type);
  if (!payload.empty()) w.bytes(14, payload.data(), payload.size());
  return w.data();
}
}  // namespace ktest
