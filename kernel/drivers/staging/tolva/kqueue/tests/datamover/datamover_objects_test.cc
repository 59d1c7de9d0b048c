// Containers and maps: shaping into regions, data adjustment, kernel chunks and release.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "datamover_test_support.h"

namespace {

using ktest::Kernel;

class DatamoverObjectsTest : public DatamoverTest {
 protected:
  // Released in TearDown unless null, so a test that destroys it itself must reset the pointer to
  // avoid a second release.
  struct container *c = nullptr;
  void SetUp() override {
    DatamoverTest::SetUp();
    c = container_alloc();
    ASSERT_NE(c, nullptr);
  }
  void TearDown() override {
    if (c) destroy_container(c);
    DatamoverTest::TearDown();
  }
};

TEST_F(DatamoverObjectsTest, NewObjectsAreZeroedAndCounted) {
  EXPECT_EQ(dm_stat_read(DM_STAT_CONTAINERS), 1u);
  EXPECT_EQ(c->c_nmaps, 0);
  EXPECT_TRUE(list_empty(&c->c_maps));
  EXPECT_EQ(c->c_regions, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 64, 0u);
  struct container_map *cm = cm_alloc_append(c);
  ASSERT_NE(cm, nullptr);
  // A map starts out as a region of its own, hence both first and last.
  EXPECT_EQ(cm->cm_flags, CMF_FIRST | CMF_LAST);
  EXPECT_EQ(cm->cm_size, 0);
  EXPECT_EQ(c->c_nmaps, 1);
  EXPECT_EQ(dm_stat_read(DM_STAT_MAPS), 1u);
}

TEST_F(DatamoverObjectsTest, BytesBecomePageSizedMaps) {
  struct Row {
    int bytes;
    std::vector<int> sizes;
    std::vector<bool> small;
  };
  // Bytes are cut at page size: 6000 gives 4096 + 1904. A map of up to 2048 bytes is marked small,
  // while 2049 is already too big for that. Zero and negative counts succeed and add no map.
  const Row rows[] = {
      {6000, {4096, 1904}, {false, true}},
      {2049, {2049}, {false}},
      {2048, {2048}, {true}},
      {8192, {4096, 4096}, {false, false}},
      {0, {}, {}},
      {-5, {}, {}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.bytes);
    struct container *k = container_alloc();
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(cs_alloc_maps(k, r.bytes), 0);
    EXPECT_EQ(map_sizes(k), r.sizes);
    EXPECT_EQ(k->c_nmaps, static_cast<int>(r.sizes.size()));
    size_t i = 0;
    struct container_map *cm;
    list_for_each_entry(cm, &k->c_maps, cm_link) {
      EXPECT_EQ((cm->cm_flags & CMF_REGION), CMF_REGION);
      EXPECT_EQ((cm->cm_flags & CMF_SMALL) != 0, r.small[i]) << i;
      i++;
    }
    cs_destroy(k);
  }
}

TEST_F(DatamoverObjectsTest, FailedMapAllocationTakesBackWhatThisCallMade) {
  ASSERT_EQ(cs_alloc_maps(c, 100), 0);
  // The third of five maps fails, so the two already made by this call must go, while the 100-byte
  // map from the earlier call stays.
  Kernel::fail_nth("slab:container_map", 3);
  EXPECT_EQ(cs_alloc_maps(c, 5 * 4096), -ENOMEM);
  Kernel::fail_clear();
  EXPECT_EQ(c->c_nmaps, 1);
  EXPECT_EQ(map_sizes(c), std::vector<int>{100});
  EXPECT_EQ(dm_stat_read(DM_STAT_MAP_FAIL), 1u);
  Kernel::fail_nth("slab:container_cache", 1);
  EXPECT_EQ(container_alloc(), nullptr);
  Kernel::fail_clear();
  EXPECT_EQ(dm_stat_read(DM_STAT_CONTAINER_FAIL), 1u);
}

TEST_F(DatamoverObjectsTest, ShapingSplitsMapsIntoPowerOfTwoRegions) {
  struct Row {
    int maps, regions;
    std::vector<int> lengths;
  };
  // The maps per region are the quotient rounded up, then raised to a power of two: 10 in 3 gives
  // 4, so 4, 4 and 2; 5 in 2 gives 3, raised to 4, so 4 and 1. With fewer maps than regions, each
  // map gets its own and the surplus is not created.
  const Row rows[] = {
      {10, 3, {4, 4, 2}}, {5, 2, {4, 1}}, {3, 5, {1, 1, 1}}, {1, 1, {1}}, {7, 1, {7}}, {8, 8, {1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.maps << " maps in " << r.regions);
    struct container *k = container_alloc();
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(cs_alloc_maps(k, r.maps * 4096), 0);
    ASSERT_EQ(cs_shape_empty(k, r.regions), 0);
    EXPECT_EQ(region_lengths(k), r.lengths);
    EXPECT_EQ(k->c_nregions, static_cast<int>(r.lengths.size()));
    // First maps carry the region's map count; the others point back to them.
    for (struct container_map *first = k->c_regions; first; first = first->cm_next) {
      EXPECT_TRUE(first->cm_flags & CMF_FIRST);
      // The body does the stepping. A region of a single map is first and last at once, so the
      // loop does not run for it.
      for (struct container_map *cm = first; !(cm->cm_flags & CMF_LAST);) {
        cm = cm_next_in_list(cm);
        EXPECT_FALSE(cm->cm_flags & CMF_FIRST);
        // cm_next has two uses: in a first map it leads to the next region, in the others it
        // points back to their own first map.
        EXPECT_EQ(cm->cm_next, first);
      }
    }
    cs_destroy(k);
  }
}

TEST_F(DatamoverObjectsTest, OnlyAMapAloneInItsRegionStaysSmall) {
  ASSERT_EQ(cs_alloc_maps(c, 6000), 0);
  ASSERT_EQ(cs_shape_empty(c, 1), 0);
  struct container_map *first = c->c_regions;
  // cm_order holds a number of pages, not an exponent: two maps give 2.
  EXPECT_EQ(first->cm_order, 2);
  // The 1904-byte tail shares a region with a full page, so it can no longer live in a zone chunk
  // and loses CMF_SMALL.
  EXPECT_FALSE(cm_next_in_list(first)->cm_flags & CMF_SMALL);

  struct container *k = container_alloc();
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(cs_alloc_maps(k, 6000), 0);
  ASSERT_EQ(cs_shape_empty(k, 2), 0);
  EXPECT_EQ(region_lengths(k), (std::vector<int>{1, 1}));
  EXPECT_TRUE(k->c_regions->cm_next->cm_flags & CMF_SMALL);
  cs_destroy(k);
}

TEST_F(DatamoverObjectsTest, ShapingNeedsARegion) {
  ASSERT_EQ(cs_alloc_maps(c, 4096), 0);
  // Zero and negative region counts are refused before any shaping is recorded in the container.
  EXPECT_EQ(cs_shape_empty(c, 0), -EINVAL);
  EXPECT_EQ(cs_shape_empty(c, -3), -EINVAL);
  EXPECT_EQ(c->c_nregions, 0);
}

TEST_F(DatamoverObjectsTest, RequestedDataIsSpreadOverTheRegionsMaps) {
  ASSERT_EQ(cs_alloc_maps(c, 3 * 4096), 0);
  ASSERT_EQ(cs_shape_empty(c, 1), 0);
  c->c_regions->cm_offset = 5000;
  c->c_regions->cm_length = 4000;
  cs_adjustsize(c);
  struct Want {
    int offset, length;
  };
  // 5000 bytes skip the whole first map and 904 bytes of the second. That map then holds 4096 -
  // 904 = 3192 bytes, and the remaining 808 start at offset 0 in the third.
  const Want want[] = {{5000, 0}, {904, 3192}, {0, 808}};
  int i = 0;
  struct container_map *cm;
  list_for_each_entry(cm, &c->c_maps, cm_link) {
    EXPECT_EQ(cm->cm_length, want[i].length) << i;
    // A map that holds no data has no meaningful offset, so only its length is checked.
    if (want[i].length) {
      EXPECT_EQ(cm->cm_offset, want[i].offset) << i;
    }
    i++;
  }
  EXPECT_EQ(Kernel::asserts(), 0u);
}

TEST_F(DatamoverObjectsTest, UserRegionsJoinTheirNeighbours) {
  // user, user, page, user: the first two become one user region, the last starts another.
  const int flags[] = {CMF_REGION | CMF_USERDATA, CMF_REGION | CMF_USERDATA, CMF_REGION, CMF_REGION | CMF_USERDATA};
  const int lengths[] = {100, 50, 4096, 30};
  std::vector<struct container_map *> maps;
  for (int i = 0; i < 4; i++) {
    struct container_map *cm = cm_alloc_append(c);
    ASSERT_NE(cm, nullptr);
    cm->cm_flags = flags[i];
    cm->cm_length = lengths[i];
    maps.push_back(cm);
  }
  struct container_map *chain = nullptr, **link = &chain;
  // link is the place where the next region's first map is to be stored. Map 1 follows map 0
  // directly and joins it, so link stays put; the page map between 1 and 3 makes map 3 start a new
  // region.
  for (int i : {0, 1, 3}) link = cm_uregion_chain(&c->c_maps, maps[i], link);
  EXPECT_EQ(chain, maps[0]);
  EXPECT_EQ(maps[0]->cm_next, maps[3]);
  EXPECT_EQ(maps[0]->cm_rsize, 150);
  EXPECT_FALSE(maps[0]->cm_flags & CMF_LAST);
  EXPECT_FALSE(maps[1]->cm_flags & CMF_FIRST);
  EXPECT_EQ(maps[1]->cm_next, maps[0]);
  EXPECT_EQ(maps[3]->cm_rsize, 30);
  EXPECT_EQ(maps[3]->cm_next, nullptr);
  EXPECT_EQ(link, &maps[3]->cm_next);
  // The maps were only flagged as user data, with nothing behind them, so the flag has to go
  // before TearDown releases the container.
  for (struct container_map *cm : maps) cm->cm_flags &= ~CMF_USERDATA;
}

TEST_F(DatamoverObjectsTest, AppendMovesOneRegion) {
  ASSERT_EQ(cs_alloc_maps(c, 5 * 4096), 0);
  ASSERT_EQ(cs_shape_empty(c, 2), 0);  // 4 + 1 maps
  LIST_HEAD(moved);
  // Takes just the first region's four maps off the container's list and leaves the single map of
  // the second.
  cm_append(&moved, c->c_regions, 1);
  int n = 0;
  struct container_map *cm;
  list_for_each_entry(cm, &moved, cm_link) n++;
  EXPECT_EQ(n, 4);
  EXPECT_EQ(map_sizes(c).size(), 1u);
  // Put back so that TearDown releases these maps along with the container; the list head itself
  // lives on the stack.
  list_splice_tail_init(&moved, &c->c_maps);
}

TEST_F(DatamoverObjectsTest, KernelChunksComeFromTheCacheOfTheirSize) {
  struct Row {
    int size;
    const char *cache;
    long objsize;
  };
  // Sizes round up to a power of two, except for the extra 96 and 192 steps: 33 goes to 64, 96
  // stays at 96 and 97 goes to 128.
  const Row rows[] = {
      {1, "dm-kmalloc-32", 32},     {32, "dm-kmalloc-32", 32},       {33, "dm-kmalloc-64", 64},
      {96, "dm-kmalloc-96", 96},    {97, "dm-kmalloc-128", 128},     {192, "dm-kmalloc-192", 192},
      {193, "dm-kmalloc-256", 256}, {2048, "dm-kmalloc-2048", 2048}, {4194304, "dm-kmalloc-4194304", 4194304},
  };
  long bytes = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.size);
    struct container_map *cm = cm_alloc_append(c);
    ASSERT_NE(cm, nullptr);
    cm->cm_size = r.size;
    struct kmem_cache *s = dm_kmalloc_cache_for(r.size);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(kmem_cache_name(s), r.cache);
    long live = kmem_cache_live(s);
    ASSERT_EQ(cm_alloc_zone(nullptr, cm), 0);
    EXPECT_EQ(kmem_cache_live(s), live + 1);
    EXPECT_EQ(cm->cm_flags & (CMF_KDATA | CMF_SMALL), CMF_KDATA | CMF_SMALL);
    // A kernel chunk has no address in a process; it is reached through cm_data.
    EXPECT_EQ(cm->cm_addr, 0u);
    EXPECT_EQ(cm_kmap(cm), cm->cm_data);
    bytes += r.objsize;
  }
  EXPECT_EQ(dm_stat_read(DM_STAT_KCHUNKS), std::size(rows));
  // Counts the full object size of each cache, not the bytes asked for: a 1-byte chunk adds 32.
  EXPECT_EQ(dm_stat_read(DM_STAT_KCHUNK_BYTES), static_cast<u64>(bytes));
}

