// The object pools, the boot pools, the buffer pool and its lookup.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstddef>
#include <cstring>
#include <regex>
#include <utility>
#include <vector>

#include "drivers/net/netmap/netmap_mem2.h"
#include "linux/miscdevice.h"
#include "linux/mman.h"
#include "testing/fixture.h"

using ktest::Kernel;

namespace {

// The shared records' layout, as user space reads it.
#define AT(type, field, off) static_assert(offsetof(struct type, field) == (off), #type "." #field)
// User programs read these records straight from mapped memory, so a moved field would break them
// without any error at run time. The asserts stop the build instead.
AT(netmap_slot, buf_idx, 0);
AT(netmap_slot, len, 4);
AT(netmap_slot, flags, 6);
AT(netmap_slot, offset, 8);
AT(netmap_slot, ext_flags, 10);
AT(netmap_slot, pkt_len, 14);
// The slot array starts at byte 48, behind the 16 bytes that begin with ts at 32.
AT(netmap_ring, buf_ofs, 0);
AT(netmap_ring, num_slots, 8);
AT(netmap_ring, avail, 12);
AT(netmap_ring, cur, 16);
AT(netmap_ring, reserved, 20);
AT(netmap_ring, buf_size, 24);
AT(netmap_ring, flags, 26);
AT(netmap_ring, ts, 32);
AT(netmap_ring, slot, 48);
AT(netmap_if, ni_name, 0);
AT(netmap_if, ni_version, 16);
AT(netmap_if, ni_rx_rings, 20);
AT(netmap_if, ni_tx_rings, 24);
AT(netmap_if, ring_ofs, 32);
#undef AT

// The first two fields are the request in a table row. In a measured shape, objects is still the
// requested count, but objsize is what the pool really uses after rounding.
struct PoolShape {
  u32 objects, objsize;
  u32 clusters, total, free, clustsize;
  u64 memtotal;
};

// Builds single pools directly, without the rest of netmap's memory set up around them.
class NetmapPool : public ProcessTest {
 protected:
  // The pools are built by the test itself.
  ktest::BootConfig boot_config() override {
    ktest::BootConfig c = KernelTest::boot_config();
    c.initcalls_skip = {"netmap_init"};
    return c;
  }
  // Builds a pool, copies its shape and destroys it.
  bool shape(const char *name, u32 n, u32 size, PoolShape *out) {
    // The numbers are copied out while the pool still exists, then it is destroyed. On a refused
    // pool the function returns false and leaves *out as it was.
    return k([&] {
             struct netmap_obj_pool *p = netmap_new_obj_allocator(name, n, size);
             if (!p) return 0L;
             *out = {n, p->objsize, p->clusters, p->total, p->free, p->clustsize, p->memtotal};
             netmap_destroy_obj_allocator(p);
             return 1L;
           }) == 1;
  }
};

// Whole clusters are allocated, and objects 0 and 1 stay reserved. 1000 objects of 2048 bytes fit
// two to a 4096-byte cluster: 500 clusters, 998 free, 2048000 bytes. A request for one object
// still gives two, both reserved, so none is free.
TEST_F(NetmapPool, ShapesOfPools) {
  const PoolShape rows[] = {
      // objects, objsize -> clusters, total, free, clustsize, memtotal
      {1, 2048, 1, 2, 0, 4096, 4096},          {1000, 2048, 500, 1000, 998, 4096, 2048000},
      {256, 1024, 64, 256, 254, 4096, 262144}, {200, 0x12000, 200, 200, 198, 0x12000, 14745600},
      {10, 1000, 3, 12, 10, 4096, 12288},  // rounded to 1024: 4 per cluster
  };
  for (const PoolShape &r : rows) {
    PoolShape got{};
    ASSERT_TRUE(shape("netmap_buf", r.objects, r.objsize, &got)) << r.objects << " x " << r.objsize;
    EXPECT_EQ(got.clusters, r.clusters) << r.objects;
    EXPECT_EQ(got.total, r.total) << r.objects;
    EXPECT_EQ(got.free, r.free) << r.objects;
    EXPECT_EQ(got.clustsize, r.clustsize) << r.objects;
    EXPECT_EQ(got.memtotal, r.memtotal) << r.objects;
  }
  // 1000 bytes are rounded up to 1024, hence the 24.
  EXPECT_TRUE(Kernel::logged("XXX aligning object by 24 bytes"));
  EXPECT_TRUE(Kernel::logged("objsize 1024 clustsize 4096 objects 4"));
  EXPECT_TRUE(Kernel::logged("Pre-allocated 500 clusters (4/2000KB) for 'netmap_buf'"));
}

// The limit lies at 0x20000 = 131072 bytes, which is itself refused. 64 bytes less is accepted,
// and its cluster is rounded up to whole pages, which gives exactly 0x20000.
TEST_F(NetmapPool, RefusesHugeObjects) {
  PoolShape got{};
  EXPECT_FALSE(shape("big", 4, 0x20000, &got));
  EXPECT_TRUE(Kernel::logged("unsupported allocation for 131072 bytes"));
  EXPECT_TRUE(shape("fits", 4, 0x20000 - 64, &got));
  EXPECT_EQ(got.clustsize, 0x20000u);
}

// A cluster that cannot be had at object i leaves the whole clusters below i / 2.
TEST_F(NetmapPool, FailedClusterShrinksThePool) {
  Kernel::fail_nth("page", 11);  // cluster 10, object 20
  PoolShape got{};
  ASSERT_TRUE(shape("netmap_buf", 100, 2048, &got));
  Kernel::fail_clear();
  EXPECT_TRUE(Kernel::logged("Unable to create cluster at 20 for 'netmap_buf' allocator"));
  // Failure at object 20 keeps 20 / 2 = 10 objects. At two per cluster that is 5 clusters, and
  // without the two reserved objects 8 are free.
  EXPECT_EQ(got.clusters, 5u);
  EXPECT_EQ(got.total, 10u);
  EXPECT_EQ(got.free, 8u);
  EXPECT_EQ(got.memtotal, 5u * 4096);
}

// A pool needs all three allocations, so losing any one of them yields no pool at all, unlike a
// missing cluster, which only makes the pool smaller.
TEST_F(NetmapPool, TableOrBitmapFailureGivesNoPool) {
  for (unsigned long nth : {1UL, 2UL, 3UL}) {  // record, lookup table, bitmap
    Kernel::fail_nth("kmalloc", nth);
    PoolShape got{};
    EXPECT_FALSE(shape("netmap_buf", 100, 2048, &got)) << nth;
    Kernel::fail_clear();
  }
  EXPECT_TRUE(Kernel::logged("Unable to create 'netmap_buf' allocator"));
  EXPECT_TRUE(Kernel::logged("Unable to create lookup table for 'netmap_buf' allocator"));
  // One bit per object in 32-bit words: 100 objects need 4 words.
  EXPECT_TRUE(Kernel::logged("Unable to create bitmap (4 entries) for allocator 'netmap_buf'"));
}

// Allocation hands out objects 2.. in order, never 0 and 1; freeing gives them back.
TEST_F(NetmapPool, MallocFreeAndOffsets) {
  // Each check sets its own bit in the result, so a failure value tells which ones went wrong: 36
  // would mean the checks for 4 and 32.
  long r = k([] {
    // Eight objects of 1024 bytes make two clusters of four; with 0 and 1 reserved, six are free.
    struct netmap_obj_pool *p = netmap_new_obj_allocator("netmap_if", 8, 1024);
    long bad = 0;
    char *a = (char *)netmap_obj_malloc(p, 1024);
    char *b = (char *)netmap_obj_malloc(p, 100);
    if (a != p->lut[2].vaddr || b != p->lut[3].vaddr) bad |= 1;
    if (netmap_obj_malloc(p, 1025)) bad |= 2;
    // Offsets count through the pool as if its clusters lay side by side, and an address inside an
    // object is allowed: 3 * 1024 + 5 = 3077.
    if (netmap_obj_offset(p, b + 5) != 3 * 1024 + 5) bad |= 4;
    if (netmap_obj_offset(p, p->lut[4].vaddr) != 4096) bad |= 8;  // second cluster
    int x;
    // An address outside the pool gives 0, the same value as the start of object 0.
    if (netmap_obj_offset(p, &x) != 0) bad |= 16;
    // Any address inside an object frees it, so a + 10 releases object 2.
    netmap_obj_free_va(p, a + 10);
    netmap_obj_free_va(p, p->lut[0].vaddr);  // reserved: stays taken
    netmap_obj_free_va(p, &x);               // in no cluster: ignored
    // Six were free, two were taken and one came back: 5. The other two calls to free must not
    // change the count.
    if (p->free != 5) bad |= 32;
    // The search starts from the low end again, so the object just freed is the next one handed
    // out.
    if (netmap_obj_malloc(p, 1) != a) bad |= 64;
    while (netmap_obj_malloc(p, 1)) {
    }
    if (p->free != 0) bad |= 128;
    netmap_destroy_obj_allocator(p);
    return bad;
  });
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(Kernel::logged("netmap_if request size 1025 too large"));
  EXPECT_TRUE(Kernel::logged("is not contained inside any cluster (netmap_if)"));
  EXPECT_TRUE(Kernel::logged("netmap_if allocator: run out of memory"));
}

// The diagnostic prefix: seconds modulo 1000, microseconds, function, line.
TEST_F(NetmapPool, DiagnosticPrefix) {
  PoolShape got{};
  // The result is ignored; the call is made for the log line its refusal writes.
  shape("big", 1, 0x20000, &got);
  bool seen = false;
  for (const ktest::LogLine &l : Kernel::log())
    if (l.text.find("unsupported allocation") != std::string::npos) {
      seen = true;
      EXPECT_EQ(l.level, 6);
      EXPECT_TRUE(
          std::regex_search(l.text, std::regex(R"(^\d{3}\.\d{6} netmap_new_obj_allocator \[\d+\] unsupported)")))
          << l.text;
    }
  // Without this the test would pass when the line is missing, as the loop would then check
  // nothing.
  EXPECT_TRUE(seen);
}

// Sets up the boot pools for each test and frees them afterwards. A test that frees them itself
// must leave them built again for TearDown.
class NetmapMemory : public ProcessTest {
 protected:
  // The pools are built by the test itself.
  ktest::BootConfig boot_config() override {
    ktest::BootConfig c = KernelTest::boot_config();
    c.initcalls_skip = {"netmap_init"};
    return c;
  }
  void SetUp() override {
    ProcessTest::SetUp();
    ASSERT_EQ(k([] { return (long)netmap_memory_init(); }), 0);
  }
  void TearDown() override {
    k([] {
      netmap_memory_fini();
      return 0L;
    });
    ProcessTest::TearDown();
  }
  static constexpr u64 I = 262144, R = 14745600;
};

// At start-up only the interface and ring pools exist; the buffer pool stays null until somebody
// asks for one.
TEST_F(NetmapMemory, BootPools) {
  EXPECT_EQ(k([] { return (long)nm_mem->totalsize; }), (long)(I + R));
  EXPECT_EQ(k([] { return (long)nm_mem->if_pool->clusters; }), 64);
  EXPECT_EQ(k([] { return (long)nm_mem->ring_pool->clusters; }), 200);
  EXPECT_EQ(k([] { return (long)(nm_mem->buf_pool == nullptr); }), 1);
  EXPECT_TRUE(Kernel::logged("netmap have 256 KB for interfaces and 14400 KB for rings"));
  EXPECT_TRUE(Kernel::logged("netmap: loaded module with 14 Mbytes"));
  // 254 interface objects, then none.
  long got = k([] {
    // Drains the pool to count what it can really give: 256 objects less the two reserved. They
    // are all freed again before the test ends.
    std::vector<void *> objs;
    while (void *o = netmap_obj_malloc(nm_mem->if_pool, 1024)) objs.push_back(o);
    for (void *o : objs) netmap_obj_free_va(nm_mem->if_pool, o);
    return (long)objs.size();
  });
  EXPECT_EQ(got, 254);
  EXPECT_TRUE(Kernel::logged("netmap_if allocator: run out of memory"));
}

TEST_F(NetmapMemory, FailedSetUpFreesEverything) {
  k([] {
    // SetUp has already built the pools, so they are dropped first to let the failing set-ups
    // start from nothing.
    netmap_memory_fini();
    return 0L;
  });
  // The descriptor, the first cluster of the ring pool (a pool without clusters is none).
  for (auto [kind, nth] : {std::pair{"kmalloc", 1}, std::pair{"page", 65}}) {
    // The interface pool uses page allocations 1 to 64, so number 65 is the ring pool's first
    // cluster.
    Kernel::fail_nth(kind, nth);
    EXPECT_EQ(k([] { return (long)netmap_memory_init(); }), -ENOMEM) << kind;
    Kernel::fail_clear();
    EXPECT_EQ(k([] { return (long)(nm_mem == nullptr); }), 1);
  }
  Kernel::fail_nth("page", 100);  // a ring cluster: the ring pool shrinks, start-up goes on
  // This set-up has to succeed, also because TearDown will free the pools once more.
  EXPECT_EQ(k([] { return (long)netmap_memory_init(); }), 0);
  Kernel::fail_clear();
}

// A request returns the pool's size in bytes, and a second one replaces the first pool instead of
// adding to it: 1000 * 2048 = 2048000, then 4096 * 2048.
TEST_F(NetmapMemory, PoolRequestsAndLookup) {
  EXPECT_EQ(k([] { return (long)netmap_memory_pool_init(1000); }), 2048000);
  // 2048000 bytes are just under 2 MB, and the message rounds down.
  EXPECT_TRUE(Kernel::logged("netmap have 1 MB for buffers"));
  EXPECT_EQ(k([] { return (long)netmap_memory_pool_init(4096); }), 4096L * 2048);
  EXPECT_TRUE(Kernel::logged("freed old nm buf pool"));
  EXPECT_EQ(k([] { return (long)nm_mem->totalsize; }), (long)(I + R + 4096 * 2048));
  long bad = k([] {
    long b = 0;
    if (netmap_total_buffers != 4096 || netmap_buffer_lut != nm_mem->buf_pool->lut) b |= 1;
    if (netmap_buffer_base != nm_mem->buf_pool->lut[0].vaddr) b |= 2;
    // The reserved indices 0 and 1, the first index past the end and the largest possible one all
    // fall back to buffer 0, so a bad index from user space still yields memory inside the pool.
    for (u32 idx : {0u, 1u, 4096u, 0xffffffffu}) {
      struct netmap_slot s = {};
      s.buf_idx = idx;
      // Starts at a value that is no page address, so a lookup that forgot to write it would be
      // noticed.
      u64 pa = 1;
      if (NMB(&s) != netmap_buffer_base || PNMB(&s, &pa) != netmap_buffer_base) b |= 4;
      if (pa != virt_to_phys(netmap_buffer_base)) b |= 8;
    }
    struct netmap_slot s = {};
    // The last valid index must reach its own buffer and not the fallback.
    s.buf_idx = 4095;
    u64 pa = 0;
    char *v = (char *)PNMB(&s, &pa);
    if (v != (char *)nm_mem->buf_pool->lut[4095].vaddr || pa != virt_to_phys(v)) b |= 16;
    return b;
  });
  EXPECT_EQ(bad, 0);
  // A failed rebuild leaves no pool and no lookup into the freed one.
  Kernel::fail_nth("kmalloc", 2);
  // The second kmalloc is the new pool's lookup table. The old pool has been freed by then, so the
  // lookup pointers and the total size must drop back as well.
  EXPECT_EQ(k([] { return (long)netmap_memory_pool_init(10); }), 0);
  Kernel::fail_clear();
  EXPECT_TRUE(Kernel::logged("netmap pool allocation for buffers failed"));
  EXPECT_EQ(k([] {
              return (long)(nm_mem->buf_pool == nullptr && netmap_buffer_lut == nullptr && netmap_total_buffers == 0 &&
                            nm_mem->totalsize == I + R);
            }),
            1);
}

// Counts that do not fit 32 bits fail as a failed build.
TEST_F(NetmapMemory, HugeRequestFails) {
  EXPECT_EQ(k([] { return (long)netmap_memory_pool_init(0xffffffffu); }), 0);
  EXPECT_TRUE(Kernel::logged("netmap pool allocation for buffers failed"));
}

}  // namespace

