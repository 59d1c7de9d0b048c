// The shared driver table against the driver model, through ModelPlatform.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>

#include "driver_cases.h"
#include "model_platform.h"
#include "scratch.h"

namespace fw::model {
namespace {

// Runs the driver model through the same open, ioctl, mmap and close calls a client makes. Each
// test starts with the module loaded and its node open, and must end without firmware violations.
// The shared cases come first; the others cover buffer lifetime, allocation failure and keyboard
// locking.
class DriverModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = os_.openLoadedDriver();
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { EXPECT_TRUE(os_.fw().violations().empty()); }

  Scratch scratch_;
  // Declared after scratch_ because its initializer needs the directory.
  ModelPlatform os_{scratch_.sub("root"), ""};
  int fd_ = -1;
};

TEST_F(DriverModelTest, SharedTable) {
  for (const auto& c : cases::DriverCases()) {
    EXPECT_EQ(c.run(os_, "/dev/orvfl", fd_), "") << c.name;
    EXPECT_EQ(os_.driver().kcount(), 0) << c.name << " left a buffer";
  }
}

TEST_F(DriverModelTest, BuffersAreReachableByTheFirmwareAndGoAtModuleExit) {
  VEDURIRU_ALLOC a{};
  ASSERT_EQ(cases::Alloc(os_, fd_, 300, &a), 0);
  uint8_t* host = os_.fw().translate(a.kphysadd, 4096);
  ASSERT_NE(host, nullptr);
  void* p = os_.mmapNode(fd_, 300, 0, PROT_READ | PROT_WRITE, MAP_SHARED);
  ASSERT_EQ(p, host);  // the user mapping and the physical page are one memory
  os_.munmap(p, 300);
  ASSERT_EQ(cases::Alloc(os_, fd_, 4096, &a), 0);
  // Unmapping did not free the first buffer, so both count.
  EXPECT_EQ(os_.driver().kcount(), 2);
  os_.close(fd_);
  ASSERT_EQ(os_.run("rmmod veduriru_mod"), 0);
  EXPECT_EQ(os_.driver().kcount(), 0);
  // The second allocation overwrote a, so this is the 4096-byte buffer's address.
  EXPECT_EQ(os_.fw().translate(a.kphysadd, 1), nullptr);
}

TEST_F(DriverModelTest, AllocationFailureIsEnomem) {
  os_.driver().allocFailsEnomem = true;
  EXPECT_EQ(cases::Alloc(os_, fd_, 4096, nullptr), -ENOMEM);
}

TEST_F(DriverModelTest, LockCountsOnlyItsOwnDisablesAndReleaseRestores) {
  auto& d = os_.driver();
  os_.ioctl(fd_, CMD_UNLOCK_KB);
  EXPECT_EQ(d.irqEnableCalls(), 0);  // nothing to undo: no unbalanced enable
  os_.ioctl(fd_, CMD_LOCK_KB);
  os_.ioctl(fd_, CMD_LOCK_KB);
  EXPECT_EQ(d.kbDisabled(), 2);
  os_.close(fd_);
  EXPECT_EQ(d.kbDisabled(), 0);
  // Closing must issue one enable per outstanding disable, here two, and none for the early
  // unlock.
  EXPECT_EQ(d.irqEnableCalls(), d.irqDisableCalls());
}

}  // namespace
}  // namespace fw::model