TEST_F(DatamoverObjectsTest, ChunkSizesWithoutACacheFail) {
  // Zero, one byte above the largest cache, and a negative size.
  for (int size : {0, 4194305, -1}) {
    struct container_map *cm = cm_alloc_append(c);
    ASSERT_NE(cm, nullptr);
    cm->cm_size = size;
    EXPECT_EQ(cm_alloc_zone(nullptr, cm), -ENOMEM) << size;
    EXPECT_FALSE(cm->cm_flags & CMF_BACKING);
  }
  EXPECT_EQ(dm_stat_read(DM_STAT_KCHUNK_FAIL), 3u);
  struct container_map *cm = cm_alloc_append(c);
  cm->cm_size = 500;
  // 500 bytes round up to the 512-byte cache, so this size has a cache and fails only through the
  // injection.
  Kernel::fail_nth("slab:dm-kmalloc-512", 1);
  EXPECT_EQ(cm_alloc_zone(nullptr, cm), -ENOMEM);
  Kernel::fail_clear();
  EXPECT_EQ(dm_stat_read(DM_STAT_KCHUNK_FAIL), 4u);
  EXPECT_EQ(dm_stat_read(DM_STAT_KCHUNKS), 0u);
}

TEST_F(DatamoverObjectsTest, CleanDropsEmptyMapsAndRecounts) {
  for (int len : {10, 0, 20, 0}) {
    struct container_map *cm = cm_alloc_append(c);
    ASSERT_NE(cm, nullptr);
    cm->cm_size = 64;
    ASSERT_EQ(cm_alloc_zone(nullptr, cm), 0);
    cm->cm_length = len;
    cm->cm_flags |= CMF_COPY;
  }
  cs_clean(nullptr, c);
  EXPECT_EQ(c->c_nmaps, 2);
  EXPECT_EQ(c->c_length, 30);
  // A fixed 200 for the container plus 104 + 64 for each of the two maps left, 536 in all. The
  // size counts the whole chunk, whatever length of data it holds.
  EXPECT_EQ(c->c_truesize, 200 + 2 * (104 + 64));
  struct container_map *cm;
  list_for_each_entry(cm, &c->c_maps, cm_link) { EXPECT_FALSE(cm->cm_flags & CMF_COPY); }
  EXPECT_EQ(dm_stat_read(DM_STAT_KCHUNKS), 2u);
}

