#pragma once
// Integer ids to pointers. idr_find is safe under rcu_read_lock against a concurrent writer
// (writers serialise themselves); the slot array is replaced whole when it grows and the
// old one freed after a grace period. Left out: radix layers (one flat array here).
#include "linux/types.h"
#include "linux/gfp.h"

struct idr_slots;
struct idr {
  struct idr_slots *slots;
  int next;  // lowest id that may be free
};
#define IDR_INIT(name) \
  { nullptr, 0 }
#define DEFINE_IDR(name) struct idr name = IDR_INIT(name)
void idr_init(struct idr *idp);
void idr_preload(gfp_t gfp_mask);
void idr_preload_end(void);
int idr_alloc(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask);
void *idr_find(struct idr *idp, int id);
void idr_remove(struct idr *idp, int id);
void *idr_replace(struct idr *idp, void *ptr, int id);
int idr_for_each(struct idr *idp, int (*fn)(int id, void *p, void *data), void *data);
void idr_destroy(struct idr *idp);
