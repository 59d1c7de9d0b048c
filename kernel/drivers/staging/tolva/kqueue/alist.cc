// alist: radix-tree block allocator (see alist.h).
//
// The tree is stored depth first: under a meta node with S entries below it, child i sits at
// 1 + i x S/16 and its subtree fills S/16 entries. The array is cut off behind the first child
// that lies wholly beyond bl_blocks; that child's entry carries the terminator hint -1.
#include "alist.h"

#include "linux/bug.h"
#include "linux/kernel.h"
#include "linux/slab.h"
#include "linux/vmalloc.h"

#define ALIST_LEAF_BLOCKS 32
#define ALIST_META_CHILDREN 16
#define ALIST_TERMINATOR (-1)

#define CHILD_BITS(node, child) (((node)->an_bitmap >> ((child)*2)) & 3u)
#define CHILD_MIXED 1u
#define CHILD_FREE 3u

static inline void alst_set_child(struct alist_node *node, int child, u32 bits) {
  node->an_bitmap = (node->an_bitmap & ~(3u << (child * 2))) | (bits << (child * 2));
}

// Builds (node non-null) or only measures (node null) the subtree of span blocks with skip
// entries below it, of which count blocks exist. Everything is left allocated. Returns the
// highest index used relative to node.
static int alst_radix_init(struct alist_node *node, int span, int skip, int count) {
  if (node) {
    node->an_bitmap = 0;
    node->an_hint = 0;
  }
  if (span == ALIST_LEAF_BLOCKS) return 0;

  int child_span = span / ALIST_META_CHILDREN;
  int stride = skip / ALIST_META_CHILDREN;
  int last = 0;
  int i;
  for (i = 1; i <= skip; i += stride) {
    int child = (i - 1) / stride;
    if (count >= child_span) {
      last = i + alst_radix_init(node ? &node[i] : nullptr, child_span, stride - 1, child_span);
      count -= child_span;
    } else if (count > 0) {
      last = i + alst_radix_init(node ? &node[i] : nullptr, child_span, stride - 1, count);
      if (node) alst_set_child(node, child, CHILD_MIXED);
      count = 0;
    } else {
      if (node) node[i].an_hint = ALIST_TERMINATOR;
      break;
    }
  }
  return last > i ? last : i;
}

static int alst_leaf_alloc(struct alist_node *leaf, int base, int count) {
  u32 map = leaf->an_bitmap;
  if (map == 0) {
    leaf->an_hint = 0;
    return -1;
  }
  if (count == 1) {
    // Lowest set bit, found by halving the window.
    int bit = 0;
    for (int width = 16; width > 0; width >>= 1) {
      u32 low = (1u << width) - 1;
      if ((map & low) == 0) {
        map >>= width;
        bit += width;
      }
    }
    leaf->an_bitmap &= ~(1u << bit);
    return base + bit;
  }
  if (count <= ALIST_LEAF_BLOCKS) {
    u32 ones = count == ALIST_LEAF_BLOCKS ? ~0u : (1u << count) - 1;
    for (int pos = 0; pos <= ALIST_LEAF_BLOCKS - count; pos += count) {
      u32 mask = ones << pos;
      if ((map & mask) == mask) {
        leaf->an_bitmap &= ~mask;
        return base + pos;
      }
    }
  }
  leaf->an_hint = count - 1;
  return -1;
}

static int alst_meta_alloc(struct alist_node *node, int base, int count, int span, int skip) {
  if (node->an_bitmap == 0) {
    node->an_hint = 0;
    return -1;
  }
  int child_span = span / ALIST_META_CHILDREN;
  int stride = skip / ALIST_META_CHILDREN;

  if (count >= child_span) {
    // The run covers whole children: find a group of wholly free ones.
    int nbits = count / child_span * 2;
    u32 ones = nbits >= 32 ? ~0u : (1u << nbits) - 1;
    for (int pos = 0; pos < 32; pos += nbits) {
      u32 mask = ones << pos;
      if ((node->an_bitmap & mask) == mask) {
        node->an_bitmap &= ~mask;
        return base + pos / 2 * child_span;
      }
    }
  } else {
    for (int child = 0; child < ALIST_META_CHILDREN; child++) {
      struct alist_node *c = &node[1 + child * stride];
      if (c->an_hint == ALIST_TERMINATOR) break;
      u32 bits = CHILD_BITS(node, child);
      if (bits == CHILD_FREE) {
        // The entries below a wholly free child are stale: rewrite it as free.
        c->an_bitmap = ~0u;
        c->an_hint = child_span;
      }
      if (bits == 0 || c->an_hint < count) continue;
      int cbase = base + child * child_span;
      int r = stride == 1 ? alst_leaf_alloc(c, cbase, count) : alst_meta_alloc(c, cbase, count, child_span, stride - 1);
      if (r != -1) {
        alst_set_child(node, child, c->an_bitmap == 0 ? 0u : CHILD_MIXED);
        return r;
      }
    }
  }
  if (node->an_hint >= count) node->an_hint = count >> 1;
  return -1;
}

