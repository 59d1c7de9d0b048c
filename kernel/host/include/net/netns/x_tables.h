#pragma once
// A namespace's packet tables, one list per family.
#include "linux/list.h"
#include "linux/netfilter.h"

struct netns_xt {
  struct list_head tables[NFPROTO_NUMPROTO];
};
