// IPv4 packet tables: checking a replacement blob, registering and replacing tables, and
// running a hook's chain over a packet.
#include <cstring>
#include "linux/netfilter_ipv4/ip_tables.h"
#include "linux/khost_net.h"
#include "linux/netdevice.h"
#include "linux/slab.h"
#include "net/ip.h"
#include "net/net_namespace.h"

namespace {
// The built-in table writes this size and check_entry demands exactly it, so both must keep using
// the one constant.
constexpr unsigned int kStandardSize = XT_ALIGN(sizeof(struct xt_standard_target));
constexpr unsigned int kErrorSize = XT_ALIGN(sizeof(struct xt_error_target));

// The offset counts bytes, not entries, and is not checked here: callers keep it below the table
// size and step by next_offset.
struct ipt_entry *entry_at(void *base, unsigned int offset) {
  return (struct ipt_entry *)((char *)base + offset);
}

bool is_standard(const struct xt_entry_target *t) { return t->u.user.name[0] == '\0'; }

// Reads past the common target header, so the caller must already know that the target is a
// standard one of full size.
int standard_verdict(struct ipt_entry *e) { return ((struct xt_standard_target *)ipt_get_target(e))->verdict; }

// An underflow (a chain's policy) is an unconditional ACCEPT or DROP.
bool unconditional(const struct ipt_ip *ip) {
  static const struct ipt_ip any = {};
  return memcmp(ip, &any, sizeof(any)) == 0;
}
bool check_underflow(struct ipt_entry *e) {
  if (!unconditional(&e->ip) || !is_standard(ipt_get_target(e))) return false;
  int v = standard_verdict(e);
  // Verdicts are stored as -verdict - 1, which keeps them negative: NF_DROP (0) is stored as -1
  // and NF_ACCEPT (1) as -2.
  return v == -NF_DROP - 1 || v == -NF_ACCEPT - 1;
}

// Offsets, the target (only the standard and error targets exist, and no match extensions)
// and the address and flag fields of one entry.
int check_entry(struct ipt_entry *e, const unsigned char *limit) {
  // The order matters: alignment and room for the fixed header are settled before next_offset is
  // read. The minimum for next_offset also means that a walk over the entries moves forward at
  // each step and cannot spin on a zero.
  if ((unsigned long)e % __alignof__(struct ipt_entry) != 0 ||
      (const unsigned char *)e + sizeof(struct ipt_entry) > limit ||
      e->next_offset < sizeof(struct ipt_entry) + sizeof(struct xt_entry_target) ||
      (const unsigned char *)e + e->next_offset > limit)
    return -EINVAL;
  if (e->target_offset < sizeof(struct ipt_entry) || e->target_offset + sizeof(struct xt_entry_target) > e->next_offset)
    return -EINVAL;
  if (e->target_offset != sizeof(struct ipt_entry)) return -ENOENT;  // a match: none exists
  if ((e->ip.flags & ~IPT_F_MASK) || (e->ip.invflags & ~IPT_INV_MASK)) return -EINVAL;
  struct xt_entry_target *t = ipt_get_target(e);
  // The target's own size is tested only now that its header is known to lie inside the entry; the
  // whole target must end by next_offset.
  if (t->u.target_size < sizeof(struct xt_entry_target) || e->target_offset + t->u.target_size > e->next_offset)
    return -EINVAL;
  // The name must hold a terminator within its array, or the strcmp below could run on into the
  // following bytes.
  if (memchr(t->u.user.name, 0, sizeof(t->u.user.name)) == nullptr || t->u.user.revision != 0) return -ENOENT;
  if (is_standard(t)) {
    if (t->u.target_size != kStandardSize) return -EINVAL;
    int v = standard_verdict(e);
    // Zero and above would be a jump offset. The lower bound makes whatever passes decode to 0 up
    // to NF_MAX_VERDICT in ipt_do_table.
    if (v >= 0 || v < -NF_MAX_VERDICT - 1) return -EINVAL;  // jumps are not supported
    return 0;
  }
  if (strcmp(t->u.user.name, XT_ERROR_TARGET) == 0) return t->u.target_size == kErrorSize ? 0 : -EINVAL;
  return -ENOENT;
}

// Checks the entries of repl, already copied to info, and fills info's hook offsets.
int translate_table(struct xt_table_info *info, const struct ipt_replace *repl) {
  info->size = repl->size;
  info->number = repl->num_entries;
  // 0xFFFFFFFF means "no chain". A hook outside valid_hooks keeps it, and since it is never below
  // size, ipt_do_table skips its loop for that hook and returns NF_DROP.
  for (unsigned int h = 0; h < NF_INET_NUMHOOKS; h++) info->hook_entry[h] = info->underflow[h] = 0xFFFFFFFF;
  const unsigned char *limit = (const unsigned char *)info->entries + info->size;
  unsigned int count = 0;
  for (unsigned int off = 0; off < info->size;) {
    struct ipt_entry *e = entry_at(info->entries, off);
    if (int err = check_entry(e, limit)) return err;
    for (unsigned int h = 0; h < NF_INET_NUMHOOKS; h++) {
      if (!(repl->valid_hooks & (1u << h))) continue;
      // A hook offset is taken over only when it equals the start of an entry. One that points
      // into the middle of an entry matches nowhere and is refused after the walk.
      if (off == repl->hook_entry[h]) info->hook_entry[h] = off;
      if (off == repl->underflow[h]) {
        if (!check_underflow(e)) return -EINVAL;
        info->underflow[h] = off;
      }
    }
    e->counters = {};
    e->comefrom = 0;
    off += e->next_offset;
    count++;
  }
  if (count != repl->num_entries) return -EINVAL;
  for (unsigned int h = 0; h < NF_INET_NUMHOOKS; h++) {
    if (!(repl->valid_hooks & (1u << h))) continue;
    if (info->hook_entry[h] == 0xFFFFFFFF || info->underflow[h] == 0xFFFFFFFF) return -EINVAL;
  }
  return 0;
}

// A checked copy of repl's entries.
struct xt_table_info *table_from(const struct ipt_replace *repl, int *err) {
  struct xt_table_info *info = xt_alloc_table_info(repl->size);
  if (!info) {
    *err = -ENOMEM;
    return nullptr;
  }
  // The checks run on the private copy, which translate_table also changes by clearing counters;
  // repl stays untouched. The caller must have repl->size bytes behind repl->entries.
  memcpy(info->entries, repl->entries, repl->size);
  *err = translate_table(info, repl);
  if (*err) {
    xt_free_table_info(info);
    return nullptr;
  }
  return info;
}

// XOR leaves the differing bits and the mask keeps those that count. With "eth" and a mask
// covering three bytes, both eth0 and eth1 match; an all-zero mask matches any name. All IFNAMSIZ
// bytes are read, so both names need full-size arrays.
bool iface_match(const char *have, const char *want, const unsigned char *mask) {
  unsigned long ret = 0;
  for (int i = 0; i < IFNAMSIZ; i++) ret |= (unsigned long)((have[i] ^ want[i]) & mask[i]);
  return ret == 0;
}

// Whether the header and devices meet the entry's conditions, inversions applied.
bool ip_packet_match(const struct iphdr *iph, const char *indev, const char *outdev, const struct ipt_ip *ip,
                     bool fragment) {
  // cond states a mismatch, and true from inv means the entry does not apply. A wrong source gives
  // true without IPT_INV_SRCIP, but false with it, so the inverted rule goes on to the next test.
  auto inv = [ip](bool cond, u8 flag) { return cond != !!(ip->invflags & flag); };
  if (inv((iph->saddr & ip->smsk.s_addr) != ip->src.s_addr, IPT_INV_SRCIP) ||
      inv((iph->daddr & ip->dmsk.s_addr) != ip->dst.s_addr, IPT_INV_DSTIP))
    return false;
  if (inv(!iface_match(indev, ip->iniface, ip->iniface_mask), IPT_INV_VIA_IN) ||
      inv(!iface_match(outdev, ip->outiface, ip->outiface_mask), IPT_INV_VIA_OUT))
    return false;
  // Protocol 0 stands for any protocol, and its inversion flag is then not looked at.
  if (ip->proto && inv(iph->protocol != ip->proto, IPT_INV_PROTO)) return false;
  if ((ip->flags & IPT_F_FRAG) && inv(!fragment, IPT_INV_FRAG)) return false;
  return true;
}
}  // namespace

