// The firmware interface, the password entry and the tables, in process on
// ModelPlatform and the firmware model.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "alloc_counter.h"
#include "memmgr.h"
#include "model_platform.h"
#include "password.h"
#include "program.h"
#include "qt_status.h"
#include "scratch.h"
#include "status_table.h"

namespace qt {
namespace {

// Gives each test a model driver that is already open and an initialised memory manager.
// FlashIfcInit is left to the tests, because some of them change the model's flash or expect the
// call to fail.
class FlashIfcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.fd = os_.openLoadedDriver();
    ASSERT_GT(s_.fd, 0);
    ASSERT_EQ(fw::InitMemMgr(s_), 1);
  }
  void TearDown() override {
    // A test may have closed the interface itself, as SmiBufferIsAllZeroWhenGivenBack does, so
    // this can be a second close and has to be harmless.
    FlashIfcClose(f_);
    FreeFlashInfo(f_);
    // Checked after each test of this fixture: a request that the firmware model finds malformed
    // fails the test even if its own expectations held.
    EXPECT_EQ(os_.fw().violations(), std::vector<std::string>{});
  }
  std::deque<int> Keys(const std::string& k) { return std::deque<int>(k.begin(), k.end()); }
  std::vector<std::string> Ioctls() {
    std::vector<std::string> v;
    for (const auto& l : os_.commandLog)
      if (l.rfind("ioctl CMD_", 0) == 0 && l.find("KB") != std::string::npos)
        v.push_back(l.substr(6, l.find(' ', 6) - 6));
    return v;
  }

  // The order of these members matters: os_ lives in a directory of scratch_, s_ uses os_ and
  // prints into printed_, and f_ refers to s_. Destruction runs in reverse, so nothing outlives
  // what it refers to.
  fw::model::Scratch scratch_;
  fw::model::ModelPlatform os_{scratch_.sub("root"), ""};
  std::string printed_;
  fw::FwSession s_{os_, fw::QtvlnxProfile([this](const std::string& t) { printed_ += t; })};
  FlashIfc f_{s_};
};

TEST_F(FlashIfcTest, StartupKeepsTheNormalisedInformationAndTheIds) {
  ASSERT_EQ(FlashIfcInit(f_), 0);
  // 16 blocks of 64 KiB, 1 MiB in all. The information takes 9 bytes for each block and 25 more:
  // 16 * 9 + 25 = 169.
  EXPECT_EQ(f_.flashSize, 16u * 0x10000);
  EXPECT_EQ(f_.flashInfoSize, 16u * 9 + 25);
  EXPECT_EQ(Rd32(f_.flashInfo + 16 + 4), 0x10000u);  // first entry's size, table at 16
  EXPECT_STREQ(f_.romId8, "ZENT0001");
  EXPECT_STREQ(f_.romId16, "ZENTFW0000000001");
}

TEST_F(FlashIfcTest, FlashSizeBeyond32BitsIsRefused) {
  // Block sizes the model reports without holding them: 2 x 4 GiB - 2.
  os_.fw().flashBlocks = {0xFFFFFFFFu, 0xFFFFFFFFu};
  EXPECT_EQ(FlashIfcInit(f_), eEID_FLASH_GET_INFO);
  // The sum is kept in 64 bits. In 32 bits it would wrap to 0xFFFFFFFE and look like an acceptable
  // size. The refused size stays readable in f_.
  EXPECT_EQ(f_.flashSize, 0x1FFFFFFFEull);
}

