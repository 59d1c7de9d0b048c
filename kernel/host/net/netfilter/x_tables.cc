// The packet-table registry: each namespace's tables by family, their entry copies and the
// swap of a replacement.
#include "linux/netfilter/x_tables.h"
#include "linux/init.h"
#include "linux/khost.h"
#include "linux/mutex.h"
#include "linux/slab.h"
#include "net/net_namespace.h"

// Keeps each namespace's tables in one list per family and manages the entry blocks behind them. A
// caller allocates a block, registers a table with it, may swap in replacements, and gets the
// displaced block back to free. xt_mutex guards the lists, and a table's own lock guards the swap
// of its block.
static DEFINE_MUTEX(xt_mutex);
static atomic_t xt_tables_elsewhere;  // tables of namespaces other than init_net

struct xt_table_info *xt_alloc_table_info(unsigned int size) {
  auto *info = (struct xt_table_info *)kzalloc(sizeof(struct xt_table_info), GFP_KERNEL);
  if (!info) return nullptr;
  info->size = size;
  // At least one byte is requested, so size 0 also gets a block. Unlike the header, the entries
  // are not zeroed; the caller must fill them.
  info->entries = kmalloc(size ? size : 1, GFP_KERNEL);
  if (!info->entries) {
    kfree(info);
    return nullptr;
  }
  return info;
}

void xt_free_table_info(struct xt_table_info *info) {
  if (!info) return;
  kfree(info->entries);
  kfree(info);
}

// Registers a copy of input_table, whose name must be new in its family and namespace. On error
// newinfo still belongs to the caller.
struct xt_table *xt_register_table(struct net *net, const struct xt_table *input_table, struct xt_table_info *,
                                   struct xt_table_info *newinfo) {
  auto *table = (struct xt_table *)kmemdup(input_table, sizeof(*input_table), GFP_KERNEL);
  if (!table) return (struct xt_table *)ERR_PTR(-ENOMEM);
  mutex_guard g(&xt_mutex);
  struct xt_table *t;
  list_for_each_entry(t, &net->xt.tables[table->af], list) {
    if (strcmp(t->name, table->name) == 0) {
      kfree(table);
      return (struct xt_table *)ERR_PTR(-EEXIST);
    }
  }
  spin_lock_init(&table->lock);
  newinfo->initial_entries = newinfo->number;
  table->priv = newinfo;
  table->net = net;
  list_add(&table->list, &net->xt.tables[table->af]);
  if (net != &init_net) atomic_inc(&xt_tables_elsewhere);
  return table;
}

// Frees the table but returns its block, which the caller must free.
struct xt_table_info *xt_unregister_table(struct xt_table *table) {
  struct xt_table_info *priv;
  {
    mutex_guard g(&xt_mutex);
    priv = table->priv;
    list_del(&table->list);
  }
  if (table->net != &init_net) atomic_dec(&xt_tables_elsewhere);
  kfree(table);
  return priv;
}

// On success xt_mutex stays held, so the table cannot be unregistered until the caller runs
// xt_table_unlock. On null it is already released.
struct xt_table *xt_find_table_lock(struct net *net, u8 af, const char *name) {
  mutex_lock(&xt_mutex);
  struct xt_table *t;
  list_for_each_entry(t, &net->xt.tables[af], list) if (strcmp(t->name, name) == 0) return t;
  mutex_unlock(&xt_mutex);
  return nullptr;
}

void xt_table_unlock(struct xt_table *) { mutex_unlock(&xt_mutex); }

struct xt_table_info *xt_replace_table(struct xt_table *table, unsigned int num_counters, struct xt_table_info *newinfo,
                                       int *error) {
  spin_lock_bh(&table->lock);
  struct xt_table_info *priv = table->priv;
  // A count that differs from the current block means the table changed since the caller read it.
  // Nothing is swapped and newinfo stays with the caller.
  if (num_counters != priv->number) {
    spin_unlock_bh(&table->lock);
    *error = -EAGAIN;
    return nullptr;
  }
  newinfo->initial_entries = priv->initial_entries;
  table->priv = newinfo;
  spin_unlock_bh(&table->lock);
  return priv;
}

static int xt_net_init(struct net *net) {
  for (auto &head : net->xt.tables) INIT_LIST_HEAD(&head);
  return 0;
}
static struct pernet_operations xt_net_ops = {{}, xt_net_init, nullptr};

static long xt_tables_live(void) { return atomic_read(&xt_tables_elsewhere); }

static int __init xt_init(void) {
  atomic_set(&xt_tables_elsewhere, 0);
  khost_register_leak_probe("xt_tables", xt_tables_live);
  return register_pernet_subsys(&xt_net_ops);
}
subsys_initcall(xt_init);
