#pragma once
// Hook objects through which the kernel reaches the event queue and data transport. Each
// pointer is valid from kernel start (a do-nothing table, or a value no file matches).
#include "linux/types.h"
#include "linux/fs.h"

struct knote;
struct files_struct;

/* zent: the event queue's hook table */
struct kqueue_hook_ops {
  // Called with files->file_lock held after slot fd was emptied; must not sleep.
  struct knote *(*fdclose)(struct files_struct *files, int fd);
  // Called after the lock is dropped, with what fdclose returned; may sleep.
  void (*release)(struct knote *list);
};

extern struct kqueue_hook_ops null_kqueue_funcs;
extern struct kqueue_hook_ops *kqueue_hook;
extern const struct file_operations *kqueue_fop_hook;
/* zent end */

struct mm_struct;
/* zent: the datamover's hook table */
struct cs_hook_ops {
  // Called at the last release of an address space, after its mappings are gone.
  void (*exit_container)(struct mm_struct *mm);
  int (*get_area_usedpages)(void);
};
extern struct cs_hook_ops null_datamover_funcs;
extern struct cs_hook_ops *cs_hook;
/* zent end */
