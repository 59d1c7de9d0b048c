// The memory manager of both tools on ModelPlatform.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cstring>

#include "alloc_counter.h"
#include "memmgr.h"
#include "model_platform.h"
#include "scratch.h"

namespace fw {
namespace {

// Runs the TAVLNX and QTVLNX sessions side by side on one model platform and one driver
// descriptor, with each session's messages collected in its own string so tests can compare exact
// text. scratch_ must stay declared before os_, because os_ calls scratch_.sub while it is being
// initialised.
class MemMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tav_.fd = os_.openLoadedDriver();
    qt_.fd = tav_.fd;
  }
  // Narrows each wide character to a char, which keeps the text intact only while the messages are
  // ASCII.
  std::string Wide() { return std::string(wide_.begin(), wide_.end()); }

  model::Scratch scratch_;
  model::ModelPlatform os_{scratch_.sub("root"), ""};
  std::wstring wide_;
  std::string hook_;
  FwSession tav_{os_, TavlnxProfile([this](const std::wstring& w) { wide_ += w; })};
  FwSession qt_{os_, QtvlnxProfile([this](const std::string& s) { hook_ += s; })};
};

TEST_F(MemMgrTest, DevMemRefusedInBothForms) {
  os_.knobs.devMemOpenFails = true;
  EXPECT_EQ(InitMemMgr(tav_), 0);
  EXPECT_EQ(InitMemMgr(qt_), 0);
  EXPECT_EQ(Wide(), " error opening /dev/mem!\n");
  EXPECT_EQ(hook_, " error opening /dev/mem!\n");
}

TEST_F(MemMgrTest, F000SegmentMapsTheFirmwareImage) {
  os_.fw().placeAsf(0x120, 0x6F0);
  ASSERT_EQ(InitMemMgr(qt_), 1);
  auto* p = static_cast<uint8_t*>(MapPhyMem(qt_, 0xF0000, 65536));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p + 0x120, "$ASF", 4), 0);
  EXPECT_EQ(hook_, "");  // aligned: no warning
  // mapFails is cleared again before the last call, so that final null can only come from the
  // cleaned session and not from the knob.
  os_.knobs.mapFails = true;
  EXPECT_EQ(MapPhyMem(qt_, 0xF0000, 65536), nullptr);
  CleanMemMgr(qt_);
  os_.knobs.mapFails = false;
  EXPECT_EQ(MapPhyMem(qt_, 0xF0000, 65536), nullptr);  // forgotten handle
}

TEST_F(MemMgrTest, UnalignedWarningsOnlyInQtvlnx) {
  InitMemMgr(qt_);
  InitMemMgr(tav_);
  // 65535 - 16 is 65519, or 0xFFEF, so both size and address miss the 4096-byte boundary. The size
  // warning must come out before the address warning.
  EXPECT_NE(MapPhyMem(qt_, 0xF0010, 65535 - 16), nullptr);
  EXPECT_EQ(hook_,
            "WARNING : Try to map unaligned size 0x0000FFEF...(0x00001000)\n"
            "WARNING : Try to map unaligned address 0x000F0010...(0x00001000)\n");
  EXPECT_NE(MapPhyMem(tav_, 0xF0000, 65535), nullptr);
  EXPECT_EQ(Wide(), "");
}

TEST_F(MemMgrTest, AllocAndFreeDriverBuffers) {
  uint64_t phys = 0;
  void* user = nullptr;
  ASSERT_EQ(AllocPhyMem(tav_, 4096, &phys, &user), 1);
  EXPECT_EQ(tav_.VirtualAddr, user);
  // The physical address must resolve to the very pointer handed to the caller, so that firmware
  // and tool work on the same bytes.
  EXPECT_EQ(os_.fw().translate(phys, 4096), user);
  EXPECT_EQ(FreePhyMem(tav_, phys, 4096), 1);
  EXPECT_EQ(tav_.VirtualAddr, nullptr);
  // The driver refuses CMD_FREE with -EBUSY while a buffer is mapped, so reaching zero buffers and
  // zero mappings also shows that the unmap came first.
  EXPECT_EQ(os_.driver().kcount(), 0);
  EXPECT_EQ(os_.driver().mappings(), 0);
}

TEST_F(MemMgrTest, RefusedIoctlsPrintRetvalInTavlnxOnly) {
  uint64_t phys = 0;
  void* user = nullptr;
  os_.driver().allocFailsEnomem = true;
  EXPECT_EQ(AllocPhyMem(tav_, 4096, &phys, &user), 0);
  EXPECT_EQ(AllocPhyMem(qt_, 4096, &phys, &user), 0);
  EXPECT_EQ(Wide(), "retval -1");
  EXPECT_EQ(hook_, "");
  os_.driver().allocFailsEnomem = false;
  EXPECT_EQ(AllocPhyMem(tav_, 200000, &phys, &user), 0);  // over the driver's limit
  // The oversized request may have printed too; clearing here lets the later check match the
  // CMD_FREE message alone, which ends in a newline, unlike the allocation message.
  wide_.clear();
  // A refused CMD_FREE: TAVLNX_64 reports and fails, QTVLNX does not look.
  ASSERT_EQ(AllocPhyMem(tav_, 4096, &phys, &user), 1);
  void* second = nullptr;
  uint64_t p2 = 0;
  int fd = tav_.fd;
  tav_.fd = 9999;  // a closed descriptor refuses every ioctl
  EXPECT_EQ(FreePhyMem(tav_, phys, 4096), 0);
  EXPECT_EQ(Wide(), "retval -1\n");
  qt_.fd = 9999;
  EXPECT_EQ(FreePhyMem(qt_, phys, 4096), 1);
  tav_.fd = fd;
  (void)second, (void)p2;
}

TEST_F(MemMgrTest, HeapBlocksAreZeroed) {
  auto* p = static_cast<uint8_t*>(AllocMem(qt_, 1000));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(p[i], 0);
  EXPECT_EQ(FreeMem(qt_, p), 1);
  EXPECT_EQ(FreeMem(qt_, nullptr), 1);
}

TEST_F(MemMgrTest, TheAllocationCounterFailsTheNthHeapBlock) {
  // Only the second block fails: the third succeeds without rearming.
  Allocations().arm(2);
  void* a = AllocMem(qt_, 16);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(AllocMem(qt_, 16), nullptr);
  void* c = AllocMem(qt_, 16);
  EXPECT_NE(c, nullptr);
  FreeMem(qt_, a);
  FreeMem(qt_, c);
  // Model builds arm it from the environment.
  ::setenv("FWMODEL_FAIL_ALLOC", "5", 1);
  { model::ModelPlatform armed(scratch_.sub("armed"), ""); }
  ::unsetenv("FWMODEL_FAIL_ALLOC");
  EXPECT_EQ(Allocations().failAt, 5u);
  EXPECT_EQ(Allocations().count, 0u);
  // failAt still reads 5 after the armed platform is gone, so the setting outlives it and has to
  // be replaced before other code allocates.
  Allocations().arm(0);
}

}  // namespace
}  // namespace fw
