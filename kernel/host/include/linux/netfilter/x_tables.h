#pragma once
// Packet tables: the entry records shared by user space and kernel, and each namespace's
// registered tables. Left out: match and target extension modules (the standard and error
// targets are built in and named in place: entries keep their user form), per-CPU entry
// copies and jump stacks.
#include "linux/kernel.h"
#include "linux/netfilter.h"
#include "linux/spinlock.h"

#define XT_FUNCTION_MAXNAMELEN 30
#define XT_EXTENSION_MAXNAMELEN 29
#define XT_TABLE_MAXNAMELEN 32

struct xt_entry_target {
  union {
    struct {
      u16 target_size;
      char name[XT_EXTENSION_MAXNAMELEN];
      u8 revision;
    } user;
    u16 target_size;
  } u;
  unsigned char data[0];
} __attribute__((aligned(8)));
static_assert(sizeof(struct xt_entry_target) == 32);

struct xt_standard_target {
  struct xt_entry_target target;
  int verdict;  // a standard verdict v as -v-1; a jump (v >= 0) is not supported here
};
struct xt_error_target {
  struct xt_entry_target target;
  char errorname[XT_FUNCTION_MAXNAMELEN];
};

#define XT_STANDARD_TARGET ""
#define XT_ERROR_TARGET "ERROR"
#define XT_CONTINUE 0xFFFFFFFF
#define XT_RETURN (-NF_REPEAT - 1)

struct xt_counters {
  u64 pcnt, bcnt;  // packets and bytes
};

struct _xt_align {
  u8 a8;
  u16 a16;
  u32 a32;
  u64 a64;
};
#define XT_ALIGN(s) ALIGN((s), __alignof__(struct _xt_align))

#define XT_INV_PROTO 0x40

// The kernel's copy of a table's entries.
struct xt_table_info {
  unsigned int size;    // bytes of entries
  unsigned int number;  // entries
  unsigned int initial_entries;
  unsigned int hook_entry[NF_INET_NUMHOOKS];
  unsigned int underflow[NF_INET_NUMHOOKS];
  void *entries;
};

struct module;
struct net;
// A table's template names its hooks, owner, family, priority and name; registration
// fills the rest in its copy.
struct xt_table {
  struct list_head list = {};
  unsigned int valid_hooks;  // bit per hook
  struct xt_table_info *priv = nullptr;
  struct module *me;
  u8 af;
  int priority;
  char name[XT_TABLE_MAXNAMELEN];
  spinlock_t lock = {};       // stand-in: traversal and counters against replacement (no per-CPU copies)
  struct net *net = nullptr;  // stand-in: the namespace that holds it (for the leak count)
};

struct xt_table_info *xt_alloc_table_info(unsigned int size);
void xt_free_table_info(struct xt_table_info *info);
// A copy of table, holding newinfo, on the namespace's list; -EEXIST for a taken name.
struct xt_table *xt_register_table(struct net *net, const struct xt_table *table, struct xt_table_info *bootstrap,
                                   struct xt_table_info *newinfo);
// Off the list and freed; returns its entries for the caller to free.
struct xt_table_info *xt_unregister_table(struct xt_table *table);
// The named table with the registry's mutex held (xt_table_unlock releases it), or null.
struct xt_table *xt_find_table_lock(struct net *net, u8 af, const char *name);
void xt_table_unlock(struct xt_table *table);
// Puts newinfo in place of the table's entries, which it returns (null, *error set, when
// num_counters does not match their number).
struct xt_table_info *xt_replace_table(struct xt_table *table, unsigned int num_counters, struct xt_table_info *newinfo,
                                       int *error);
