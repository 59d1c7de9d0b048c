#pragma once
// alist: a radix-tree allocator of numbered blocks. It hands out naturally aligned runs whose
// length is a power of two and takes back any run of allocated blocks. The tree has 16 children
// per meta node and 32 blocks per leaf; two bits per child say whether it is wholly allocated
// (00), wholly free (11) or mixed (01), so whole subtrees are handled without touching them.
//
// No locking inside: the user serialises every call on one alist.
#include "linux/types.h"
#include "linux/gfp.h"

struct alist_node {
  u32 an_bitmap;  // leaf: bit i = block i free; meta: two bits per child
  s32 an_hint;    // upper bound of the longest run below; -1 ends a scan (terminator)
};

struct alist {
  s32 bl_blocks;     // blocks managed, 0 .. bl_blocks - 1
  s32 bl_span;       // blocks covered by the root: 32 x 16^k
  s32 bl_subnodes;   // node entries below the root in a full tree
  s32 bl_freecount;  // free blocks
  struct alist_node *bl_nodes;
  s32 bl_nodecount;  // entries in bl_nodes
};

// The largest tree: a span of 2^29 blocks still fits the signed fields.
#define ALIST_MAX_BLOCKS (1 << 29)

// A tree over blocks blocks, every block allocated; null for a count outside 1 .. 2^29 or
// when memory runs out.
struct alist *alist_create(int blocks, gfp_t gfp);
void alist_destroy(struct alist *bl);
// First block of a free aligned run of count (a power of two) blocks, or -1.
int alist_alloc(struct alist *bl, int count);
// Marks blkno .. blkno + count - 1 free; each of them must be allocated.
void alist_free(struct alist *bl, int blkno, int count);
