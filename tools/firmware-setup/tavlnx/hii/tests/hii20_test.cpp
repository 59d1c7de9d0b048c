// The UEFI 2.0 reader on built exports: the hand-written anchors the
// builder must reproduce, validity, questions, conditions and strings.
#include "hii20_builder.h"
#include "hii_fixture.h"
#include "hii_walker.h"

namespace fw::tav::hii {
namespace {

using testkit::Bytes;
using testkit::FromHexText;
using testkit::Hii20Builder;
using testkit::HiiGuid;
using testkit::Ifr20;
using testkit::StringPack20;

// The anchors are stored as hex text, so they are decoded before being compared with the builder's
// bytes.
Bytes Anchor(const char* name) {
  auto raw = ReadFile(std::string(HII20_FIXTURES) + "/" + name);
  return FromHexText(std::string(raw.begin(), raw.end()));
}

// Several tests share this form set, and DamagedExportsEndTheWalk patches it at fixed offsets.
// Adding, removing or resizing an opcode moves those offsets and also breaks the comparison with
// formset_class1.hex.
Ifr20 AnchorFormSet() {
  Ifr20 f;
  f.formSet(HiiGuid(0x21), 2, 3, 1, 0, 8).form(1, 4).oneOf(0, 1, 5, 6).option(7, 0, 1).option(8, 1, 0).endOneOf();
  f.checkBox(1, 1, 9, 10, 1, 0x10).endForm().endFormSet();
  return f;
}

// Token 0 is empty in both languages and token 1 is the only text, so each pack has two string
// pointers.
std::vector<Bytes> AnchorStrings() {
  return {StringPack20(u"eng", u"English", {u"", u"Yes"}), StringPack20(u"fra", u"Francais", {u"", u"Oui"})};
}

std::vector<Walked20> Walk20(HiiDb db, size_t limit = 10000) {
  size_t steps = 0;
  auto out = WalkUefi20(db, limit, &steps);
  // A walk that only stopped because it used up its steps fails here, so an endless loop over bad
  // data shows up as a test failure.
  EXPECT_LT(steps, limit);
  return out;
}

using Hii20Test = HiiTest;

// The other tests take their input from the builder. Checking it against bytes written by hand
// keeps a mistake shared by builder and reader from passing unnoticed.
TEST_F(Hii20Test, BuilderReproducesTheHandWrittenAnchors) {
  testkit::TableHeader20 h{3, HiiGuid(0x20), 500, 46, 256, 0, 0, 0, 2};
  EXPECT_EQ(h.bytes(), Anchor("table_header.hex"));
  EXPECT_EQ(AnchorFormSet().pack(), Anchor("formset_class1.hex"));
  Bytes strings;
  for (const auto& p : AnchorStrings()) strings.insert(strings.end(), p.begin(), p.end());
  EXPECT_EQ(strings, Anchor("strings_two_languages.hex"));
}

TEST_F(Hii20Test, ValidityCountsTablesAgainstTheHeader) {
  Hii20Builder b;
  // The second table has neither forms nor strings, so it is just its 46-byte header and the last
  // thing in the export.
  b.table(1, HiiGuid(1), AnchorFormSet().pack(), AnchorStrings()).table(2, HiiGuid(2), {}, {});
  Bytes two = b.bytes();
  Hii20Builder z;
  z.table(1, HiiGuid(1), {}, {});
  Bytes zero = z.bytes();
  zero[18 + 18] = 0;  // DataTableSize 0: counts as the 46-byte header
  // Takes 30 of the last table's 46 bytes, which leaves a header that is itself incomplete. It
  // still counts as seen.
  Bytes cut(two.begin(), two.end() - 30);
  Bytes tail = two;
  // Ten zero bytes cannot hold another header, yet the reader counts the attempt: three seen where
  // two are declared.
  tail.insert(tail.end(), 10, 0);
  struct {
    // The argument of bytes() in the rows replaces the table count that the export declares, so
    // the tables stay the same and only the count is wrong.
    const char* name;
    Bytes db;
    bool valid;
    uint32_t seen;
  } rows[] = {{"two tables", two, true, 2},           {"more tables than declared", b.bytes(1), false, 2},
              {"fewer tables", b.bytes(3), false, 2}, {"DataTableSize 0", zero, true, 1},
              {"last table cut", cut, false, 2},      {"a header past the end", tail, false, 3}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Bytes exact(r.db);
    uint32_t seen = 0;
    EXPECT_EQ(IsValidUefi20Pack(exact, &seen), r.valid);
    EXPECT_EQ(seen, r.seen);
  }
  auto ovmf = ReadFile(Ovmf("HIIDB.BIN"));
  uint32_t seen = 0;
  // Real firmware in the 2.1 layout must not pass as 2.0. Its first two bytes, read as a table
  // count, give 42104, while only two tables are met before the data stops making sense.
  EXPECT_FALSE(IsValidUefi20Pack(ovmf, &seen));
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(GetNumberOfDataTable(ovmf), 42104u);
}

// The store must be skipped along with the questions: a form set that is not shown may not leave a
// variable in the list, where it would shift the positions of later ones.
TEST_F(Hii20Test, AFormSetOfClassZeroGivesNothing) {
  Ifr20 f;
  f.formSet(HiiGuid(3), 2, 3, 0, 0, 0).varStore(HiiGuid(4), 1, 4, "Other").form(1, 4).checkBox(0, 1, 5, 6, 0, 0);
  f.endForm().endFormSet();
  Hii20Builder b;
  b.table(1, HiiGuid(1), f.pack(), {});
  auto db = b.bytes();
  EXPECT_TRUE(Walk20(db).empty());
  EXPECT_TRUE(Hii().gVariable.empty());
}

TEST_F(Hii20Test, QuestionsCarryTheirFieldsDefaultsAndOptions) {
  Ifr20 f = AnchorFormSet();
  Ifr20 g;
  g.formSet(HiiGuid(5), 2, 3, 1, 2, 8).form(1, 4);
  // The single default of the numeric, 5, is expected as both the optimal and the fail-safe value.
  // A checkbox instead has one flag bit for each, so flags 2 gives 0 and 1.
  g.numeric(2, 2, 11, 12, 0x20, 1, 9, 5).checkBox(4, 1, 13, 14, 2, 0x21);
  // The raw TEXT opcode holds 34 12 78 56, which read as two little-endian fields gives option
  // 0x1234 with value 0x5678.
  g.oneOf(5, 1, 15, 16).option(17, 3).op(0x03, {0x34, 0x12, 0x78, 0x56, 0x09}).option(18, 4).endOneOf();
  g.question(0x1C, 6, 8, 19, 20, 0x22, {1, 8}).question(0x08, 7, 8, 19, 20, 0, {1, 8, 0, 0});
  // Room for three entries but only two options, so the expected width of 3 can only come from the
  // opcode and not from counting options.
  g.question(0x1A, 8, 2, 19, 20, 0).question(0x1B, 9, 2, 19, 20, 0).orderedList(10, 3, 21, 22).option(23, 1);
  g.option(24, 2).endOneOf().endForm().endFormSet();
  Hii20Builder b;
  b.table(1, HiiGuid(1), g.pack(), {});
  auto db = b.bytes();
  auto w = Walk20(db);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].cls, 1);
  const auto& c = w[0].controls;
  ASSERT_EQ(c.size(), 4u);  // no string, password, date or time
  EXPECT_EQ(c[0]->ControlType, 0x07);
  EXPECT_EQ(c[0]->ControlKey, 0x20);
  EXPECT_EQ(c[0]->DataOffset, 2);
  EXPECT_EQ(c[0]->DataWidth, 2);
  EXPECT_EQ(c[0]->ControlPrompt, 11);
  EXPECT_EQ(c[0]->ValueInfo->MinValue, 1);
  EXPECT_EQ(c[0]->ValueInfo->MaxValue, 9);
  EXPECT_EQ(c[0]->ValueInfo->OptimalDefaults, 5u);
  EXPECT_EQ(c[0]->ValueInfo->FailSafeDefaults, 5u);
  EXPECT_EQ(c[1]->ValueInfo->OptimalDefaults, 0u);  // CHECKBOX flags 2: only bit 1
  EXPECT_EQ(c[1]->ValueInfo->FailSafeDefaults, 1u);
  EXPECT_EQ(c[1]->ControlKey, 0x21);
  // The TEXT inside the option list is read as an option too.
  std::vector<std::pair<uint16_t, uint16_t>> opts;
  // The list is singly linked in the order of the opcodes, and the comparison below depends on
  // that order.
  for (auto* o = c[2]->ValueInfo->Options.get(); o; o = o->Next.get()) opts.push_back({o->Option, o->Value});
  EXPECT_EQ(opts, (std::vector<std::pair<uint16_t, uint16_t>>{{17, 3}, {0x1234, 0x5678}, {18, 4}}));
  EXPECT_EQ(c[2]->ControlKey, 0);
  EXPECT_EQ(c[3]->ControlType, 0x23);
  EXPECT_EQ(c[3]->DataWidth, 3);  // MaxEntries
  // The form set's own store comes first, "Setup" under its GUID with id 0.
  ASSERT_EQ(w[0].vars.size(), 1u);
  EXPECT_EQ(w[0].vars[0].VariableName, L"Setup");
  // No store is selected in this form set, so the questions fall to position 0, the form set's own
  // store.
  EXPECT_EQ(c[0]->VariableStorage, 0u);
}

