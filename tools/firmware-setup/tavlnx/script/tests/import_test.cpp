// The importer on the synthetic firmware: values, warnings, defaults, the
// journal of writes, and the indexed matcher against the plain scan.
#include "script_fixture.h"

namespace fw::tav::script {
namespace {

using testkit::MakeFw21;
using testkit::SynthOptions;

// The firmware that exports a script which parses back unchanged.
SynthOptions RoundTrip() { return SynthOptions{.emptyLegacyGroup = false, .unmatchedOneOf = false}; }

// Replaces the first `from` after the block of question `q`.
std::string Edit(std::string s, const std::string& q, const std::string& from, const std::string& to) {
  // The newline after the name makes the match exact, so editing "Question 1" cannot land in
  // "Question 10". Only the first block with that prompt is found. The second search starts there
  // but does not stop at the end of the block: if the block lacks the text, the next block that
  // has it is changed instead.
  size_t at = s.find("Setup Question\t= " + q + "\n");
  EXPECT_NE(at, std::string::npos) << q;
  at = s.find(from, at);
  EXPECT_NE(at, std::string::npos) << from;
  // Both lookups use EXPECT because a function that returns a string cannot use ASSERT. A failed
  // lookup therefore reaches this replace with npos, which throws out_of_range.
  return s.replace(at, from.size(), to);
}

// The offset 0f is byte 15 of Setup, where the second Quiet Boot lives. Every import of a script
// with that question gives this warning even if nothing was edited, so tests that expect no other
// message compare with exactly this text.
const std::string kDuplicate =
    "WARNING : Multiple instances of the setup question <Quiet Boot> exist in the BIOS. The value for the "
    "duplicate instance of the question has not been modified (variable: Setup, GUID: "
    "ec87d643-eba4-4bb5-a1e5-3f3e36b20da9, offset: 0f).\n";

// Each test loads synthetic firmware, exports a script, edits its text and imports it, then looks
// at the variable bytes, the captured streams or the journal.
class ImportTest : public ScriptTest {
 protected:
  // Returns a copy, so a result taken before an import stays as it was. Setup must exist, as Var
  // gives a null pointer for an absent name.
  std::vector<uint8_t> SetupVar() { return Var(u"Setup")->data; }
  // Gives the decoder's printed text for one defaults store. The temporary stream closes at the
  // end of its statement, so the file is complete before the command reads it. The polarity must
  // be the one the store was built with.
  std::string Decode(const std::u16string& store, int polarity) {
    std::string path = scratch_.sub("d") + "/store.bin";
    const auto& d = Var(store)->data;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), d.size());
    return hii::RunCommand(std::string("python3 ") + NVAR_DECODE_PY + " " + path + " " + std::to_string(polarity));
  }
  // Forgets earlier writes, so that Writes() lists those of the next import alone.
  void ClearJournal() { os_.fw().journal.clear(); }
  // Imports s with the index and with the plain scan from the same state:
  // the variable and the messages of both.
  void CompareMatchers(const std::string& s) {
    // A full copy of the variables. Both rounds start from it; without that the second matcher
    // would work on values the first had already changed.
    auto base = os_.fw().vars;
    std::vector<std::vector<uint8_t>> results;
    std::vector<std::string> messages;
    for (bool indexed : {true, false}) {
      os_.fw().vars = base;
      UseQuestionIndex(indexed);
      ASSERT_EQ(Import(s), 0) << out_.substr(0, 300);
      results.push_back(SetupVar());
      messages.push_back(err_ + out_);
    }
    // Equal results alone would also hold if neither matcher did anything. The check against the
    // base and the search for a range warning rule that out, so a script passed here must change
    // Setup and also hold a value above its maximum.
    EXPECT_EQ(results[0], results[1]);
    auto setup = std::find_if(base.begin(), base.end(), [](const model::Variable& v) { return v.name == u"Setup"; });
    EXPECT_NE(results[0], setup->data);
    EXPECT_EQ(messages[0], messages[1]);
    EXPECT_NE(messages[0].find("maximum range"), std::string::npos);
  }
};

