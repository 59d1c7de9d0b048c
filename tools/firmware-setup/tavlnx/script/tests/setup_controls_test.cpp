// The special controls on the synthetic firmware: language, boot order and
// legacy device order, on export and import, and malformed special data.
#include "script_fixture.h"

namespace fw::tav::script {
namespace {

using testkit::MakeFw21;
using testkit::SynthOptions;

// Both features are off because most tests here import what they export, and an empty legacy group
// alone makes Import return 13.
SynthOptions Parsable() { return SynthOptions{.emptyLegacyGroup = false, .unmatchedOneOf = false}; }

// Edits the first occurrence only. When the text is absent, the failure is recorded and the script
// comes back unedited, so a changed export format shows up here and not just as an odd import
// result.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? s : s.replace(at, from.size(), to);
}

std::vector<uint8_t> Bytes(const std::vector<uint8_t>& d, size_t at, size_t n) {
  return std::vector<uint8_t>(d.begin() + at, d.begin() + at + n);
}
std::vector<uint8_t> Ascii(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

class SpecialTest : public ScriptTest {
 protected:
  // The reference goes straight to the variable's stored bytes, so a test can check what an import
  // wrote and can also plant malformed data before an export.
  std::vector<uint8_t>& Data(const std::u16string& name) { return Var(name)->data; }
};

// Token and Offset are hexadecimal: Offset 14 is byte 20 of Setup, which is where the tests look
// for the language code. The token also keeps Replace from hitting another question.
const std::string kLanguage = "= Language\nToken\t=20\t// Do NOT change this line\nOffset\t=14\nWidth\t=01\n";

// The export stars Francais, so the firmware starts with fr-FR. The bracketed number picks the
// language: [05] on the first line is refused although its text says English, and the old code
// stays. Both warnings leave the import's result at 0.
TEST_F(SpecialTest, LanguageChoicesAreWrittenByTheirListPosition) {
  struct {
    const char* name;
    std::string options;  // the edited Options part
    std::vector<uint8_t> code;
    std::string out;
  } rows[] = {
      {"the first", "Options\t=*[00]English\n\t\t[01]Francais\n", Ascii("en-US"), ""},
      {"unchanged", "Options\t=[00]English\n\t\t*[01]Francais\n", Ascii("fr-FR"), ""},
      {"beyond the list", "Options\t=*[05]English\n", Ascii("fr-FR"),
       "Warning: Invalid Index value for Language Option Control\n"},
      {"with defaults", "BIOS Default\t=00\nOptions\t=*[00]English\n", Ascii("en-US"),
       "Warning : Special controls should not have BIOS/MFG defaults entry in the script file \n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Loading for each row keeps a code written by one row from satisfying the next.
    Load(MakeFw21(Parsable()));
    std::string s = Replace(Export(), kLanguage + "Options\t=[00]English\n\t\t*[01]Francais\n", kLanguage + r.options);
    ASSERT_EQ(Import(s), 0) << out_;
    EXPECT_EQ(out_, r.out);
    EXPECT_EQ(Bytes(Data(u"Setup"), 20, 5), r.code);
  }
}

TEST_F(SpecialTest, Uefi20LanguagesAreThreeCharacterCodes) {
  Load(testkit::MakeFw20());
  std::string s = Export();
  auto before = os_.fw().vars;
  // Clearing the journal leaves only the import's own writes for Writes() to report.
  os_.fw().journal.clear();
  ASSERT_EQ(Import(s), 0) << out_;
  EXPECT_EQ(Writes(), (std::vector<std::string>{"StdDefaults", "MfgDefaults"}));
  // Even the two defaults variables that were written must keep their bytes. The comparison goes
  // by index, so it also relies on the import leaving the variables in their order.
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(os_.fw().vars[i].data, before[i].data) << i;
  ASSERT_EQ(Import(Replace(s, "Options\t=[00]English\n\t\t*[01]Francais", "Options\t=*[00]English")), 0) << out_;
  // Four bytes are compared, so the zero after the three letters is checked as well.
  EXPECT_EQ(Bytes(Data(u"Setup"), 20, 4), (std::vector<uint8_t>{'e', 'n', 'g', 0}));
}

TEST_F(SpecialTest, Uefi20LangCodesWithoutSeparatorGiveNoOptions) {
  Load(testkit::MakeFw20({}, false));
  std::string s = Export();
  EXPECT_NE(s.find("= Language\nToken\t=00\t// Do NOT change this line\nOffset\t=14\nWidth\t=01\nOptions\t=\n"),
            std::string::npos)
      << s;
  // Last in the file it only warns; followed by another question it fails.
  EXPECT_EQ(Import(s), 0);
  EXPECT_NE(out_.find("Missing Current Setting"), std::string::npos);
  // The same empty Options line that was accepted at the end of the script is an error once
  // another question follows it.
  EXPECT_EQ(Import(s + "\nSetup Question\t= Next\n"), 13);
}

TEST_F(SpecialTest, ALanguagePromptHoldingADIsNotTaken) {
  Load(MakeFw21(Parsable()));
  // This is a second language question at byte 25, told apart from the one at byte 20 by its star
  // on English. Moving the star must neither fail the import nor change the stored en-US.
  std::string s =
      Replace(Export(), "Options\t=*[00]English\n\t\t[01]Francais", "Options\t=[00]English\n\t\t*[01]Francais");
  ASSERT_EQ(Import(s), 0) << out_;
  EXPECT_EQ(Bytes(Data(u"Setup"), 25, 5), Ascii("en-US"));
}

TEST_F(SpecialTest, BootOrderIsWrittenAsListedAndImportedAsU16) {
  Load(MakeFw21(Parsable()));
  std::string s = Export();
  // The closing "Setup" pins the end of the list to the start of the next question, so an extra
  // entry would make the match fail.
  const std::string three = "ListOrder\t=[0001] Disk One\n\t\t [0003] Network 100%\n\t\t [0002] USB Stick\nSetup";
  ASSERT_NE(s.find("Setup Question\t= Boot Option \nToken\t=22"), std::string::npos);
  s = Replace(s, three, "ListOrder\t=[0002] USB Stick\n\t\t [0001] Disk One\n\t\t [0003] Network 100%\nSetup");
  ASSERT_EQ(Import(s), 0) << out_;
  // Each entry takes two bytes, low byte first: 0002, 0001, 0003 become 2,0, 1,0, 3,0.
  EXPECT_EQ(Data(u"BootOrder"), (std::vector<uint8_t>{2, 0, 1, 0, 3, 0}));
}

TEST_F(SpecialTest, AMissingLoadOptionIsNotListedAndItsPlaceKeepsItsValue) {
  SynthOptions o = Parsable();
  // BootOrder still names 0002, but without its load option the export has no text for it and
  // lists two entries, not three.
  o.bootOption2 = false;
  Load(MakeFw21(o));
  std::string s = Export();
  const std::string two = "ListOrder\t=[0001] Disk One\n\t\t [0003] Network 100%\nSetup";
  ASSERT_NE(s.find(two), std::string::npos);
  // Naming 0003 twice shows that duplicates are written as they stand.
  s = Replace(s, two, "ListOrder\t=[0003] Network 100%\n\t\t [0003] Network 100%\nSetup");
  ASSERT_EQ(Import(s), 0) << out_;
  // Two entries written over four bytes; the third keeps 0002.
  EXPECT_EQ(Data(u"BootOrder"), (std::vector<uint8_t>{3, 0, 3, 0, 2, 0}));
}

TEST_F(SpecialTest, LegacyGroupsAreRebuiltAndWrittenOnceAfterTheLast) {
  Load(MakeFw21(Parsable()));
  std::string s = Export();
  EXPECT_NE(s.find("Setup Question\t= BBS_TYPE_BEV Legacy Priority\n"), std::string::npos);
  s = Replace(s, "ListOrder\t=[0000]BBS_TYPE_FLOPPY0000\n\t\t[0001]BBS_TYPE_FLOPPY0001",
              "ListOrder\t=[0001]BBS_TYPE_FLOPPY0001\n\t\t[0000]BBS_TYPE_FLOPPY0000");
  // A count mismatch: the hard-drive group stays.
  s = Replace(s, "ListOrder\t=[0002]BBS_TYPE_HARDDRIVE0002\n\t\t[0003]BBS_TYPE_HARDDRIVE0003",
              "ListOrder\t=[0003]BBS_TYPE_HARDDRIVE0003");
  // A question naming no type is taken and changes nothing.
  s += "\nSetup Question\t= NONE Legacy Priority\nToken\t=23\nOffset\t=00\nWidth\t=00\nListOrder\t=[0009]x\n";
  std::vector<uint8_t> want = Data(u"LegacyDevOrder");
  // Bytes 6 and 8 are the low bytes of the two floppy entries. They held 0 and 1, and the swapped
  // list exchanges them; every other byte must stay.
  want[6] = 1, want[8] = 0;
  os_.fw().journal.clear();
  ASSERT_EQ(Import(s), 0) << out_;
  EXPECT_EQ(Data(u"LegacyDevOrder"), want);
  std::vector<std::string> writes = Writes();
  // Three edited or added legacy questions still result in a single write of the variable.
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "LegacyDevOrder"), 1);
}

TEST_F(SpecialTest, AnEmptyLegacyGroupGivesABlockThatFailsToParse) {
  SynthOptions o = Parsable();
  o.emptyLegacyGroup = true;
  Load(MakeFw21(o));
  std::string s = Export();
  EXPECT_NE(
      s.find("= BBS_TYPE_CDROM Legacy Priority\nToken\t=23\t// Do NOT change this line\nOffset\t=00\nWidth\t=00\n\n"),
      std::string::npos);
  // The exported block ends after Width with no ListOrder line, and the import answers that with
  // 13.
  EXPECT_EQ(Import(s), 13);
}

TEST_F(SpecialTest, MalformedSpecialVariablesAreReadWithinTheirBounds) {
  struct {
    const char* name;
    std::vector<uint8_t> legacy;
    size_t blocks;
  } rows[] = {
      {"Length 0", {1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 4, 0, 7, 0, 8, 0}, 0},
      {"Length 1", {1, 0, 0, 0, 1, 0, 1, 0}, 0},
      {"past the data", {1, 0, 0, 0, 4, 0, 1, 0, 2, 0, 2, 0, 0, 0, 9, 0, 1}, 1},
      {"a short tail", {1, 0, 0, 0, 2, 0, 5, 5}, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Load(MakeFw21(Parsable()));
    Data(u"LegacyDevOrder") = r.legacy;
    // The load option's text has two whole UTF-16 units and half of a third. The half is dropped,
    // so the list shows AB.
    Data(u"Boot0001") = {1, 0, 0, 0, 0, 0, 'A', 0, 'B', 0, 'C'};  // no NUL, an odd byte
    std::string s = Export();
    size_t n = 0;
    for (size_t at = s.find("Legacy Priority"); at != std::string::npos; at = s.find("Legacy Priority", at + 1)) ++n;
    EXPECT_EQ(n, r.blocks);
    EXPECT_NE(s.find("ListOrder\t=[0001] AB\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace fw::tav::script