TEST_F(Hii20Test, ConditionsNameVariablesAndMarkSpecialQuestions) {
  auto build = [](uint16_t value) {
    Ifr20 f;
    f.formSet(HiiGuid(5), 2, 3, 1, 0, 8).varStore(HiiGuid(6), 3, 2, "Three").varStore(HiiGuid(7), 4, 2, "Four");
    // Selects the store for the questions that follow. The selections inside the conditions
    // further down must not replace it.
    f.form(1, 4).varStoreSelect(3);
    f.hidden().varStoreSelectPair(3, 4).checkBox(1, 1, 5, 6, 0, 0).endIf();
    f.suppressIf().varStoreSelect(4).eqIdVal(1, 1, value).checkBox(2, 1, 5, 6, 0, 0).endIf();
    f.checkBox(3, 1, 5, 6, 0, 0).endForm().endFormSet();
    Hii20Builder b;
    b.table(1, HiiGuid(1), f.pack(), {});
    return b.bytes();
  };
  for (uint16_t value : {uint16_t{0xFFFF}, uint16_t{7}}) {
    SCOPED_TRACE(value);
    // Positions count from the start of the variable list, so each round needs an empty one.
    ResetHiiState();
    auto db = build(value);
    auto w = Walk20(db);
    ASSERT_EQ(w.size(), 1u);
    const auto& c = w[0].controls;
    ASSERT_EQ(c.size(), 3u);
    // Positions: 0 "Setup", 1 id 3, 2 id 4. The pair after HIDDEN names
    // both, and the selection made before it stays.
    EXPECT_EQ(c[0]->ConditionalVariable[0], 1u);
    EXPECT_EQ(c[0]->ConditionalVariable[1], 2u);
    EXPECT_EQ(c[0]->VariableStorage, 1u);
    EXPECT_FALSE(IsOEMSpecialControl(*c[0]));
    // Comparing with 0xFFFF is what marks the question; 7 is an ordinary condition. Here the
    // variable need not be one of gSpecialGuid, since "Four" is not.
    EXPECT_EQ(IsOEMSpecialControl(*c[1]), value == 0xFFFF);
    EXPECT_EQ(c[1]->ConditionalVariable[0], 2u);
    EXPECT_EQ(c[1]->VariableStorage, 1u);
    // The mark ends with the condition: a question after END_IF is an ordinary one again.
    EXPECT_FALSE(IsOEMSpecialControl(*c[2]));
  }
}

