#pragma once
// Interim, until the stand-in's address spaces carry it: the hook table through which the
// last release of an address space reaches the datamover.
#include "linux/types.h"

struct mm_struct;
struct cs_hook_ops {
  void (*exit_container)(struct mm_struct *mm);
  int (*get_area_usedpages)(void);
};
extern struct cs_hook_ops null_datamover_funcs;
extern struct cs_hook_ops *cs_hook;