TEST_F(FlashIfcTest, OfbdRequestsLayTheirBlocksAsTheTable) {
  ASSERT_EQ(FlashIfcInit(f_), 0);
  const std::pair<uint8_t, uint16_t> sizes[] = {{0x50, 20}, {0x51, 8},  {0x52, 4}, {0x53, 14},
                                                {0x54, 11}, {0x55, 18}, {0x56, 2}, {0x57, 12}};
  for (auto [type, size] : sizes) EXPECT_EQ(OfbdEntrySize(type), size);
  EXPECT_EQ(OfbdEntrySize(0x58), 0);
  uint8_t buf[128] = {};
  OfbdWriteHeader(buf);
  // The header takes 18 bytes and the block's own head 4, so the first entry is at 22. One 4-byte
  // entry and the 4-byte end marker bring the running size to 30.
  EXPECT_EQ(OfbdAddBlock(buf, 0x52, 1), 22u);
  EXPECT_EQ(Rd16(buf + 6), 30);
  // The second block begins where the first ended: 30 + 4 = 34 for its first entry, two entries of
  // 20 bytes up to 74, and the marker there, 78 in all.
  EXPECT_EQ(OfbdAddBlock(buf, 0x50, 2), 34u);
  EXPECT_EQ(Rd16(buf + 6), 30 + 4 + 40 + 4);
  EXPECT_EQ(std::memcmp(buf + 74, "\xAA\x55\xFF\xFF", 4), 0);

  // Query and check as the firmware model decodes them (its journal lists any wrong field).
  uint16_t max = 0;
  uint8_t state = 0;
  // The query answers 0 while no password is set and 1 once one is.
  EXPECT_EQ(QueryPasswordState(f_, &max, &state), 0);
  os_.fw().knobs.pwSet = true;
  os_.fw().knobs.pwSecret = "pw";
  EXPECT_EQ(QueryPasswordState(f_, &max, &state), 1);
  EXPECT_EQ(max, 16);
  EXPECT_EQ(CheckSystemPassword(f_, "pw", 2, &state), 1);
  EXPECT_EQ(state, kPwStateValidated);
  // After the check the header is still in the buffer, but the two password bytes at offset 26
  // (kPasswordAt) are zero.
  EXPECT_EQ(Rd16(f_.buf + 6), 26);
  EXPECT_EQ(std::memcmp(f_.buf, "OFBD", 4), 0);
  EXPECT_EQ(f_.buf[26], 0);
  EXPECT_EQ(f_.buf[27], 0);
}

TEST_F(FlashIfcTest, SmiBufferIsAllZeroWhenGivenBack) {
  ASSERT_EQ(FlashIfcInit(f_), 0);
  os_.fw().knobs.pwSet = true;
  os_.fw().knobs.pwSecret = "hunter2";
  uint8_t state = 0;
  CheckSystemPassword(f_, "hunter2", 7, &state);
  EXPECT_EQ(FlashIfcClose(f_), 0);
  // The driver notes for each freed buffer whether it was all zero. A single true means one
  // buffer, freed once, with nothing left of the password or the requests. The check's own result
  // does not matter here.
  EXPECT_EQ(os_.driver().freedAllZero, std::vector<bool>{true});
  EXPECT_EQ(os_.driver().kcount(), 0);
}

TEST_F(FlashIfcTest, ReadPasswordBeginsAndEndsTheTerminalOnce) {
  ASSERT_EQ(FlashIfcInit(f_), 0);
  // The keys typed, whether a password comes back, and its text. Enter alone gives a password of
  // length 0, which is not the same as the empty object returned at end of input.
  struct Row {
    const char* keys;
    bool read;
    const char* text;
  };
  const Row rows[] = {
      {"abc\r", true, "abc"},
      {"ab", false, ""},                                                          // end of input
      {"\x01\x1b\t0123456789012345678901234567890\n", true, "0123456789012345"},  // controls ignored, 16 kept
      {"\r", true, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.keys);
    // The rows share one platform, so the counters and the command log start again for each row.
    os_.rawBegins = os_.rawEnds = 0;
    os_.commandLog.clear();
    os_.scriptedKeys = Keys(r.keys);
    testing::internal::CaptureStdout();
    Password pw = ReadPassword(f_, 16);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(static_cast<bool>(pw), r.read);
    if (pw) {
      EXPECT_STREQ(pw.data(), r.text);
    }
    EXPECT_EQ(os_.rawBegins, 1);
    EXPECT_EQ(os_.rawEnds, 1);
    // The keyboard is unlocked before the entry and locked after a password was read. At end of
    // input the lock is left out, though the terminal mode is still ended.
    std::vector<std::string> want = {"CMD_UNLOCK_KB"};
    if (r.read) want.push_back("CMD_LOCK_KB");
    EXPECT_EQ(Ioctls(), want);
  }
  os_.rawBegins = 0;
  // A maximum of 0 returns before the terminal is touched.
  EXPECT_FALSE(ReadPassword(f_, 0));
  EXPECT_EQ(os_.rawBegins, 0);
}

TEST_F(FlashIfcTest, FailedPasswordBufferReadsNothing) {
  ASSERT_EQ(FlashIfcInit(f_), 0);
  // Makes the next counted allocation fail, which is the password's buffer. It has to be obtained
  // before raw mode begins, so a failure leaves no terminal to restore. arm(0) switches this off
  // again before the teardown.
  fw::Allocations().arm(1);
  os_.scriptedKeys = Keys("abc\r");
  EXPECT_FALSE(ReadPassword(f_, 16));
  fw::Allocations().arm(0);
  EXPECT_EQ(os_.rawBegins, 0);
}