TEST_F(Hii20Test, StringsByTableAndLanguage) {
  Hii20Builder b;
  b.table(1, HiiGuid(1), AnchorFormSet().pack(), AnchorStrings());
  b.table(2, HiiGuid(2), {}, {StringPack20(u"ger", u"Deutsch", {u"", u"Ja"})});
  b.table(3, HiiGuid(3), {}, {});
  auto db = b.bytes();
  HiiRef cur;
  // Each call moves cur on by one table, and the declarators run left to right, so t1 to t3 are
  // the tables in export order.
  HiiRef t1 = GetNextDataTable(db, &cur), t2 = GetNextDataTable(db, &cur), t3 = GetNextDataTable(db, &cur);
  // Marks the language as already chosen, so the lookups use the one set here.
  Hii().lang20Taken = true;
  Hii().lang20 = L"fra";
  EXPECT_EQ(UEFI20HiiGetString(db, t1, 1), std::optional<std::wstring>(L"Oui"));
  EXPECT_EQ(UEFI20HiiGetString(db, t1, 2), std::nullopt);                      // not below NumStringPointers
  EXPECT_EQ(UEFI20HiiGetString(db, t2, 1), std::optional<std::wstring>(L""));  // no pack in the language
  EXPECT_EQ(UEFI20HiiGetString(db, t3, 1), std::nullopt);                      // no string data
  std::vector<LANGUAGE_DATA> langs;
  // Languages are gathered over all tables: eng and fra from the first, ger from the second, none
  // from the third.
  ASSERT_EQ(GetUefi20HiiLanguages(db, &langs), 3u);
  EXPECT_EQ(langs[0].LangCode, L"eng");
  EXPECT_EQ(langs[0].LangString, std::optional<std::wstring>(L"English"));
  EXPECT_EQ(langs[2].LangCode, L"ger");
}

