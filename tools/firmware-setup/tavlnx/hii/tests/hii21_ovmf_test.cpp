// The UEFI 2.1 reader on the export of real firmware (OVMF), against the
// independent reader hii_walk.py: strings, languages and every question.
#include <map>
#include <set>

#include "hii_fixture.h"
#include "hii_walker.h"
#include "ovmf_setup.h"

namespace fw::tav::hii {
namespace {

// What hii_walk.py reports about an export. Lists are known by their number in the file, which is
// also the index into listGuid.
struct Reference {
  std::vector<std::string> listGuid;
  struct Text {
    size_t list;
    std::string lang;
    uint16_t id;
    std::wstring text;
  };
  std::vector<Text> texts;
  // Holds only the lists that have a class line, so its size is the number of form sets the walker
  // should find.
  std::map<size_t, uint16_t> cls;
  std::map<size_t, std::map<uint16_t, std::string>> varstores;  // by id
  struct Question {
    size_t list, form;
    uint16_t op, prompt, help, qid, varstore, offset, width;
  };
  std::vector<Question> questions;
  std::map<size_t, size_t> opcodes;  // opcode -> count in all forms packages
};

std::wstring FromHex(const std::string& h) {
  std::wstring s;
  // The script writes "-" for an empty text, because reading with >> would skip an empty word and
  // take the next field instead.
  if (h == "-") return s;
  // Four hex digits make one UTF-16 unit, low byte first: "4100" is 0x0041, the letter A.
  for (size_t i = 0; i + 3 < h.size(); i += 4)
    s.push_back(static_cast<wchar_t>(std::stoul(h.substr(i, 2), nullptr, 16) |
                                     std::stoul(h.substr(i + 2, 2), nullptr, 16) << 8));
  return s;
}

// Turns the script's lines into a Reference. Each line is a kind letter, a number and the fields
// of that kind, separated by blanks, so a name containing a blank would put the following fields
// out of step.
Reference Walk(const std::string& db) {
  Reference r;
  std::istringstream in(RunCommand(std::string("python3 ") + HII_WALK_PY + " '" + db + "' --lines"));
  std::string kind;
  while (in >> kind) {
    // The list number for every kind but "O", where it is the opcode.
    size_t n;
    in >> n;
    if (kind == "L") {
      std::string g;
      in >> g;
      // The number is not used here: the lines must come in list order for the index to be right.
      r.listGuid.push_back(g);
    } else if (kind == "T") {
      Reference::Text t{n, "", 0, L""};
      std::string hex;
      in >> t.lang >> t.id >> hex;
      t.text = FromHex(hex);
      r.texts.push_back(t);
    } else if (kind == "C") {
      in >> r.cls[n];
    } else if (kind == "O") {
      in >> r.opcodes[n];
    } else if (kind == "V") {
      uint16_t id;
      std::string name;
      in >> id >> name;
      r.varstores[n][id] = name;
    } else {
      // Every other kind is read as a question, so a new kind of line in the script needs its own
      // branch before this one.
      Reference::Question q{n, 0, 0, 0, 0, 0, 0, 0, 0};
      in >> q.form >> q.op >> q.prompt >> q.help >> q.qid >> q.varstore >> q.offset >> q.width;
      r.questions.push_back(q);
    }
  }
  return r;
}

class OvmfTest : public HiiTest {
 protected:
  std::vector<uint8_t> raw_ = ReadFile(Ovmf("HIIDB.BIN"));
};

TEST_F(OvmfTest, TheExportIsAUefi21Database) {
  // Guards the two bytes indexed below, and stops the test early if the fixture could not be read.
  ASSERT_EQ(raw_.size() > 2, true);
  EXPECT_TRUE(IsValidUefi21Pack(raw_));
  EXPECT_EQ(GetTotalPackageList(raw_), 16u);
  // The same number that the 2.0 reader takes for a table count in its own test on this export.
  EXPECT_EQ(raw_[0] | raw_[1] << 8, 42104);
  // Every variable record of VARS.BIN is read to its end.
  std::string text = RunCommand("python3 " + Ovmf("vars2model.py") + " " + Ovmf("VARS.BIN"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 41);
}

TEST_F(OvmfTest, EveryTokenGivesTheReferenceText) {
  Reference ref = Walk(Ovmf("HIIDB.BIN"));
  ASSERT_EQ(ref.listGuid.size(), 16u);
  ASSERT_GT(ref.texts.size(), 800u);
  std::vector<HiiRef> lists;
  HiiRef cur;
  while (GetNextPackageList(raw_, &cur)) lists.push_back(cur);
  ASSERT_EQ(lists.size(), 16u);
  // A lookup searches the first list of the same GUID.
  std::map<std::string, size_t> first;
  // emplace keeps the entry already there, so a GUID used twice maps to its first list. The same
  // holds for the texts two lines below.
  for (size_t i = 0; i < ref.listGuid.size(); ++i) first.emplace(ref.listGuid[i], i);
  std::map<std::tuple<size_t, std::string, uint16_t>, std::wstring> byFirst;
  for (const auto& t : ref.texts) byFirst.emplace(std::tuple{t.list, t.lang, t.id}, t.text);
  Hii().lang21Taken = true;
  size_t checked = 0;
  for (const auto& t : ref.texts) {
    Hii().lang21 = t.lang;
    // The expected text is that of the first list with the same GUID. If lists 3 and 9 shared one,
    // a token of list 9 would have to give list 3's text, or nothing when list 3 lacks that id.
    auto key = std::tuple{first[ref.listGuid[t.list]], t.lang, t.id};
    auto s = UEFI21HiiGetString(raw_, lists[t.list], t.id);
    ASSERT_EQ(s.has_value(), byFirst.count(key) == 1) << t.list << " " << t.lang << " " << t.id;
    if (s) {
      EXPECT_EQ(*s, byFirst[key]) << t.list << " " << t.lang << " " << t.id;
    }
    ++checked;
  }
  EXPECT_EQ(checked, ref.texts.size());
  // The real "en" names no package.
  Hii().lang21 = "en";
  EXPECT_FALSE(UEFI21HiiGetString(raw_, lists[5], 2).has_value());
}

TEST_F(OvmfTest, LanguagesInTheOrderFirstMet) {
  std::vector<LANGUAGE_DATA> langs;
  // The order is part of the result: a language takes its place when its first package is met, and
  // later packages in it add no entry.
  ASSERT_EQ(GetUefi21HiiLanguages(raw_, &langs), 3u);
  EXPECT_EQ(langs[0].LangCode, L"en-US");
  EXPECT_EQ(langs[0].LangString, std::optional<std::wstring>(L"english"));
  EXPECT_EQ(langs[1].LangCode, L"fr-FR");
  EXPECT_EQ(langs[1].LangString, std::optional<std::wstring>(L"Fran\u00e7ais"));
  EXPECT_EQ(langs[2].LangCode, L"x-UEFI-ns");
  EXPECT_EQ(langs[2].LangString, std::optional<std::wstring>(L"UefiNameSpace"));
}

// The export as it stands holds forms, but none that the walk accepts. The next test therefore
// works on a transformed copy.
TEST_F(OvmfTest, UntransformedExportHasNoFormSet) { EXPECT_TRUE(WalkUefi21(raw_).empty()); }

TEST_F(OvmfTest, TransformedExportMatchesTheReferenceQuestionByQuestion) {
  std::string dir = scratch_.sub("setup");
  ASSERT_TRUE(testkit::MakeOvmfSetup(OVMF_FIXTURES, dir));
  // The variables must be loaded before the walk, because a store takes its size and bytes from
  // NVRAM when it is added.
  LoadModel(dir + "/hiidb.bin", dir + "/vars.txt");
  std::vector<uint8_t> db = ReadFile(dir + "/hiidb.bin");
  ASSERT_TRUE(IsValidUefi21Pack(db));
  Reference ref = Walk(dir + "/hiidb.bin");
  size_t steps = 0;
  auto seen = WalkUefi21(db, &steps, true);
  // Every list with a forms package gives its (first) form set.
  ASSERT_EQ(seen.size(), ref.cls.size());
  // The export's deep scopes and the opcodes the walk steps over.
  EXPECT_GE(ref.opcodes[0x29], 252u);
  // Makes sure the export really contains opcodes that give no control, so that stepping over them
  // is exercised.
  for (size_t op : {0x16, 0x17, 0x1E, 0x2F, 0x40, 0x45, 0x46, 0x5B, 0x5C}) EXPECT_GT(ref.opcodes[op], 0u) << op;
  // List 6 holds two forms packages: only its first form set is walked.
  auto six = std::find_if(seen.begin(), seen.end(), [](const SeenFormSet& f) { return f.list == 6; });
  ASSERT_NE(six, seen.end());
  EXPECT_EQ(six->forms, 1);
  std::vector<Reference::Question> want;
  for (const auto& q : ref.questions)
    if (q.op == 0x05 || q.op == 0x06 || q.op == 0x07 || q.op == 0x23) want.push_back(q);
  std::vector<std::pair<size_t, const SeenControl*>> got;
  for (const auto& fs : seen)
    for (const auto& c : fs.controls) got.push_back({fs.list, &c});
  // Must stop the test on a difference: the loop indexes both lists together.
  ASSERT_EQ(got.size(), want.size());
  EXPECT_GT(got.size(), 50u);
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& w = want[i];
    const SeenControl& c = *got[i].second;
    SCOPED_TRACE("list " + std::to_string(w.list) + " question " + std::to_string(w.qid));
    EXPECT_EQ(got[i].first, w.list);
    EXPECT_EQ(c.form, w.form);
    EXPECT_EQ(c.type, w.op);
    EXPECT_EQ(c.prompt, w.prompt);
    EXPECT_EQ(c.help, w.help);
    EXPECT_EQ(c.key, w.qid);
    EXPECT_EQ(c.offset, w.offset);
    EXPECT_EQ(c.width, w.width);
    // The position names the varstore of that id, or is the list length.
    if (ref.varstores[w.list].count(w.varstore)) {
      ASSERT_LT(c.storage, c.vars.size());
      EXPECT_EQ(c.vars[c.storage].VariableID, w.varstore);
      std::string name = ref.varstores[w.list][w.varstore];
      EXPECT_EQ(c.vars[c.storage].VariableName, std::wstring(name.begin(), name.end()));
      EXPECT_EQ(c.vars[c.storage].VariableBuffer.size(), c.vars[c.storage].VariableSize);
      // AddStore sets the size to 0 for a variable that NVRAM lacks, so this shows that the value
      // was really found.
      EXPECT_GT(c.vars[c.storage].VariableSize, 0);
    } else {
      // The list length is the "not found" answer of GetVarNumFromVarID.
      EXPECT_EQ(c.storage, c.vars.size());
    }
  }
}

}  // namespace
}  // namespace fw::tav::hii
