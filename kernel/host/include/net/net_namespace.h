#pragma once
// Network namespaces: a per-namespace ifindex counter and device list, and the pernet
// registry whose init and exit run for every namespace.
#include "linux/types.h"
#include "linux/list.h"
#include "linux/atomic.h"
#include "net/netns/ipv4.h"
#include "net/netns/x_tables.h"

struct net_device;
struct ctl_table_header;
struct ctl_table;
struct netns_core {
  struct ctl_table_header *sysctl_hdr;
  struct ctl_table *sysctl_table;  // a namespace's own copy of the table
  int sysctl_somaxconn;
};

struct net {
  atomic_t count;
  struct list_head list;  // all namespaces
  struct list_head dev_base_head;
  int ifindex;  // last ifindex given out
  struct net_device *loopback_dev;
  unsigned int id;  // stand-in: creation number, for logs
  struct netns_core core;
  struct netns_ipv4 ipv4;
  struct netns_xt xt;
  struct proc_dir_entry *proc_net;  // /proc/net (the initial namespace only)
};
extern struct net init_net;
struct pernet_operations {
  struct list_head list;
  int (*init)(struct net *net);
  void (*exit)(struct net *net);
};
int register_pernet_subsys(struct pernet_operations *ops);
void unregister_pernet_subsys(struct pernet_operations *ops);
int register_pernet_device(struct pernet_operations *ops);
void unregister_pernet_device(struct pernet_operations *ops);
// A new namespace (there are no user-namespace or flag checks here); put_net drops it.
struct net *copy_net_ns(unsigned long flags, struct net *old_net);
struct net *get_net(struct net *net);
void put_net(struct net *net);
static inline bool net_eq(const struct net *a, const struct net *b) { return a == b; }
#define for_each_net(VAR) list_for_each_entry(VAR, &net_namespace_list, list)
extern struct list_head net_namespace_list;

// sysctl tables of one namespace, under /proc/sys/<path>.
struct ctl_table_header *register_net_sysctl(struct net *net, const char *path, struct ctl_table *table);
void unregister_net_sysctl_table(struct ctl_table_header *header);
