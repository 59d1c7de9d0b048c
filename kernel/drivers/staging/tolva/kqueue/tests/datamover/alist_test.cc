// alist: geometry, the documented edge sequences, a differential test against a plain
// bitmap allocator, refusals and the fatal inconsistencies.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "alist_reference.h"
#include "alist_test_support.h"
#include "drivers/staging/tolva/kqueue/alist.h"

namespace {

// Lets a test return early from a failed ASSERT without leaking the tree. unique_ptr does not call
// the deleter on null, so a refused create needs no special case.
struct AlistDeleter {
  void operator()(struct alist *bl) const { alist_destroy(bl); }
};
using AlistPtr = std::unique_ptr<struct alist, AlistDeleter>;

// A new tree has nothing free, so the whole range is freed once to make it available. A failed
// create is handed on as null for the caller to assert on.
AlistPtr make_free_tree(int blocks) {
  AlistPtr bl(alist_create(blocks, GFP_KERNEL));
  if (bl) alist_free(bl.get(), 0, blocks);
  return bl;
}

class AlistTest : public AlistKernelTest {};

TEST_F(AlistTest, GeometryFollowsBlockCount) {
  struct Row {
    int blocks, span, subnodes, nodecount;
  };
  // Each row with a root above leaves follows one sum: root, the children in use with their
  // subtrees, and one terminator. A child's subtree takes subnodes / 16 entries. For 513 blocks
  // two children of 272 / 16 = 17 entries are in use, so 1 + 2 * 17 + 1 = 36.
  const Row rows[] = {
      {1, 32, 0, 1},
      {32, 32, 0, 1},
      {33, 512, 16, 4},
      {512, 512, 16, 18},
      {513, 8192, 272, 36},
      {1024, 8192, 272, 36},
      {8192, 8192, 272, 274},
      {8193, 131072, 4368, 548},
      {65536, 131072, 4368, 2186},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.blocks);
    AlistPtr bl(alist_create(r.blocks, GFP_KERNEL));
    ASSERT_NE(bl, nullptr);
    EXPECT_EQ(bl->bl_blocks, r.blocks);
    EXPECT_EQ(bl->bl_span, r.span);
    EXPECT_EQ(bl->bl_subnodes, r.subnodes);
    EXPECT_EQ(bl->bl_nodecount, r.nodecount);
    EXPECT_EQ(bl->bl_freecount, 0);
  }
}

// The root's bitmap has two bits per child, so 1u << 2 is the low bit of child 1's pair. That
// child holds block 32 alone and is marked mixed although nothing is free yet.
TEST_F(AlistTest, PartialChildIsMixedAndNextChildTerminates) {
  AlistPtr bl(alist_create(33, GFP_KERNEL));
  ASSERT_NE(bl, nullptr);
  // Root of span 512: child 0 (entry 1) whole, child 1 (entry 2) mixed, child 2 (entry 3) ends.
  EXPECT_EQ(bl->bl_nodes[0].an_bitmap, 1u << 2);
  EXPECT_EQ(bl->bl_nodes[3].an_hint, -1);
  EXPECT_NE(bl->bl_nodes[2].an_hint, -1);
}

TEST_F(AlistTest, NothingIsHandedOutBeforeTheFirstFree) {
  for (int blocks : {1, 33, 1024}) {
    AlistPtr bl(alist_create(blocks, GFP_KERNEL));
    ASSERT_NE(bl, nullptr);
    for (int count : {1, 2, 16}) EXPECT_EQ(alist_alloc(bl.get(), count), -1) << blocks << "/" << count;
  }
}

TEST_F(AlistTest, SmallRunsAreLowestAndAligned) {
  AlistPtr bl = make_free_tree(1024);
  ASSERT_NE(bl, nullptr);
  EXPECT_EQ(bl->bl_freecount, 1024);
  EXPECT_EQ(alist_alloc(bl.get(), 1), 0);
  EXPECT_EQ(alist_alloc(bl.get(), 1), 1);
  // Blocks 2 and 3 are free, but a run of 4 must start at a multiple of 4, and 0 .. 3 is partly
  // taken.
  EXPECT_EQ(alist_alloc(bl.get(), 4), 4);
  EXPECT_EQ(bl->bl_freecount, 1024 - 6);
}