TEST(QtvlnxTables, EveryProducedStatusHasItsText) {
  // Repeats the values of the Status enumeration; a value added there belongs in this list too.
  const int produced[] = {0,    1,    2,    0x10, 0x11, 0x20, 0x21, 0x22, 0x24, 0x25, 0x26,
                          0x30, 0x32, 0x33, 0x40, 0x42, 0x46, 0x48, 0x49, 0x70, 0x9A, 0x9B};
  for (int v : produced) EXPECT_STRNE(GetStatusText(v), "Unknown Error...") << v;
  // 0x9B has a row of its own whose text happens to say "Undefined"; the fallback for values
  // without a row is "Unknown Error...".
  EXPECT_STREQ(GetStatusText(0x9B), "Error: Undefined Error Code");
  EXPECT_STREQ(GetStatusText(0x70), "Error: BSD access IO");
  for (int v : {0x0B, 0x34, 0x9C, -1}) EXPECT_STREQ(GetStatusText(v), "Unknown Error...") << v;
  std::set<int> values;
  for (const auto& r : kStatusTable) values.insert(r.value);
  // The set drops duplicates, so this counts distinct values and not rows.
  EXPECT_EQ(values.size(), 59u);
}

TEST(QtvlnxTables, EfiStatusNames) {
  // Indexed by the firmware's status byte. Index 0 is success and not an error, so the loop below
  // starts at 1.
  const char* errors[] = {nullptr,
                          "EFI_LOAD_ERROR",
                          "EFI_INVALID_PARAMETER",
                          "EFI_UNSUPPORTED",
                          "EFI_BAD_BUFFER_SIZE",
                          "EFI_BUFFER_TOO_SMALL",
                          "EFI_NOT_READY",
                          "EFI_DEVICE_ERROR",
                          "EFI_WRITE_PROTECTED",
                          "EFI_OUT_OF_RESOURCES",
                          "EFI_VOLUME_CORRUPTED",
                          "EFI_VOLUME_FULL",
                          "EFI_NO_MEDIA",
                          "EFI_MEDIA_CHANGED",
                          "EFI_NOT_FOUND",
                          "EFI_ACCESS_DENIED",
                          "EFI_NO_RESPONSE",
                          "EFI_NO_MAPPING",
                          "EFI_TIMEOUT",
                          "EFI_NOT_STARTED",
                          "EFI_ALREADY_STARTED",
                          "EFI_ABORTED",
                          "EFI_ICMP_ERROR",
                          "EFI_TFTP_ERROR",
                          "EFI_PROTOCOL_ERROR",
                          "EFI_INCOMPATIBLE_VERSION",
                          "EFI_SECURITY_VIOLATION",
                          "EFI_CRC_ERROR",
                          "EFI_END_OF_MEDIA"};
  for (uint8_t n = 1; n <= 0x1C; ++n) EXPECT_STREQ(GetEfiStatusName(EfiStatusOfByte(n)), errors[n]) << int(n);
  EXPECT_STREQ(GetEfiStatusName(0), "EFI_SUCCESS");
  // A zero byte must stay plain success; the other bytes become 64-bit codes with the error bit
  // set.
  EXPECT_STREQ(GetEfiStatusName(EfiStatusOfByte(0)), "EFI_SUCCESS");
  EXPECT_STREQ(GetEfiStatusName(0x800000000000001Full), "EFI_END_OF_FILE");
  EXPECT_STREQ(GetEfiStatusName(0xC000000000000000ull), "EFI_NOT_AVAILABLE_YET");
  EXPECT_STREQ(GetEfiStatusName(0xC000000000000001ull), "EFI_UNLOAD_IMAGE");
  EXPECT_STREQ(GetEfiStatusName(0x80000000C0000001ull), "EFI_DBE_EOF");
  EXPECT_STREQ(GetEfiStatusName(0x80000000C0000002ull), "EFI_DBE_BOF");
  // 0x0E without the error bit is not EFI_NOT_FOUND, and 0x1D and 0x20 lie just beside named
  // codes. None of them may borrow a neighbour's name.
  for (uint64_t v : {0x0Eull, 0x800000000000001Dull, 0x8000000000000020ull})
    EXPECT_STREQ(GetEfiStatusName(v), "Unknown Error...") << v;
}

TEST(QtvlnxPrint, LeadingXIsDropped) {
  testing::internal::CaptureStdout();
  // One "X" at the start of the format is swallowed and the rest is formatted as by printf;
  // another first letter is printed.
  gPrint("Xab%d\n", 1);
  gPrint("Yab\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ab1\nYab\n");
}

}  // namespace
}  // namespace qt