namespace {

// Sets mmap alone, by name, so the table does not depend on the order of the structure's fields.
const struct file_operations nm_test_fops = [] {
  struct file_operations f = {};
  f.mmap = netmap_mmap;
  return f;
}();

// The region mapped through a device whose mmap is the pool's.
class NetmapMap : public NetmapMemory {
 protected:
  // The pools are built before the device appears, since its mmap serves their memory.
  void SetUp() override {
    NetmapMemory::SetUp();
    ASSERT_EQ(misc_register(&dev_), 0);
    fd_ = (int)p.open("/dev/nmtest", O_RDWR);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // The reverse of the set-up: the descriptor and the device go before the pools their mmap
    // hands out.
    p.close(fd_);
    misc_deregister(&dev_);
    NetmapMemory::TearDown();
  }
  // The mapping's address, or its error; the mapping is left in place when keep is set.
  long map(u64 off, u64 len, bool keep = false) {
    // An error comes back as a negative number, so a result above 0 is an address.
    long a = p.mmap(0, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, off);
    if (a > 0 && !keep) p.munmap(a, len);
    return a;
  }
  struct miscdevice dev_ = {MISC_DYNAMIC_MINOR, "nmtest", &nm_test_fops, {}, nullptr, nullptr, nullptr, 0};
  int fd_ = -1;
  // Size of a pool of 32 buffers, 65536 bytes, which the mapping tests below request.
  static constexpr u64 B = 32 * 2048;
};

TEST_F(NetmapMap, OffsetAndLengthTable) {
  struct Row {
    u64 off, len;
    // `pool` says that the row needs the buffer pool, `ok` whether the mapping succeeds. A null
    // line on a failing row means that no success message may appear.
    bool pool, ok;
    const char *line;
  };
  const Row rows[] = {
      {I + R, 4096, false, false, "netmap mmap: 3"},
      {4096, I + R, false, false, nullptr},  // all pools, and there is no buffer pool
      {0, I, true, true, nullptr},
      {0, I + R, true, true, nullptr},
      {0, I + R + B, true, false, "netmap mmap: 1"},
      {I, R, true, true, nullptr},
      {I, I, true, false, "netmap mmap: 2"},
      {I + R, B, true, true, nullptr},
      {I + R, 4096, true, false, "netmap mmap: 3"},
      {4096, I + R + B, true, true, nullptr},
      {8192, I, true, false, nullptr},
  };
  bool pooled = false;
  for (const Row &r : rows) {
    // The pool is built at the first row that wants it and then stays, so the rows without a pool
    // have to come first.
    if (r.pool && !pooled) {
      ASSERT_EQ(k([] { return (long)netmap_memory_pool_init(32); }), (long)B);
      pooled = true;
    }
    // Counts instead of searching, because several rows expect the same message and an earlier one
    // would satisfy a plain search.
    int before = Kernel::count(r.line ? r.line : "netmap mmap: Exit good");
    long a = map(r.off, r.len);
    EXPECT_EQ(a > 0, r.ok) << r.off << " " << r.len << " " << a;
    if (!r.ok) {
      EXPECT_EQ(a, -EAGAIN) << r.off << " " << r.len;
    }
    EXPECT_EQ(Kernel::count(r.line ? r.line : "netmap mmap: Exit good"), before + (r.ok || r.line ? 1 : 0))
        << r.off << " " << r.len;
  }
}

// The mapped frames are the pool's: what user space writes, the kernel sees through NMB.
TEST_F(NetmapMap, BuffersAreThePoolsFrames) {
  ASSERT_EQ(k([] { return (long)netmap_memory_pool_init(32); }), (long)B);
  long a = map(I + R, B, true);
  ASSERT_GT(a, 0);
  const char msg[] = "frame in buffer 5";
  // Buffer 5 starts at 5 * 2048 = 10240 bytes into a mapping that begins at the buffer pool.
  ASSERT_TRUE(p.write_mem(a + 5 * 2048, msg, sizeof msg));
  EXPECT_EQ(k([&] {
              struct netmap_slot s = {};
              s.buf_idx = 5;
              return (long)(memcmp(NMB(&s), msg, sizeof msg) == 0);
            }),
            1);
  EXPECT_EQ(k([] {
              // Buffer 7 shares its page with buffer 6. The count is 1 while a single mapping
              // covers the page, so this has to come before the second mmap.
              struct page *pg = virt_to_page(nm_mem->buf_pool->lut[7].vaddr);
              return (long)atomic_read(&pg->pfnmaps);
            }),
            1);
  // The whole region: buffers right behind the rings, the interface pool at the start.
  long all = map(4096, I + R + B, true);
  ASSERT_GT(all, 0);
  char got[sizeof msg] = {};
  // In the mapping of the whole region the same buffer lies at I + R + 10240, and it must show the
  // bytes written through the first mapping.
  ASSERT_TRUE(p.read_mem(all + I + R + 5 * 2048, got, sizeof got));
  EXPECT_STREQ(got, msg);
  // Both mappings are removed before TearDown frees the pools behind them.
  EXPECT_EQ(p.munmap(a, B), 0);
  EXPECT_EQ(p.munmap(all, I + R + B), 0);
}

}  // namespace