// These sizes equal their own span, so the entire tree is free and the refusal comes from the size
// of the request, not from a lack of blocks.
TEST_F(AlistTest, RunOfAWholeSpanIsRefused) {
  for (int blocks : {32, 512, 8192}) {
    AlistPtr bl = make_free_tree(blocks);
    ASSERT_NE(bl, nullptr);
    EXPECT_EQ(alist_alloc(bl.get(), bl->bl_span), -1);
    EXPECT_EQ(bl->bl_freecount, blocks);
  }
}

TEST_F(AlistTest, RunsOfWholeChildren) {
  for (int span : {512, 8192, 131072}) {
    // Gives exactly two children of span / 16 blocks: for span 512 that is 64 blocks in two runs
    // of 32. The third request therefore finds nothing.
    AlistPtr bl = make_free_tree(2 * span / 16);
    ASSERT_NE(bl, nullptr);
    ASSERT_EQ(bl->bl_span, span);
    EXPECT_EQ(alist_alloc(bl.get(), span / 16), 0);
    EXPECT_EQ(alist_alloc(bl.get(), span / 16), span / 16);
    EXPECT_EQ(alist_alloc(bl.get(), span / 16), -1);
    EXPECT_EQ(bl->bl_freecount, 0);
  }
}

// A hint is an upper bound on the run a subtree can still give. Too high costs a useless search,
// too low would hide free blocks, so a failed search may lower it and a free has to raise it.
TEST_F(AlistTest, FailedSearchLowersHintsUntilAFreeRaisesThem) {
  AlistPtr bl = make_free_tree(64);  // root of span 512 over two leaves
  ASSERT_NE(bl, nullptr);
  struct alist_node *leaf0 = &bl->bl_nodes[1];
  ASSERT_EQ(alist_alloc(bl.get(), 1), 0);
  ASSERT_EQ(alist_alloc(bl.get(), 32), 32);  // leaf 1 whole
  ASSERT_EQ(alist_alloc(bl.get(), 16), 16);  // leaf 0 now has blocks 1 .. 15
  EXPECT_EQ(alist_alloc(bl.get(), 16), -1);
  EXPECT_LT(leaf0->an_hint, 16);
  EXPECT_LT(bl->bl_nodes[0].an_hint, 16);
  // Smaller runs still fit under the lowered hint.
  EXPECT_EQ(alist_alloc(bl.get(), 8), 8);
  alist_free(bl.get(), 16, 16);
  // The hint goes back to the full leaf size although the longest free run is 16 .. 31; it need
  // not be exact.
  EXPECT_EQ(leaf0->an_hint, 32);
  EXPECT_EQ(alist_alloc(bl.get(), 16), 16);
}

TEST_F(AlistTest, FreesNeedNotBeAligned) {
  AlistPtr bl = make_free_tree(100);
  ASSERT_NE(bl, nullptr);
  ASSERT_EQ(alist_alloc(bl.get(), 64), 0);
  alist_free(bl.get(), 3, 29);  // 3 .. 31: spans the end of leaf 0
  EXPECT_EQ(alist_alloc(bl.get(), 16), 16);
  // Block 3 is free and lower, but 4 is the first aligned start for four blocks. The last request
  // then picks up block 3.
  EXPECT_EQ(alist_alloc(bl.get(), 4), 4);
  EXPECT_EQ(alist_alloc(bl.get(), 1), 3);
}