// Builds a blob with one ACCEPT entry per valid hook and an error entry at the end: three hooks
// give four entries. The caller owns the memory; nullptr means the allocation failed.
void *ipt_alloc_initial_table(const struct xt_table *info) {
  unsigned int nhooks = (unsigned int)__builtin_popcount(info->valid_hooks);
  size_t size = sizeof(struct ipt_replace) + nhooks * sizeof(struct ipt_standard) + sizeof(struct ipt_error);
  auto *repl = (struct ipt_replace *)kzalloc(size, GFP_KERNEL);
  if (!repl) return nullptr;
  memcpy(repl->name, info->name, sizeof(repl->name));
  repl->valid_hooks = info->valid_hooks;
  repl->num_entries = nhooks + 1;
  repl->size = (unsigned int)(nhooks * sizeof(struct ipt_standard) + sizeof(struct ipt_error));
  auto *std_entries = (struct ipt_standard *)repl->entries;
  unsigned int i = 0, off = 0;
  for (unsigned int h = 0; h < NF_INET_NUMHOOKS; h++) {
    if (!(info->valid_hooks & (1u << h))) continue;
    // One entry is both the first rule and the policy of its hook. The second valid hook therefore
    // starts at sizeof(struct ipt_standard).
    repl->hook_entry[h] = repl->underflow[h] = off;
    struct ipt_standard *s = &std_entries[i++];
    s->entry.target_offset = sizeof(struct ipt_entry);
    s->entry.next_offset = sizeof(struct ipt_standard);
    s->target.target.u.target_size = kStandardSize;
    // The zeroed memory supplies the rest: an empty target name makes it a standard target, and
    // empty conditions make it pass check_underflow.
    s->target.verdict = -NF_ACCEPT - 1;
    off += sizeof(struct ipt_standard);
  }
  auto *err = (struct ipt_error *)&std_entries[i];
  err->entry.target_offset = sizeof(struct ipt_entry);
  err->entry.next_offset = sizeof(struct ipt_error);
  err->target.target.u.target_size = kErrorSize;
  strcpy(err->target.target.u.user.name, XT_ERROR_TARGET);
  strcpy(err->target.errorname, "ERROR");
  return repl;
}