TEST_F(Hii20Test, DamagedExportsEndTheWalk) {
  Hii20Builder b;
  b.table(1, HiiGuid(1), AnchorFormSet().pack(), AnchorStrings());
  Bytes good = b.bytes();
  // The first table starts at 18; its 46-byte header and the 6-byte pack header come before the
  // opcode.
  size_t ifr = 18 + 46 + 6;  // the form set opcode
  auto with = [&](size_t at, uint8_t v) {
    Bytes d = good;
    d[at] = v;
    return d;
  };
  // The offsets follow AnchorFormSet: the form set opcode takes 36 bytes, the form 6, the one-of
  // and each option 9. The whole pack is 93 bytes long, and the strings begin right after it.
  struct {
    const char* name;
    Bytes db;
  } rows[] = {
      {"opcode Length 0", with(ifr + 36 + 1, 0)},
      {"option list without END_ONE_OF", Bytes(good.begin(), good.begin() + ifr + 36 + 6 + 9 + 9 + 9)},
      {"IFR pack past the table", with(18 + 46 + 1, 0x7F)},
      {"string offset past the pack", with(18 + 46 + 93 + 22, 0xF0)},
      {"NumStringPointers huge", with(18 + 46 + 93 + 17, 0x7F)},
      {"DataTableSize past the end", with(18 + 19, 0x7F)},
  };
  Hii().lang20Taken = true;
  Hii().lang20 = L"eng";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Bytes exact(r.db);
    Walk20(exact, 1000);
    HiiRef cur;
    // Tokens 2 and 3 lie past the two strings of the pack. The results are not compared: the
    // lookups only have to come back without reading outside the buffer.
    if (HiiRef t = GetNextDataTable(exact, &cur))
      for (uint16_t tok = 0; tok < 4; ++tok) UEFI20HiiGetString(exact, t, tok);
    GetUefi20HiiLanguages(exact, nullptr);
  }
}

}  // namespace
}  // namespace fw::tav::hii