// Seeded random alloc/free sequences against the bitmap allocator. Frees take any piece of a
// run that is held, so unaligned and partial frees are covered.
TEST_F(AlistTest, MatchesReferenceAllocator) {
  // Most sizes sit at or next to 32, 512 and 8192, where the tree gains a level or its last child
  // is only partly in range.
  const int block_counts[] = {1, 31, 32, 33, 100, 511, 512, 513, 4000, 8192, 8193, 20000};
  for (int blocks : block_counts) {
    for (unsigned seed = 1; seed <= 4; seed++) {
      SCOPED_TRACE(testing::Message() << "blocks " << blocks << " seed " << seed);
      // The generator depends on nothing but the seed and the block count, both named in the
      // trace, so a failing sequence can be repeated.
      std::mt19937 rng(seed * 7919u + static_cast<unsigned>(blocks));
      AlistPtr bl(alist_create(blocks, GFP_KERNEL));
      ASSERT_NE(bl, nullptr);
      // The reference takes the tree's own span so that both refuse the same oversized requests.
      RefAlist ref(blocks, bl->bl_span);

      // The initial range is handed over in random pieces, as held runs.
      struct Run {
        int blk, count;
      };
      // Invariant: a block is either in exactly one held run or free in both allocators. At the
      // start all blocks are held, which matches two allocators with nothing free.
      std::vector<Run> held;
      for (int b = 0; b < blocks;) {
        int n = std::min(blocks - b, 1 + static_cast<int>(rng() % 700));
        held.push_back({b, n});
        b += n;
      }
      std::shuffle(held.begin(), held.end(), rng);
      // Ends at the order of half the span: for span 32 it stops at 4, a run of 16.
      int max_order = 0;
      while ((2 << max_order) < bl->bl_span) max_order++;

      for (int step = 0; step < 2000; step++) {
        bool do_free = !held.empty() && (rng() % 100) < 45;
        if (do_free) {
          size_t k = rng() % held.size();
          // Copied, because the erase and the push_backs below would invalidate a reference into
          // held.
          Run r = held[k];
          // Cuts a piece of at least one block out of the run and keeps the rest held. With blk
          // 10, count 8, a 3 and n 2, blocks 13 and 14 are freed, and 10 .. 12 and 15 .. 17 stay
          // as two runs.
          int a = static_cast<int>(rng() % static_cast<unsigned>(r.count));
          int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(r.count - a));
          held.erase(held.begin() + static_cast<long>(k));
          if (a > 0) held.push_back({r.blk, a});
          if (a + n < r.count) held.push_back({r.blk + a + n, r.count - a - n});
          // The reference goes first: it reports a wrong free by returning false, while alist
          // would panic on a block that is already free.
          ASSERT_TRUE(ref.free(r.blk + a, n));
          alist_free(bl.get(), r.blk + a, n);
        } else {
          // Mostly small runs, sometimes large ones up to half the span.
          int order = (rng() % 4 == 0) ? static_cast<int>(rng() % static_cast<unsigned>(max_order + 1))
                                       : static_cast<int>(rng() % 4);
          if (order > max_order) order = max_order;
          int count = 1 << order;
          int want = ref.alloc(count);
          int got = alist_alloc(bl.get(), count);
          // The position must agree, not just success, which pins the choice of the lowest aligned
          // run. Once they differ, later steps would compare unrelated states, so the test stops.
          ASSERT_EQ(got, want) << "step " << step << " count " << count;
          if (got >= 0) held.push_back({got, count});
        }
        ASSERT_EQ(bl->bl_freecount, ref.freecount()) << "step " << step;
      }
    }
  }
  EXPECT_EQ(khost_assert_count(), 0u);
}

TEST_F(AlistTest, OddCountIsRefusedWithTheAssertionLine) {
  AlistPtr bl = make_free_tree(256);
  ASSERT_NE(bl, nullptr);
  // For a power of two such as 4 both sides of the rule are 7. For 3 they are 3 and 5, for -2 they
  // are -1 and -5.
  const int counts[] = {3, 6, 100, -2};
  for (int count : counts) EXPECT_EQ(alist_alloc(bl.get(), count), -1) << count;
  EXPECT_EQ(klog_count("ASSERT alist_alloc:221: (count | (count - 1)) == (count << 1) - 1"), 4);
  // Zero passes the rule as written and is refused without a line.
  EXPECT_EQ(alist_alloc(bl.get(), 0), -1);
  // Still four, so the request for zero blocks added no line.
  EXPECT_EQ(khost_assert_count(), 4u);
  EXPECT_EQ(bl->bl_freecount, 256);
  EXPECT_EQ(alist_alloc(nullptr, 1), -1);
  alist_free(nullptr, 0, 1);
  allow_assert_lines();
}

