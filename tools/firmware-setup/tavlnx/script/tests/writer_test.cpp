// The writer on the synthetic firmware: the file format (goldens checked by
// hand), the defaults lines, what is left out, and layout detection.
#include "nvar_builder.h"
#include "script_fixture.h"

namespace fw::tav::script {
namespace {

using testkit::MakeFw21;
using testkit::SynthOptions;

TEST_F(ScriptTest, ExportsMatchTheGoldensAndRepeatExactly) {
  Load(MakeFw21());
  std::string plain = Export();
  ExpectGolden("fw21.txt", plain);
  ExpectGolden("fw21-verbose.txt", Export(true));
  // A third export after a verbose one must match the first, which shows that no state left by an
  // earlier export changes a later one.
  EXPECT_EQ(Export(), plain);
  EXPECT_EQ(err_, "");
}

TEST_F(ScriptTest, Uefi20ExportsMatchTheGoldens) {
  Load(testkit::MakeFw20());
  std::string plain = Export();
  // The version is set by layout detection, so this proves that the golden comes from the UEFI 2.0
  // walk.
  EXPECT_EQ(Tav().gUEFIVersion, 0x20u);
  ExpectGolden("fw20.txt", plain);
  ExpectGolden("fw20-verbose.txt", Export(true));
  EXPECT_EQ(err_, "");
}

TEST_F(ScriptTest, TheFirmwareDirectoryExportsLikeTheInProcessFirmware) {
  std::string dir = scratch_.sub("fw21");
  hii::RunCommand(std::string(MAKE_FW21) + " '" + dir + "'");
  ASSERT_TRUE(os_.fw().load(dir));
  // The clock setting shows that the directory's knobs were loaded along with its data.
  EXPECT_EQ(os_.fw().knobs.clock, "2026-01-01T00:00:00");
  // Export reads db_, so the database just loaded has to be put there before each golden
  // comparison.
  db_ = os_.fw().hiidb;
  ExpectGolden("fw21.txt", Export());
  dir = scratch_.sub("fw20");
  hii::RunCommand(std::string(MAKE_FW20) + " '" + dir + "'");
  ASSERT_TRUE(os_.fw().load(dir));
  db_ = os_.fw().hiidb;
  ExpectGolden("fw20.txt", Export());
}

TEST_F(ScriptTest, ExportLeavesOutWhatCannotBeWritten) {
  Load(MakeFw21());
  std::string s = Export();
  for (const char* absent : {"= Ghost", "= Too Far", "Token\t=1E", "Token\t=30", "= Name", "= Password", "= Date"})
    EXPECT_EQ(s.find(absent), std::string::npos) << absent;
  // The percent sign must come through as plain text and not be taken for a format directive.
  EXPECT_NE(s.find("Setup Question\t= Rate 100%\n"), std::string::npos);
  // The one-of whose value matches no option has no asterisk.
  size_t fan = s.find("Fan Profile");
  // The search is cut off at the blank line that ends the block, because later questions do have a
  // starred option.
  EXPECT_EQ(s.substr(fan, s.find("\n\n", fan) - fan).find("*["), std::string::npos);
}

TEST_F(ScriptTest, DefaultsLinesComeFromTheStoresThatHoldTheQuestion) {
  struct {
    const char* name;
    SynthOptions options;
    const char* boot;  // Boot Mode's defaults lines
    // The keyword at the end of each pattern proves that no line stands between. Ratio has a BIOS
    // default but no MFG default even when both stores exist, so without StdDefaults its Width
    // line is followed directly by Value. The 100 is hexadecimal, 256.
    const char* ratio;
    uint8_t polarity;
  } rows[] = {
      {"both stores", {}, "BIOS Default\t=[00]Legacy\nMFG Default\t=[02]Dual\n", "BIOS Default\t=100\nValue", 1},
      {"polarity 0",
       {.polarity = 0},
       "BIOS Default\t=[00]Legacy\nMFG Default\t=[02]Dual\n",
       "BIOS Default\t=100\nValue",
       0},
      {"no MfgDefaults", {.mfgDefaults = false}, "BIOS Default\t=[00]Legacy\nOptions", "BIOS Default\t=100\nValue", 1},
      {"no StdDefaults", {.stdDefaults = false}, "Width\t=01\nMFG Default\t=[02]Dual\n", "Width\t=02\nValue", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Defaults state is shared between exports, so it is reset to keep one row's stores and
    // polarity out of the next.
    ResetDefaults();
    Load(MakeFw21(r.options));
    std::string s = Export();
    size_t boot = s.find("Boot Mode");
    EXPECT_NE(s.find(r.boot, boot), std::string::npos);
    EXPECT_NE(s.find(r.ratio, s.find("= Ratio")), std::string::npos);
    // Fan Profile's default 5 names no option: no line.
    size_t fan = s.find("Fan Profile");
    EXPECT_EQ(s.substr(fan, s.find("\n\n", fan) - fan).find("Default"), std::string::npos);
    // The polarity is read after the export, so it has to outlast the release of the defaults
    // buffers.
    EXPECT_EQ(Defaults().gu8ErasePolarity, r.polarity);
  }
}

TEST_F(ScriptTest, ADatabaseWithoutQuestionsGivesTheWarningAndTheHeadOnly) {
  testkit::Hii21Builder b;
  b.beginList(testkit::HiiGuid(1)).beginForms().formSet(testkit::HiiGuid(1), 2, 3).classGuid(1);
  b.form(1, 4).endForms().endList();
  db_ = b.bytes();
  // The form set and its form hold no control, so the walk reports nothing found, and a run that
  // is not verbose writes neither of them.
  EXPECT_EQ(Export(), "// Script File\n");
  EXPECT_EQ(err_, "WARNING: HII data does not have setup questions information\n");
}

TEST_F(ScriptTest, LayoutDetectionFollowsTheOrderThatTheFlagGives) {
  // 64 bytes: an export of one 46-byte table after its 18-byte header, and
  // one package list of 64 bytes.
  std::vector<uint8_t> both(64, 0);
  both[0] = 1;
  // A UEFI 2.1 package list starts with a 16-byte GUID followed by its length, so 64 here makes
  // one list fill the buffer. Byte 36 serves the other reading, where 18 + 46 is also 64.
  both[16] = 64;
  both[36] = 46;
  ASSERT_TRUE(hii::IsValidUefi20Pack(both));
  ASSERT_TRUE(hii::IsValidUefi21Pack(both));
  FindUefiVersion(both);
  EXPECT_EQ(Tav().gUEFIVersion, 0x20u);
  // With the same bytes valid under both layouts, only the flag can change the answer.
  Tav().gUEFI21 = true;
  FindUefiVersion(both);
  EXPECT_EQ(Tav().gUEFIVersion, 0x21u);
  std::vector<uint8_t> neither = {1, 2, 3};
  testing::internal::CaptureStderr();
  try {
    FindUefiVersion(neither);
    // Without this, a call that returned normally would skip the catch block and its status check
    // unnoticed.
    ADD_FAILURE() << "no exception";
  } catch (const EndProgram& e) {
    EXPECT_EQ(e.status(), 1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "BIOS UEFI version not supported.\n");
}

}  // namespace
}  // namespace fw::tav::script
