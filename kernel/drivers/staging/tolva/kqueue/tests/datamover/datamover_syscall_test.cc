// The region calls through both gates: descriptor layouts, cs_alloc shapes, cs_free and
// cs_clone with their lookups, restarts and failures.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/datamover_abi.h"
#include "datamover_region_helpers.h"
#include "datamover_test_support.h"

namespace {

using dmt::Region;
using ktest::Kernel;
using ktest::Proc;

TEST(DatamoverAbi, DescriptorLayouts) {
  std::string why;
  EXPECT_TRUE(ktest::check_layout("cs_region", CS_REGION_SIZE,
                                  {{"id", 0, 4}, {"addr", 8, 8}, {"size", 16, 4}, {"offset", 20, 4}, {"length", 24, 4}},
                                  {{"id", offsetof(cs_region, id), 4},
                                   {"addr", offsetof(cs_region, addr), 8},
                                   {"size", offsetof(cs_region, size), 4},
                                   {"offset", offsetof(cs_region, offset), 4},
                                   {"length", offsetof(cs_region, length), 4}},
                                  &why))
      << why;
  const Region r{-7, 0x1122334455667788ULL, 0xA0A0A0A0, 0xB1B1B1B1, 0xC2C2C2C2};
  const std::vector<uint8_t> native = {0xF9, 0xFF, 0xFF, 0xFF, 0,    0,    0,    0,    0x88, 0x77, 0x66,
                                       0x55, 0x44, 0x33, 0x22, 0x11, 0xA0, 0xA0, 0xA0, 0xA0, 0xB1, 0xB1,
                                       0xB1, 0xB1, 0xC2, 0xC2, 0xC2, 0xC2, 0,    0,    0,    0};
  const std::vector<uint8_t> compat = {0xF9, 0xFF, 0xFF, 0xFF, 0x88, 0x77, 0x66, 0x55, 0xA0, 0xA0,
                                       0xA0, 0xA0, 0xB1, 0xB1, 0xB1, 0xB1, 0xC2, 0xC2, 0xC2, 0xC2};
  EXPECT_EQ(dmt::encode_region(r), native);
  EXPECT_EQ(dmt::encode_region32(r), compat);
  EXPECT_EQ(dmt::decode_region(native.data()), r);
  Region low = r;
  low.addr = 0x55667788;  // a 32-bit address is zero-extended
  EXPECT_EQ(dmt::decode_region32(compat.data()), low);
  EXPECT_EQ(dmt::encode_ctl(CS_CTL_PRESENT, 0).size(), 140u);
}

class DatamoverSyscallTest : public DatamoverTest {
 protected:
  // Pages mapped for regions (zone pages stay with the area once made).
  long pages_used(Proc &p) {
    return p.run([] { return (long)ca_stat_read(current_area(), CA_STAT_MAPPED); });
  }
  long refs(Proc &p, int id) {
    return p.run([&] { return dm_region_refs(id); });
  }
};

// cs_alloc's shapes, through the native gate and through the 32-bit gate of a 32-bit task.
TEST_F(DatamoverSyscallTest, AllocShapesOnBothGates) {
  struct Row {
    int bytes, regions;
    std::vector<uint32_t> sizes;  // capacities of the regions delivered
    std::vector<int> pages;       // their area ranges (0: a zone chunk)
  };
  const Row rows[] = {
      {10000, 1, {12288}, {4}},
      {10000, 3, {4096, 4096, 2048}, {1, 1, 0}},
      {20 * 4096, 20, std::vector<uint32_t>(20, 4096), std::vector<int>(20, 1)},  // three batches
  };
  for (bool compat : {false, true}) {
    Proc p = Proc::spawn(compat ? "alloc32" : "alloc");
    if (compat) p.set_compat();
    for (const Row &row : rows) {
      SCOPED_TRACE(std::to_string(row.bytes) + "/" + std::to_string(row.regions) + (compat ? " 32-bit" : ""));
      dmt::Result r = dmt::cs_alloc(p, row.bytes, row.regions, compat);
      ASSERT_EQ(r.ret, (long)row.sizes.size());
      std::vector<int> ids;
      for (size_t i = 0; i < r.regions.size(); i++) {
        const Region &d = r.regions[i];
        EXPECT_GT(d.id, 0);
        EXPECT_EQ(d.size, row.sizes[i]) << i;
        EXPECT_EQ(d.offset, 0u);
        EXPECT_EQ(d.length, 0u);
        EXPECT_EQ(p.run([&] { return dm_region_pages_of(d.id); }), row.pages[i]) << i;
        if (compat) {
          EXPECT_LT(d.addr, 1ULL << 32);
        }
        // The address reaches the region's buffer.
        const std::string text = "region " + std::to_string(i);
        ASSERT_TRUE(p.write_mem(d.addr, text.data(), text.size()));
        std::string back(text.size(), 0);
        ASSERT_TRUE(p.read_mem(d.addr, back.data(), back.size()));
        EXPECT_EQ(back, text);
        ids.push_back(d.id);
      }
      EXPECT_EQ(dmt::cs_free(p, ids, compat), 0);
      EXPECT_EQ(pages_used(p), 0);
    }
    p.exit(0);
  }
}

TEST_F(DatamoverSyscallTest, AllocOfNothingOrIntoNoRegions) {
  Proc p = Proc::spawn("t");
  dmt::Descs d(p, {Region{0x5A5A5A5A, 1, 2, 3, 4}}, 1, false);
  const std::vector<uint8_t> before = d.raw();
  EXPECT_EQ(dmt::cs_alloc_raw(p, 0, d.addr(), 1), 0);
  EXPECT_EQ(dmt::cs_alloc_raw(p, -5, d.addr(), 1), 0);
  EXPECT_EQ(d.raw(), before);
  for (int regions : {0, -1}) EXPECT_EQ(dmt::cs_alloc_raw(p, 4096, d.addr(), regions), -EINVAL);
  EXPECT_EQ(d.raw(), before);
  EXPECT_FALSE(Kernel::logged("--- fail path for alloc"));
  EXPECT_EQ(p.run([] { return (long)(current_area() != nullptr); }), 0);  // no work was done
  p.exit(0);
}

// A descriptor array the process cannot write: the regions made are dropped again.
TEST_F(DatamoverSyscallTest, AllocIntoUnwritableArrayLeavesNothing) {
  Proc p = Proc::spawn("t");
  uint64_t ro = p.alloc(4096);
  ASSERT_EQ(p.mprotect(ro, 4096, 1 /* PROT_READ */), 0);
  EXPECT_EQ(dmt::cs_alloc_raw(p, 10000, ro, 3), -EFAULT);
  EXPECT_TRUE(Kernel::logged("--- fail path for alloc", 3));
  EXPECT_EQ(p.run([] { return dm_check_area(0); }), 0);
  EXPECT_EQ(pages_used(p), 0);
  p.exit(0);
}

TEST_F(DatamoverSyscallTest, FreeAndCloneNeedAnArea) {
  Proc p = Proc::spawn("t");
  for (bool compat : {false, true}) {
    EXPECT_EQ(dmt::cs_free(p, {1}, compat), -EEXIST);
    EXPECT_EQ(dmt::cs_clone(p, {1}, compat), -EEXIST);
  }
  p.exit(0);
}

// The same id twice in one cs_free: the region goes at the second occurrence, whose
// repeated lookup fails; the call reports the entries handled before it.
TEST_F(DatamoverSyscallTest, FreeOfARepeatedId) {
  Proc p = Proc::spawn("dup");
  dmt::Result r = dmt::cs_alloc(p, 3 * 4096, 3);
  ASSERT_EQ(r.ret, 3);
  const int a = r.regions[0].id, b = r.regions[1].id, c = r.regions[2].id;
  EXPECT_EQ(dmt::cs_free(p, {a, 0, b, a, c}), 3);
  const std::string line =
      "cs_free cm_lookup FAIL, id: " + std::to_string(a) + " process: dup(" + std::to_string(p.pid()) + ")error:-2";
  EXPECT_TRUE(Kernel::logged(line, 3)) << line;
  EXPECT_EQ(refs(p, a), -ENOENT);
  EXPECT_EQ(refs(p, b), -ENOENT);  // released with what was gathered before the restart
  EXPECT_EQ(refs(p, c), 1);        // after the failure: untouched
  EXPECT_EQ(p.run([] { return dm_check_area(1); }), 0);
  EXPECT_EQ(dmt::cs_free(p, {c}), 0);
  EXPECT_EQ(pages_used(p), 0);
  p.exit(0);
}

TEST_F(DatamoverSyscallTest, CloneThenTwoFrees) {
  Proc p = Proc::spawn("t");
  dmt::Result r = dmt::cs_alloc(p, 8192, 1);
  ASSERT_EQ(r.ret, 1);
  const int id = r.regions[0].id;
  EXPECT_EQ(dmt::cs_clone(p, {0, id}), 0);
  EXPECT_EQ(refs(p, id), 2);
  EXPECT_EQ(dmt::cs_free(p, {id}), 0);
  EXPECT_EQ(refs(p, id), 1);
  EXPECT_EQ(pages_used(p), 2);
  EXPECT_EQ(dmt::cs_free(p, {id}, true), 0);  // the 32-bit gate reads 20-byte records
  EXPECT_EQ(refs(p, id), -ENOENT);
  EXPECT_EQ(pages_used(p), 0);
  p.exit(0);
}

// A failed lookup in cs_clone takes back the references it added; cs_free makes the regions
// it gathered unbusy again, unchanged.
TEST_F(DatamoverSyscallTest, FailedLookupsUndoTheCall) {
  Proc p = Proc::spawn("undo");
  dmt::Result r = dmt::cs_alloc(p, 2 * 4096, 2);
  ASSERT_EQ(r.ret, 2);
  const int a = r.regions[0].id, b = r.regions[1].id;
  const int missing = b + 1000;
  EXPECT_EQ(dmt::cs_clone(p, {a, b, missing}), -ENOENT);
  const std::string line = "cs_clone cm_lookup FAIL, id: " + std::to_string(missing) + " process: undo(" +
                           std::to_string(p.pid()) + ")error:-2";
  EXPECT_TRUE(Kernel::logged(line, 3)) << line;
  EXPECT_EQ(refs(p, a), 1);
  EXPECT_EQ(refs(p, b), 1);
  EXPECT_EQ(dmt::cs_free(p, {a, missing}), -ENOENT);
  EXPECT_EQ(refs(p, a), 1);
  // An unreadable array.
  EXPECT_EQ(dmt::cs_free_raw(p, 0x1000, 1), -EFAULT);
  EXPECT_EQ(dmt::cs_clone_raw(p, 0x1000, 1), -EFAULT);
  // Both regions are free to use again.
  EXPECT_EQ(dmt::cs_free(p, {a, b}), 0);
  EXPECT_EQ(pages_used(p), 0);
  p.exit(0);
}

}  // namespace