TEST_F(AlistTest, FreeBeyondTheEndChangesNothing) {
  AlistPtr bl = make_free_tree(40);
  ASSERT_NE(bl, nullptr);
  ASSERT_EQ(alist_alloc(bl.get(), 8), 0);
  // Blocks 0 .. 7 are taken, and the next aligned run, 32 .. 63, passes the end at 40.
  ASSERT_EQ(alist_alloc(bl.get(), 32), -1);  // 32 of 40 blocks, but not aligned-free
  ASSERT_EQ(alist_alloc(bl.get(), 8), 8);
  ASSERT_EQ(alist_alloc(bl.get(), 8), 16);
  ASSERT_EQ(alist_alloc(bl.get(), 8), 24);
  ASSERT_EQ(alist_alloc(bl.get(), 8), 32);
  ASSERT_EQ(bl->bl_freecount, 0);
  alist_free(bl.get(), 36, 8);  // 36 .. 43 runs past block 39
  EXPECT_EQ(klog_count("ASSERT alist_free:245: blkno + count <= bl->bl_blocks"), 1);
  EXPECT_EQ(bl->bl_freecount, 0);
  EXPECT_EQ(alist_alloc(bl.get(), 1), -1);
  // For these ranges only the lack of any effect is checked, not whether a line is logged.
  alist_free(bl.get(), -1, 2);
  alist_free(bl.get(), 4, -3);
  alist_free(bl.get(), 4, 0);
  EXPECT_EQ(bl->bl_freecount, 0);
  EXPECT_EQ(alist_alloc(bl.get(), 1), -1);
  allow_assert_lines();
}

TEST_F(AlistTest, CreateRefusesCountsOutsideItsRange) {
  // The largest int matters on its own: the next span of the form 32 x 16^k above it is 2^33,
  // which does not fit in an int.
  for (int blocks : {0, -1, -4096, ALIST_MAX_BLOCKS + 1, 0x7fffffff})
    EXPECT_EQ(alist_create(blocks, GFP_KERNEL), nullptr) << blocks;
}

TEST_F(AlistTest, CreateLeavesNothingWhenMemoryRunsOut) {
  for (const char *kind : {"kmalloc", "vmalloc"}) {
    khost_fail_nth(kind, 1);
    EXPECT_EQ(alist_create(1024, GFP_KERNEL), nullptr) << kind;
    // Shows that the injected failure was really reached, so the null result is not due to some
    // other refusal.
    EXPECT_TRUE(khost_injected()) << kind;
    khost_fail_clear();
  }
  // The record may come from the DMA-capable cache.
  AlistPtr bl(alist_create(64, GFP_KERNEL | GFP_DMA));
  EXPECT_NE(bl, nullptr);
}

using AlistDeathTest = AlistTest;

TEST_F(AlistDeathTest, DoubleFreeOfABlockPanics) {
  AlistPtr bl = make_free_tree(1024);
  ASSERT_NE(bl, nullptr);
  ASSERT_EQ(alist_alloc(bl.get(), 4), 0);
  // Blocks 2 and 3 are held but 4 and 5 are free, so a range that is only partly free must panic
  // too. The statement runs in a child process, which leaves this tree intact for its destructor.
  EXPECT_DEATH(alist_free(bl.get(), 2, 4), "alst_radix_free: freeing free block");
}

TEST_F(AlistDeathTest, DoubleFreeOfAWholeChildPanics) {
  AlistPtr bl = make_free_tree(1024);
  ASSERT_NE(bl, nullptr);
  // The first range is a whole child of the root, the second a single leaf below a child that is
  // entirely free; both levels have to notice.
  EXPECT_DEATH(alist_free(bl.get(), 512, 512), "alst_radix_free: freeing free block");
  EXPECT_DEATH(alist_free(bl.get(), 0, 32), "alst_radix_free: freeing free block");
}

TEST_F(AlistDeathTest, FreeIntoATerminatedSubtreePanics) {
  AlistPtr bl(alist_create(33, GFP_KERNEL));
  ASSERT_NE(bl, nullptr);
  // Pretend child 1 lies beyond the end: its entry carries the terminator.
  bl->bl_nodes[2].an_hint = -1;
  // Block 32 belongs to child 1, so the free descends into the entry altered above and must stop
  // at the terminator with its own message.
  EXPECT_DEATH(alist_free(bl.get(), 32, 1), "alst_meta_free: freeing unexpected range");
}

}  // namespace
