#pragma once
// What only the envoy family's own files (and its tests) share: the protocol list and its
// lock, and the family's start and stop.
#include "envoy.h"

extern struct list_head envoy_protolist;
extern spinlock_t envoy_protolock;

int envoy_init(void);
void envoy_fini(void);