static void alst_leaf_free(struct alist_node *leaf, int blkno, int count) {
  int first = blkno & (ALIST_LEAF_BLOCKS - 1);
  u32 ones = count >= ALIST_LEAF_BLOCKS ? ~0u : (1u << count) - 1;
  u32 mask = ones << first;
  if (leaf->an_bitmap & mask) panic("alst_radix_free: freeing free block");
  leaf->an_bitmap |= mask;
  leaf->an_hint = ALIST_LEAF_BLOCKS;
}

static void alst_meta_free(struct alist_node *node, int blkno, int count, int span, int skip, int base) {
  int child_span = span / ALIST_META_CHILDREN;
  int stride = skip / ALIST_META_CHILDREN;
  int child = (blkno - base) / child_span;
  int cbase = base + child * child_span;

  while (child < ALIST_META_CHILDREN && cbase < blkno + count) {
    struct alist_node *c = &node[1 + child * stride];
    int v = cbase + child_span - blkno;
    if (v > count) v = count;
    if (c->an_hint == ALIST_TERMINATOR) panic("alst_meta_free: freeing unexpected range");
    u32 bits = CHILD_BITS(node, child);
    if (count >= child_span && blkno == cbase) {
      // The whole child is freed; it must have been wholly allocated.
      if (bits != 0) panic("alst_radix_free: freeing free block");
      alst_set_child(node, child, CHILD_FREE);
      node->an_hint = span;
    } else {
      // Blocks of a wholly free child cannot be freed again.
      if (bits == CHILD_FREE) panic("alst_radix_free: freeing free block");
      if (bits == 0) {
        c->an_bitmap = 0;
        c->an_hint = 0;
      }
      if (stride == 1)
        alst_leaf_free(c, blkno, v);
      else
        alst_meta_free(c, blkno, v, child_span, stride - 1, cbase);
      if (c->an_bitmap == ~0u) {
        // The child became wholly free: together with free neighbours it may form a run
        // longer than its own hint, so the hint is raised as for a whole-child free.
        alst_set_child(node, child, CHILD_FREE);
        node->an_hint = span;
      } else {
        alst_set_child(node, child, CHILD_MIXED);
        if (node->an_hint < c->an_hint) node->an_hint = c->an_hint;
      }
    }
    blkno += v;
    count -= v;
    cbase += child_span;
    child++;
  }
}

struct alist *alist_create(int blocks, gfp_t gfp) {
  if (blocks <= 0 || blocks > ALIST_MAX_BLOCKS) return nullptr;
  // A mask with the DMA bit takes the record from the DMA-capable small-object cache.
  struct alist *bl = (struct alist *)kzalloc(sizeof(*bl), gfp);
  if (!bl) return nullptr;

  int span = ALIST_LEAF_BLOCKS;
  int subnodes = 0;
  while (span < blocks) {
    subnodes = (subnodes + 1) * ALIST_META_CHILDREN;
    span *= ALIST_META_CHILDREN;
  }
  bl->bl_blocks = blocks;
  bl->bl_span = span;
  bl->bl_subnodes = subnodes;
  bl->bl_nodecount = alst_radix_init(nullptr, span, subnodes, blocks) + 1;
  bl->bl_nodes = (struct alist_node *)vmalloc(sizeof(struct alist_node) * (unsigned long)bl->bl_nodecount);
  if (!bl->bl_nodes) {
    kfree(bl);
    return nullptr;
  }
  alst_radix_init(bl->bl_nodes, span, subnodes, blocks);
  return bl;
}

void alist_destroy(struct alist *bl) {
  if (!bl) return;
  vfree(bl->bl_nodes);
  kfree(bl);
}

int alist_alloc(struct alist *bl, int count) {
  if (!bl || count >= bl->bl_span) return -1;
  // Computed unsigned so that odd counts cannot overflow; the line shows the rule as written.
  u32 ucount = (u32)count;
  bool power_of_two = (ucount | (ucount - 1)) == (ucount << 1) - 1;
  ASSERT_TEXT(power_of_two, 221, "(count | (count - 1)) == (count << 1) - 1");
  if (!power_of_two) return -1;
  if (count <= 0) return -1;

  int r = bl->bl_span == ALIST_LEAF_BLOCKS ? alst_leaf_alloc(bl->bl_nodes, 0, count)
                                           : alst_meta_alloc(bl->bl_nodes, 0, count, bl->bl_span, bl->bl_subnodes);
  if (r != -1) bl->bl_freecount -= count;
  return r;
}

void alist_free(struct alist *bl, int blkno, int count) {
  if (!bl) return;
  bool within = (long)blkno + count <= bl->bl_blocks;
  ASSERT_TEXT(within, 245, "blkno + count <= bl->bl_blocks");
  if (!within) return;
  if (blkno < 0 || count <= 0) return;

  if (bl->bl_span == ALIST_LEAF_BLOCKS)
    alst_leaf_free(bl->bl_nodes, blkno, count);
  else
    alst_meta_free(bl->bl_nodes, blkno, count, bl->bl_span, bl->bl_subnodes, 0);
  bl->bl_freecount += count;
}
