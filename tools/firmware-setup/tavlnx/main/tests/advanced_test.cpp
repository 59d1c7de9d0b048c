// The advanced script through TAVLNX_64-model: export against goldens, an
// edited script imported and exported again, and the real OVMF data.
#include <cstring>
#include <set>

#include "tav_harness.h"

namespace fw::tav::test {
namespace {

struct Edit {
  std::string from, to;
};

// The text with its date line taken out (the clock is pinned, but the line
// is the one that may differ between runs made on other days).
std::string NoDate(const std::string& s) {
  std::string out;
  for (const auto& l : Lines(s))
    if (l.rfind("// Created on ", 0) != 0 && l.rfind("// Script File Name : ", 0) != 0) out += l + "\n";
  return out;
}

std::string Apply(std::string text, const std::vector<Edit>& edits) {
  for (const auto& e : edits) {
    size_t at = text.find(e.from);
    EXPECT_NE(at, std::string::npos) << e.from;
    if (at == std::string::npos) continue;
    EXPECT_EQ(text.find(e.from, at + 1), std::string::npos) << "not unique: " << e.from;
    text.replace(at, e.from.size(), e.to);
  }
  return text;
}

// The data of one variable of vars.txt, in hex.
std::string VarHex(const TavMachine& m, const std::string& name) {
  for (const auto& l : Lines(m.state("vars.txt"))) {
    std::vector<std::string> f;
    std::istringstream in(l);
    for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
    if (f.size() >= 4 && f[1] == name) return f[3];
  }
  return "";
}

struct Layout {
  Fw fw;
  const char* golden;
  std::vector<Edit> edits;
  std::vector<std::pair<size_t, std::string>> setupBytes;  // offset -> hex bytes after the import
  // An ordered list reordered: it lands in the variable, but the writer
  // lists an ordered list in the order of its options, so it is checked apart.
  std::vector<Edit> reorder;
  std::pair<size_t, std::string> reordered;
};

const std::vector<Layout>& Layouts() {
  static const std::vector<Layout> layouts = {
      {Fw::Fw21,
       "fw21-a.txt",
       {
           {"Options\t=[00]Legacy\t// Move \"*\" to the desired Option\n         *[01]UEFI\n         [02]Dual",
            "Options\t=[00]Legacy\t// Move \"*\" to the desired Option\n         [01]UEFI\n         *[02]Dual"},
           {"Options\t=[00]Quiet\t// Move \"*\" to the desired Option\n         [01]Loud",
            "Options\t=[00]Quiet\t// Move \"*\" to the desired Option\n         *[01]Loud"},
           {"BIOS Default\t=0A\nMFG Default\t=14\nValue\t=5", "BIOS Default\t=0B\nMFG Default\t=15\nValue\t=7"},
           {"Options\t=[00]English\n\t\t*[01]Francais", "Options\t=*[00]English\n\t\t[01]Francais"},
           {"ListOrder\t=[0001] Disk One\n\t\t [0003] Network 100%\n\t\t [0002] USB Stick",
            "ListOrder\t=[0002] USB Stick\n\t\t [0001] Disk One\n\t\t [0003] Network 100%"},
       },
       {{0, "0201"}, {3, "07"}},
       {{"ListOrder\t=[01]Disk\n         [02]Net\n         [03]Usb",
         "ListOrder\t=[03]Usb\n         [01]Disk\n         [02]Net"}},
       {0x0A, "030102"}},
      {Fw::Fw20,
       "fw20-a.txt",
       {
           {"Options\t=[00]Legacy\t// Move \"*\" to the desired Option\n         *[01]UEFI",
            "Options\t=*[00]Legacy\t// Move \"*\" to the desired Option\n         [01]UEFI"},
           {"BIOS Default\t=0A\nMFG Default\t=0A\nValue\t=5", "BIOS Default\t=0C\nMFG Default\t=0D\nValue\t=6"},
           {"Options\t=[00]English\n\t\t*[01]Francais", "Options\t=*[00]English\n\t\t[01]Francais"},
       },
       {{0, "00"}, {3, "06"}},
       {},
       {}},
  };
  return layouts;
}

TEST(TavlnxAdvanced, EditedScriptRoundTripsOnBothLayouts) {
  for (const auto& layout : Layouts()) {
    SCOPED_TRACE(layout.golden);
    TavMachine m(layout.fw, {}, "no-empty-group");
    Outcome r = m.tav({"/o", "/s", "a.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "\nScript file exported successfully.\n"));
    std::string a = m.read("a.txt");
    EXPECT_TRUE(Has(a, "// Script File Name : a.txt\n// Created on 01/01/26at 00:00:00\t\n"));
    ExpectGolden(layout.golden, NoDate(a));

    std::string edited = Apply(a, layout.edits);
    m.write("a.txt", edited);
    r = m.tav({"/i", "/s", "a.txt"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "\nScript file imported successfully.\n"));
    std::string setup = VarHex(m, "Setup");
    for (const auto& [offset, bytes] : layout.setupBytes) EXPECT_EQ(setup.substr(2 * offset, bytes.size()), bytes);

    r = m.tav({"/o", "/s", "b.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string b = m.read("b.txt");
    EXPECT_EQ(NoDate(b), NoDate(edited));

    // An unchanged script writes only the two default stores.
    size_t before = m.writes().size();
    r = m.tav({"/i", "/s", "b.txt"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto names = m.writtenNames();
    EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<long>(before), names.end()),
              (std::vector<std::string>{"StdDefaults", "MfgDefaults"}));

    if (layout.reorder.empty()) continue;
    m.write("b.txt", Apply(b, layout.reorder));
    ASSERT_EQ(m.tav({"/i", "/s", "b.txt"}).status, 0);
    EXPECT_EQ(VarHex(m, "Setup").substr(2 * layout.reordered.first, layout.reordered.second.size()),
              layout.reordered.second);
  }
}

TEST(TavlnxAdvanced, ExportWithAnHiiDumpWritesBoth) {
  TavMachine m(Fw::Fw21);
  Outcome r = m.tav({"/o", "/s", "a.txt", "/h", "h.bin", "/v"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(m.read("h.bin"), m.state("hiidb.bin"));
  std::string crc = Shell("python3 '" TAV_CRC_PY "' '" + m.path("h.bin") + "'");
  crc.resize(crc.find_first_of("\n") == std::string::npos ? crc.size() : crc.find('\n'));
  for (auto& c : crc) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(Has(m.read("a.txt"), "// ZERURA Utility. Ver 2.00.1005\n\r\nHIICrc32 = " + crc + "\r\n"));
}

// Gives each one-of that names no current option its first option, as a
// user must before the script can be imported.
std::string MarkFirstOptions(const std::string& s) {
  std::string out;
  bool inOptions = false, marked = false;
  std::vector<std::string> block;
  for (const auto& l : Lines(s)) {
    if (l.rfind("Options\t=", 0) == 0) {
      inOptions = true;
      marked = Has(l, "*[");
      block = {l};
      continue;
    }
    if (inOptions && !l.empty() && (l[0] == ' ' || l[0] == '\t')) {
      marked = marked || Has(l, "*[");
      block.push_back(l);
      continue;
    }
    if (inOptions) {
      if (!marked) block[0].insert(std::strlen("Options\t="), "*");
      for (const auto& b : block) out += b + "\n";
      inOptions = false;
    }
    out += l + "\n";
  }
  for (size_t i = 0; inOptions && i < block.size(); ++i) out += (i == 0 && !marked ? "*" : "") + block[i] + "\n";
  return out;
}

TEST(TavlnxAdvanced, OvmfSetupPromptsRoundTripAndANumericLandsAtItsOffset) {
  TavMachine m(Fw::OvmfSetup);
  Outcome r = m.tav({"/o", "/s", "s.txt", "/u"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string s = m.read("s.txt");

  // Every prompt is one of the independent reader's en-US strings.
  std::set<std::string> english = testkit::HiiWalkEnglish(HII_WALK_PY, m.dir() + "/hiidb.bin");
  size_t prompts = 0;
  for (const auto& l : Lines(s))
    if (l.rfind("Setup Question\t= ", 0) == 0) {
      ++prompts;
      EXPECT_TRUE(english.count(l.substr(std::strlen("Setup Question\t= ")))) << l;
    }
  EXPECT_GT(prompts, 50u);

  // Made importable, imported, exported: the same file from then on.
  m.write("s.txt", MarkFirstOptions(s));
  ASSERT_EQ(m.tav({"/i", "/s", "s.txt"}).status, 0);
  ASSERT_EQ(m.tav({"/o", "/s", "s.txt"}).status, 0);
  std::string settled = m.read("s.txt");
  r = m.tav({"/i", "/s", "s.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(m.tav({"/o", "/s", "s.txt"}).status, 0);
  EXPECT_EQ(NoDate(m.read("s.txt")), NoDate(settled));

  // One iSCSI numeric changed lands at its offset in the iSCSI variable.
  const std::string retry =
      "Setup Question\t= Connection Retry Count\nToken\t=03\t// Do NOT change this line\nOffset\t=1DA\n"
      "Width\t=01\nValue\t=";
  size_t at = settled.find(retry);
  ASSERT_NE(at, std::string::npos);
  size_t end = settled.find('\n', at + retry.size());
  m.write("s.txt", settled.substr(0, at + retry.size()) + "5" + settled.substr(end));
  r = m.tav({"/i", "/s", "s.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(VarHex(m, "ISCSI_CONFIG_IFR_NVDATA").substr(2 * 0x1DA, 2), "05");
}

TEST(TavlnxAdvanced, OvmfRawHasNoSetupQuestions) {
  TavMachine m(Fw::OvmfRaw);
  Outcome r = m.tav({"/o", "/s", "s.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "WARNING: HII data does not have setup questions information\n"));
}

}  // namespace
}  // namespace fw::tav::test