TEST_F(DatamoverObjectsTest, DropMatchingReleasesOnlyMatchingMaps) {
  for (int i = 0; i < 4; i++) {
    struct container_map *cm = cm_alloc_append(c);
    ASSERT_NE(cm, nullptr);
    cm->cm_size = 100;
    ASSERT_EQ(cm_alloc_zone(nullptr, cm), 0);
    // Marks maps 1 and 3, so the drop has to unlink from the middle and from the end of the list.
    if (i % 2) cm->cm_flags |= CMF_COPY;
  }
  cs_drop_matching(nullptr, c, CMF_COPY);
  EXPECT_EQ(c->c_nmaps, 2);
  EXPECT_EQ(dm_stat_read(DM_STAT_KCHUNKS), 2u);
}

TEST_F(DatamoverObjectsTest, DestroyReleasesEverything) {
  for (int size : {10, 300, 2000}) {
    struct container_map *cm = cm_alloc_append(c);
    ASSERT_NE(cm, nullptr);
    cm->cm_size = size;
    ASSERT_EQ(cm_alloc_zone(nullptr, cm), 0);
  }
  cs_destroy(c);
  c = nullptr;
  EXPECT_EQ(dm_stat_read(DM_STAT_KCHUNKS), 0u);
  EXPECT_EQ(dm_stat_read(DM_STAT_KCHUNK_BYTES), 0u);
  EXPECT_EQ(dm_stat_read(DM_STAT_CONTAINERS), 0u);
  // Maps are freed through RCU, so their count settles only after the barrier; the chunks and the
  // container are gone as soon as cs_destroy returns.
  rcu_barrier_sched();
  EXPECT_EQ(dm_stat_read(DM_STAT_MAPS), 0u);
}

TEST_F(DatamoverObjectsTest, DestroyReportsAMappedMap) {
  struct container_map *cm = cm_alloc_append(c);
  ASSERT_NE(cm, nullptr);
  // Only the flag is set and nothing is really mapped, which is enough to provoke the assert on
  // release.
  cm->cm_flags |= CMF_MAPPED;
  cs_destroy(c);
  c = nullptr;
  EXPECT_EQ(Kernel::count("ASSERT cm_free_data:"), 1);
  allow_assert_lines();
}

}  // namespace