TEST_F(ImportTest, AnUnchangedImportChangesNoByteAndWritesBothStores) {
  Load(MakeFw21(RoundTrip()));
  std::string script = Export();
  auto before = os_.fw().vars;
  ClearJournal();
  ASSERT_EQ(Import(script), 0) << out_;
  EXPECT_EQ(err_, kDuplicate);
  // The journal shows the two defaults stores written even though their bytes end up equal, while
  // Setup is not written at all.
  EXPECT_EQ(Writes(), (std::vector<std::string>{"StdDefaults", "MfgDefaults"}));
  ASSERT_EQ(os_.fw().vars.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(os_.fw().vars[i].data, before[i].data) << i;
}

TEST_F(ImportTest, ValuesLandAtTheirOffsetAndWidth) {
  Load(MakeFw21(RoundTrip()));
  std::string s = Export();
  s = Edit(s, "Timeout", "Value\t=5", "Value\t=7");
  s = Edit(s, "Ratio", "Value\t=234", "Value\t=fed");
  s = Edit(s, "Limit", "Value\t=abcd", "Value\t=1234");
  // The mark moves in two edits, first onto Legacy and then off UEFI. With both options marked the
  // parser would reject the script.
  s = Edit(s, "Boot Mode", "[00]Legacy\t", "*[00]Legacy\t");
  s = Edit(s, "Boot Mode", "*[01]UEFI", "[01]UEFI");
  s = Edit(s, "Device List", "[01]Disk\n         [02]Net", "[02]Net\n         [01]Disk");
  ASSERT_EQ(Import(s), 0) << out_;
  auto d = SetupVar();
  EXPECT_EQ(d[0], 0);
  EXPECT_EQ(d[3], 7);
  // Values in the script are hexadecimal and stored low byte first: fed fills the two bytes from
  // offset 4 as ED 0F, and 1234 fills the four from offset 6 as 34 12 00 00.
  EXPECT_EQ(d[4], 0xED);
  EXPECT_EQ(d[5], 0x0F);
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + 6, d.begin() + 10), (std::vector<uint8_t>{0x34, 0x12, 0, 0}));
  // A list is stored as one byte per entry in script order, so swapping Disk and Net turns 1, 2, 3
  // into 2, 1, 3.
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + 10, d.begin() + 13), (std::vector<uint8_t>{2, 1, 3}));
  EXPECT_EQ(err_, kDuplicate);
}

// A refused control is a warning and not a failure: the import still returns 0 and goes on to the
// later questions, which is why the duplicate warning follows each row's own.
TEST_F(ImportTest, WarningsLeaveTheirControlUnchanged) {
  struct {
    const char* name;
    const char* q;
    std::string from, to;
    std::string warning;
    size_t at;  // the byte that keeps its value
  } rows[] = {
      {"above the maximum", "Timeout", "Value\t=5", "Value\t=1f",
       "WARNING : Value for control (Timeout) not updated as the value/defaults specified in the script file exceeds "
       "the maximum range (1e).\n",
       3},
      {"a default above the maximum", "Timeout", "BIOS Default\t=0A", "BIOS Default\t=20",
       "WARNING : Value for control (Timeout) not updated as the value/defaults specified in the script file exceeds "
       "the maximum range (1e).\n",
       3},
      {"width mismatch", "Timeout", "Width\t=01\nBIOS Default\t=0A\nMFG Default\t=14\nValue\t=5",
       "Width\t=02\nValue\t=6", "WARNING : DataWidth mismatch for setup question Timeout \n", 3},
      {"too many list entries", "Device List", "[03]Usb", "[03]Usb\n         [04]More",
       "WARNING : Too many list entries for setup question Device List\n", 10},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Loaded anew for each row, so no row sees what an earlier import left behind.
    Load(MakeFw21(RoundTrip()));
    std::string s = Edit(Export(), r.q, r.from, r.to);
    uint8_t was = SetupVar()[r.at];
    ASSERT_EQ(Import(s), 0) << out_;
    EXPECT_EQ(err_, r.warning + kDuplicate);
    EXPECT_EQ(SetupVar()[r.at], was);
  }
}

// The script names two entries for a three-byte list. They fill bytes 10 and 11, and byte 12 keeps
// its 3.
TEST_F(ImportTest, FewerListEntriesKeepTheBytesBeyond) {
  Load(MakeFw21(RoundTrip()));
  std::string s =
      Edit(Export(), "Device List", "[01]Disk\n         [02]Net\n         [03]Usb", "[02]Net\n         [01]Disk");
  ASSERT_EQ(Import(s), 0) << out_;
  auto d = SetupVar();
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + 10, d.begin() + 13), (std::vector<uint8_t>{2, 1, 3}));
}

TEST_F(ImportTest, TheRepeatedQuestionIsWrittenOnceAndWarnsAtTheSecondPlace) {
  Load(MakeFw21(RoundTrip()));
  std::string s = Edit(Export(), "Quiet Boot", "Value\t=1", "Value\t=0");
  ASSERT_EQ(Import(s), 0) << out_;
  // The edit reaches the first Quiet Boot at byte 2. The second, at byte 15, keeps its 2 and is
  // only named in the warning.
  EXPECT_EQ(SetupVar()[2], 0);
  EXPECT_EQ(SetupVar()[15], 2);
  EXPECT_EQ(err_, kDuplicate);
}