struct xt_table *ipt_register_table(struct net *net, const struct xt_table *table, const struct ipt_replace *repl) {
  int err;
  struct xt_table_info *info = table_from(repl, &err);
  if (!info) return (struct xt_table *)ERR_PTR(err);
  // On success the registered table owns info; on an error pointer it is still ours and is freed
  // here.
  struct xt_table *t = xt_register_table(net, table, nullptr, info);
  if (IS_ERR(t)) xt_free_table_info(info);
  return t;
}

void ipt_unregister_table(struct net *, struct xt_table *table) { xt_free_table_info(xt_unregister_table(table)); }

unsigned int ipt_do_table(struct sk_buff *skb, unsigned int hook, const struct net_device *in,
                          const struct net_device *out, struct xt_table *table) {
  static const char nulldevname[IFNAMSIZ] __attribute__((aligned(sizeof(long)))) = {};
  const struct iphdr *iph = ip_hdr(skb);
  // Only the offset bits count, so the first fragment of a packet is treated like a whole packet.
  bool fragment = ntohs(iph->frag_off) & IP_OFFSET;
  // This value stands when the hook has no chain, when the walk runs off the end and when an error
  // target is hit.
  unsigned int verdict = NF_DROP;
  spin_lock_bh(&table->lock);
  struct xt_table_info *priv = table->priv;
  for (unsigned int off = priv->hook_entry[hook]; off < priv->size;) {
    struct ipt_entry *e = entry_at(priv->entries, off);
    if (!ip_packet_match(iph, in ? in->name : nulldevname, out ? out->name : nulldevname, &e->ip, fragment)) {
      off += e->next_offset;
      continue;
    }
    e->counters.pcnt++;
    e->counters.bcnt += skb->len;
    struct xt_entry_target *t = ipt_get_target(e);
    if (!is_standard(t)) {
      pr_info("error: `%s'\n", ((struct xt_error_target *)t)->errorname);
      break;  // NF_DROP
    }
    int v = ((struct xt_standard_target *)t)->verdict;
    if (v == XT_RETURN) {
      // translate_table made sure that this entry is an unconditional ACCEPT or DROP, so the jump
      // ends the walk on the next turn. The packet is counted on both entries.
      off = priv->underflow[hook];  // a base chain's return is its policy
      continue;
    }
    verdict = (unsigned int)(-v) - 1;
    break;
  }
  spin_unlock_bh(&table->lock);
  return verdict;
}

int khost_ipt_replace(struct net *net, const struct ipt_replace *repl) {
  int err;
  // The new table is built and checked before the lock is taken, so a bad blob leaves the live
  // table as it was.
  struct xt_table_info *info = table_from(repl, &err);
  if (!info) return err;
  struct xt_table *t = xt_find_table_lock(net, NFPROTO_IPV4, repl->name);
  if (!t) {
    xt_free_table_info(info);
    return -ENOENT;
  }
  struct xt_table_info *old = nullptr;
  if (repl->valid_hooks != t->valid_hooks)
    err = -EINVAL;
  else
    old = xt_replace_table(t, repl->num_counters, info, &err);
  xt_table_unlock(t);
  // A null old covers both the hook mismatch and a refused swap; in either case info never went
  // live and must be freed.
  if (!old) {
    xt_free_table_info(info);
    return err;
  }
  if (repl->counters) {
    // The counters come from the replaced table, so the array needs room for one per old entry,
    // whatever the number of new ones.
    unsigned int i = 0;
    for (unsigned int off = 0; off < old->size; off += entry_at(old->entries, off)->next_offset)
      repl->counters[i++] = entry_at(old->entries, off)->counters;
  }
  xt_free_table_info(old);
  return 0;
}
