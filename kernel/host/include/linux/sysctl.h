/*
 * Describes sysctl files as ctl_table entries and declares the calls that register and remove
 * them. A caller fills a table, registers it, under a ctl_path if it needs one, and keeps the
 * returned header to unregister it later. The proc_ handlers share the proc_handler_fn signature,
 * so an entry can point at one directly.
 */
#pragma once
// sysctl tables, shown under /proc/sys. Directories are shared between registrations.
#include "linux/types.h"

struct ctl_table;
typedef int proc_handler_fn(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos);

struct ctl_table {
  const char *procname;
  void *data;
  int maxlen;
  umode_t mode;
  struct ctl_table *child;
  proc_handler_fn *proc_handler;
  // As in Linux, proc_dointvec_minmax takes its lower and upper bounds through extra1 and extra2.
  void *extra1;
  void *extra2;
};

struct ctl_path {
  const char *procname;
};

struct ctl_table_header;

struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path, struct ctl_table *table);
struct ctl_table_header *register_sysctl_table(struct ctl_table *table);
void unregister_sysctl_table(struct ctl_table_header *header);

int proc_dointvec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
int proc_dostring(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);

/* zent: the appliance's entries of /proc/sys/kernel, only stored and shown */
extern char zent_version[64];
extern int pf_eth0;
extern int pf_eth1;
extern int pf_eth2;
/* zent end */
