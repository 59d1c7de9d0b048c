#pragma once
// IPv4 packet tables: entries match source and destination address under masks, the input
// and output device names and the protocol, each optionally inverted, and end in the
// standard target (a verdict) or the error target. Left out: match extensions, jumps to
// user chains, the user copy of replace and the counters sockopts.
#include "linux/if.h"
#include "linux/in.h"
#include "linux/netfilter/x_tables.h"

struct ipt_ip {
  struct in_addr src, dst;
  struct in_addr smsk, dmsk;
  char iniface[IFNAMSIZ], outiface[IFNAMSIZ];
  unsigned char iniface_mask[IFNAMSIZ], outiface_mask[IFNAMSIZ];
  u16 proto;  // 0: any
  u8 flags;
  u8 invflags;
};
static_assert(sizeof(struct ipt_ip) == 84);

#define IPT_F_FRAG 0x01
#define IPT_F_GOTO 0x02
#define IPT_F_MASK 0x03
#define IPT_INV_VIA_IN 0x01
#define IPT_INV_VIA_OUT 0x02
#define IPT_INV_TOS 0x04
#define IPT_INV_SRCIP 0x08
#define IPT_INV_DSTIP 0x10
#define IPT_INV_FRAG 0x20
#define IPT_INV_PROTO XT_INV_PROTO
#define IPT_INV_MASK 0x7F

struct ipt_entry {
  struct ipt_ip ip;
  unsigned int nfcache;
  u16 target_offset;  // from the entry's start
  u16 next_offset;    // to the next entry
  unsigned int comefrom;
  struct xt_counters counters;
  unsigned char elems[0];
};
static_assert(sizeof(struct ipt_entry) == 112);

struct ipt_standard {
  struct ipt_entry entry;
  struct xt_standard_target target;
};
struct ipt_error {
  struct ipt_entry entry;
  struct xt_error_target target;
};
static_assert(sizeof(struct ipt_standard) == 152 && sizeof(struct ipt_error) == 176);

// A table's whole contents, as user space hands it to replace.
struct ipt_replace {
  char name[XT_TABLE_MAXNAMELEN];
  unsigned int valid_hooks;
  unsigned int num_entries;
  unsigned int size;  // bytes of entries
  unsigned int hook_entry[NF_INET_NUMHOOKS];
  unsigned int underflow[NF_INET_NUMHOOKS];
  unsigned int num_counters;     // entries of the table being replaced
  struct xt_counters *counters;  // receives their counters
  struct ipt_entry entries[0];
};
static_assert(sizeof(struct ipt_replace) == 96);

static inline struct xt_entry_target *ipt_get_target(struct ipt_entry *e) {
  return (struct xt_entry_target *)((char *)e + e->target_offset);
}

// A replacement blob for the table's valid hooks: one ACCEPT entry per hook, in hook order,
// and the error entry; kfree it. Null when it cannot be allocated.
void *ipt_alloc_initial_table(const struct xt_table *info);
// Checks the blob and registers a copy of table with its entries (an ERR_PTR on failure).
struct xt_table *ipt_register_table(struct net *net, const struct xt_table *table, const struct ipt_replace *repl);
void ipt_unregister_table(struct net *net, struct xt_table *table);
// The verdict of the hook's chain for the packet at skb's network header.
unsigned int ipt_do_table(struct sk_buff *skb, unsigned int hook, const struct net_device *in,
                          const struct net_device *out, struct xt_table *table);