TEST_F(ImportTest, DefaultsGoToTheirStoresOrWarn) {
  for (bool stores : {true, false}) {
    SCOPED_TRACE(stores);
    SynthOptions o = RoundTrip();
    Load(MakeFw21(o));
    std::string s =
        Edit(Export(), "Timeout", "BIOS Default\t=0A\nMFG Default\t=14", "BIOS Default\t=0B\nMFG Default\t=15");
    // The script was exported while the stores existed, so it still carries the edited defaults
    // when the firmware is loaded again without them.
    if (!stores) {
      o.stdDefaults = o.mfgDefaults = false;
      Load(MakeFw21(o));
    }
    ASSERT_EQ(Import(s), 0) << out_;
    if (stores) {
      EXPECT_EQ(err_, kDuplicate);
      // Defaults are hexadecimal too: the edited 0B and 15 appear as 0b and 15 in the decoded
      // records.
      EXPECT_NE(Decode(u"StdDefaults", 1).find("\t0005000b0001"), std::string::npos) << Decode(u"StdDefaults", 1);
      EXPECT_NE(Decode(u"MfgDefaults", 1).find("\t02050015"), std::string::npos) << Decode(u"MfgDefaults", 1);
    } else {
      EXPECT_NE(err_.find("Warning : Failed to update BIOS defaults for Timeout\nWarning : Failed to update MFG "
                          "defaults for Timeout\n"),
                std::string::npos);
    }
    // Changing defaults must not touch the current value, with or without the stores.
    EXPECT_EQ(SetupVar()[3], 5);
  }
}

TEST_F(ImportTest, APolarityZeroStoreKeepsItsPolarity) {
  Load(MakeFw21(SynthOptions{.polarity = 0, .emptyLegacyGroup = false, .unmatchedOneOf = false}));
  std::string s = Edit(Export(), "Timeout", "BIOS Default\t=0A", "BIOS Default\t=0C");
  ASSERT_EQ(Import(s), 0) << out_;
  // The polarity is the one found in the store, and the decoder is given the same 0 to read the
  // rewritten image.
  EXPECT_EQ(Defaults().gu8ErasePolarity, 0);
  std::string decoded = Decode(u"StdDefaults", 0);
  EXPECT_NE(decoded.find("Setup\t"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("\t0005000c0001"), std::string::npos) << decoded;
  // The erased tail stays 0x00.
  const auto& img = Var(u"StdDefaults")->data;
  EXPECT_EQ(img[img.size() - 17], 0);
}

TEST_F(ImportTest, FixedTokenQuestionsAreNeverTaken) {
  Load(MakeFw21(RoundTrip()));
  // The block parses, hence status 0, but its value 9 must not reach the Timeout byte, which stays
  // 5.
  ASSERT_EQ(Import("// Script\n\nFixed Token\t=13\nValue\t=9\n"), 0) << out_;
  EXPECT_EQ(SetupVar()[3], 5);
}

TEST_F(ImportTest, TheExportedUnmatchedOneOfFailsToParse) {
  // With the default options the firmware holds a one-of whose value matches no option. Its export
  // marks none with an asterisk, and the parser stops with 13 before any setting is imported.
  // RoundTrip() exists to avoid this.
  Load(MakeFw21());
  EXPECT_EQ(Import(Export()), 13);
  EXPECT_NE(out_.find("\nWarning in line "), std::string::npos);
  EXPECT_NE(out_.find("Missing Current Setting \"*\"\n\n- ERROR: Script file error."), std::string::npos) << out_;
}

TEST_F(ImportTest, TheIndexAndThePlainScanAgree) {
  Load(MakeFw21(RoundTrip()));
  std::string s = Export();
  s = Edit(s, "Quiet Boot", "Value\t=1", "Value\t=0");
  // 1f is above the maximum of 1e and yields the range warning CompareMatchers asks for; the other
  // two edits change Setup.
  s = Edit(s, "Timeout", "Value\t=5", "Value\t=1f");
  s = Edit(s, "Ratio", "Value\t=234", "Value\t=99");
  s += s;  // every question twice
  CompareMatchers(s);
}

TEST_F(ImportTest, TheIndexAndThePlainScanAgreeOnAGeneratedDatabase) {
  Load(testkit::MakeGeneratedFw21(2000));
  std::string s = Export();
  // Every tenth numeric raised, every seventh beyond its maximum, a few widths wrong.
  for (uint32_t i = 1; i < 2000; i += 10) s = Edit(s, "Question " + std::to_string(i), "Value\t=", "Value\t=1");
  // The digit goes in front of the exported value, so a 5 would become f5. This pass takes 3, 17,
  // 31 and so on; question 31 was also in the pass before and gets both digits, f before 1.
  for (uint32_t i = 3; i < 2000; i += 14) s = Edit(s, "Question " + std::to_string(i), "Value\t=", "Value\t=f");
  for (uint32_t i = 5; i < 2000; i += 100) s = Edit(s, "Question " + std::to_string(i), "Width\t=01", "Width\t=02");
  // The copy starts at the first question, leaving the script's head out. The edits come before it
  // so that both copies carry them.
  s += s.substr(s.find("\nSetup Question"));  // each question a second time
  CompareMatchers(s);
}

}  // namespace
}  // namespace fw::tav::script
