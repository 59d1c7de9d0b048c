// The UEFI 2.1 reader on built databases: validity, questions and their
// getters, special controls, string blocks, and damaged data.
#include "hii21_builder.h"
#include "tav_errors.h"
#include "hii_fixture.h"
#include "hii_walker.h"

namespace fw::tav::hii {
namespace {

using testkit::Hii21Builder;
using testkit::HiiGuid;
using testkit::StringBlocks;
using Q = Hii21Builder::Q;

// The reader's own copies are local to hii_vars.cpp. These must stay equal to them, or the special
// variables below are not recognised.
constexpr EFI_GUID kGlobal = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr EFI_GUID kBootManager = {0xB4909CF3, 0x7B93, 0x4751, {0x9B, 0xD8, 0x5B, 0xA8, 0x22, 0x0B, 0x9B, 0xB2}};
constexpr EFI_GUID kLegacyGroup = {0xA56074DB, 0x65FE, 0x45F7, {0xBD, 0x21, 0x2D, 0x2B, 0xDD, 0x8E, 0x96, 0x52}};

// One list whose form set has class 1 and one varstore "Setup" (id 1, 16 bytes).
Hii21Builder& Start(Hii21Builder& b, uint16_t cls = 1) {
  // With cls 0 no class opcode is written at all, which is not the same as a class of value 0.
  b.beginList(HiiGuid(1)).beginForms().formSet(HiiGuid(1), 2, 3);
  if (cls != 0) b.classGuid(cls);
  // The form is left open, so that a test can add its questions before Finish closes the package
  // and the list.
  return b.varStore(HiiGuid(7), 1, 16, "Setup").form(1, 4);
}
std::vector<uint8_t> Finish(Hii21Builder& b) { return b.endForms().endList().bytes(); }

using Hii21Test = HiiTest;

TEST_F(Hii21Test, ValidityNeedsListLengthsThatAddUpExactly) {
  Hii21Builder b;
  b.beginList(HiiGuid(1)).strings("en-US", StringBlocks().ucs2(u"a").end()).endList();
  b.beginList(HiiGuid(2)).endList();
  std::vector<uint8_t> good = b.bytes();
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  std::vector<uint8_t> zero = good;
  // Bytes 16 to 19 are the list's length, right after its 16-byte GUID. At zero the reader could
  // never move on, so no list is counted.
  zero[16] = zero[17] = zero[18] = zero[19] = 0;
  std::vector<uint8_t> cut(good.begin(), good.end() - 1);
  struct {
    const char* name;
    std::vector<uint8_t> db;
    bool valid;
    // Lists are counted up to the point of damage, so a database can be invalid and still report
    // two.
    uint32_t lists;
  } rows[] = {{"exact", good, true, 2},
              {"one byte more", longer, false, 2},
              {"PackageLength 0", zero, false, 0},
              {"last list cut", cut, false, 2},
              {"empty", {}, true, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(IsValidUefi21Pack(r.db), r.valid);
    EXPECT_EQ(GetTotalPackageList(r.db), r.lists);
  }
}

TEST_F(Hii21Test, QuestionGettersFollowTheOpcodeLayouts) {
  Hii21Builder b;
  // Q holds prompt, help, question id, varstore id and offset, in that order. Most questions use
  // store 1, the only one declared; the last names store 9 so that its lookup fails.
  Start(b)
      .oneOf(Q{10, 11, 0x100, 1, 2}, 3, 0x1234567890ABCDEFull, 0xFFFF0000FFFF0007ull)
      .option(20, 3, 0x1122334455660001ull)
      .option(21, 0, 0x7F)
      .end()
      .numeric(Q{12, 13, 0x101, 1, 4}, 0, 0x12, 0x34)
      .numeric(Q{12, 13, 0x102, 1, 4}, 1, 0x1234, 0x5678)
      .numeric(Q{12, 13, 0x103, 1, 4}, 2, 0x12345678, 0x9ABCDEF0)
      .numeric(Q{12, 13, 0x104, 1, 4}, 3, 0x1111222233334444ull, 0x5555666677778888ull)
      .checkBox(Q{14, 15, 0x105, 1, 6})
      .string(Q{16, 17, 0x106, 1, 8}, 1, 8)
      .password(Q{16, 17, 0x107, 1, 8}, 1, 8)
      .question(0x1A, Q{16, 17, 0x108, 1, 8}, {0})
      .question(0x1B, Q{16, 17, 0x109, 1, 8}, {0})
      .orderedList(Q{18, 19, 0x10A, 1, 9}, 3)
      .option(22, 1, 5)
      .option(23, 1, 6)
      .end()
      .orderedList(Q{18, 19, 0x10B, 1, 9}, 3)
      .end()
      .checkBox(Q{14, 15, 0x10C, 9, 6});
  auto db = Finish(b);
  auto seen = WalkUefi21(db);
  ASSERT_EQ(seen.size(), 1u);
  const auto& c = seen[0].controls;
  ASSERT_EQ(c.size(), 9u);  // no string, password, date or time
  struct {
    uint16_t type, key, width, min, max;
    uint32_t storage;
  } want[] = {
      {0x05, 0x100, 8, 0xCDEF, 0x0007, 0}, {0x07, 0x101, 1, 0x12, 0x34, 0},     {0x07, 0x102, 2, 0x1234, 0x5678, 0},
      {0x07, 0x103, 4, 0x5678, 0xDEF0, 0}, {0x07, 0x104, 8, 0x4444, 0x8888, 0}, {0x06, 0x105, 1, 0, 0, 0},
      {0x23, 0x10A, 6, 0, 0, 0},           {0x23, 0x10B, 0, 0, 0, 0},           {0x06, 0x10C, 1, 0, 0, 1}};
  for (size_t i = 0; i < c.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c[i].type, want[i].type);
    EXPECT_EQ(c[i].key, want[i].key);
    EXPECT_EQ(c[i].width, want[i].width);
    EXPECT_EQ(c[i].min, want[i].min);
    EXPECT_EQ(c[i].max, want[i].max);
    EXPECT_EQ(c[i].storage, want[i].storage);  // 1: the list length, for a store not declared
  }
  EXPECT_EQ(c[0].prompt, 10);
  EXPECT_EQ(c[0].help, 11);
  EXPECT_EQ(c[0].offset, 2);
  // Option values are cut to 16 bits like the limits: 0x1122334455660001 is kept as 0x0001.
  EXPECT_EQ(c[0].options, (std::vector<std::pair<uint16_t, uint16_t>>{{20, 0x0001}, {21, 0x7F}}));
  EXPECT_EQ(c[6].options, (std::vector<std::pair<uint16_t, uint16_t>>{{22, 5}, {23, 6}}));
}

TEST_F(Hii21Test, AFailedAllocationEndsTheWalkWithMemoryAllocationFailure) {
  Hii21Builder b;
  Start(b).oneOf(Q{10, 11, 1, 1, 0}, 0).option(20, 0, 1).option(21, 0, 2).end().checkBox(Q{12, 13, 2, 1, 1});
  auto db = Finish(b);
  size_t failed = 0, n = 1;
  // Lets the first allocation fail, then the second, and so on, until a walk gets through without
  // reaching the failing one. Any other exception leaves the test, so every failure must arrive as
  // MemoryAllocationFailure.
  for (;; ++n) {
    // Without this, a store left by the previous round would be found again by AddStore and not
    // allocated, and n would point at a different allocation.
    ResetHiiState();
    Allocations().arm(n);
    try {
      WalkUefi21(db);
      break;
    } catch (const MemoryAllocationFailure&) {
      ++failed;
    }
  }
  // Turns the failure off again, since the counter outlives this test.
  Allocations().arm(0);
  EXPECT_EQ(failed, n - 1);
  EXPECT_GE(failed, 6u);  // the store and its NVRAM probe, two value records, two options
}

TEST_F(Hii21Test, ClassComesFromAnyGuidOpcodeWithExtendedOpcode3) {
  Hii21Builder none, other, sub;
  Start(none, 0).checkBox(Q{1, 2, 3, 1, 0});
  // The GUID differs from the builder's usual one: the extended opcode alone decides that this is
  // the class.
  Start(other, 0).classGuid(5, 3, HiiGuid(99)).checkBox(Q{1, 2, 3, 1, 0});
  // The subclass, extended opcode 4, stands before the class, so the class of 1 behind it is not
  // reached.
  sub.beginList(HiiGuid(1)).beginForms().formSet(HiiGuid(1), 2, 3).classGuid(7, 4).classGuid(1, 3).form(1, 4);
  auto a = Finish(none), b = Finish(other), c = Finish(sub);
  EXPECT_TRUE(WalkUefi21(a).empty());
  auto seen = WalkUefi21(b);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].cls, 5);
  EXPECT_EQ(seen[0].controls.size(), 1u);
  EXPECT_TRUE(WalkUefi21(c).empty());  // the search ends at the subclass
}

TEST_F(Hii21Test, SuppressIfOnASpecialVariableMarksTheQuestion) {
  // A question counts as special only when three things hold together: the condition compares with
  // 0xFFFF, the variable has the name and GUID of a gSpecialGuid entry, and its store is declared.
  // Each row expecting false breaks just one of them.
  struct {
    const char* name;
    EFI_GUID guid;
    uint16_t value;
    bool declared;
    uint32_t key;
    bool special;
  } rows[] = {
      {"PlatformLangCodes", kGlobal, 0xFFFF, true, 2, true},
      {"BootManager", kBootManager, 0xFFFF, true, 3, true},
      {"LegacyGroup", kLegacyGroup, 0xFFFF, true, 4, true},
      {"BootManager", kBootManager, 0xFFFE, true, 3, false},
      {"BootManager", kBootManager, 0xFFFF, false, 0, false},  // its varstore is not in the list
      {"Other", kGlobal, 0xFFFF, true, 0, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.value));
    ResetHiiState();
    Hii21Builder b;
    b.beginList(HiiGuid(1)).beginForms().formSet(HiiGuid(1), 2, 3).classGuid(1);
    b.varStore(HiiGuid(7), 1, 4, "Setup");
    if (r.declared) b.varStore(r.guid, 5, 4, r.name);
    // Question 0x40 lies in store 5 and links the condition to the variable: the condition names
    // the question, and the question names the store. The first condition closes before any
    // further question, so it has nothing to mark.
    b.form(1, 4).checkBox(Q{1, 2, 0x40, 5, 0}).suppressIf().eqIdValList(0x40, {r.value, 1}).end();
    b.suppressIf().eqIdVal(0x40, r.value).oneOf(Q{6, 7, 0x41, 1, 0}, 0).option(1, 0, 0).end().end();
    auto db = Finish(b);
    auto seen = WalkUefi21(db);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].controls.size(), 2u);
    const auto& q = seen[0].controls[1];
    EXPECT_EQ(q.special, r.special);
    // "Setup" is at position 0 and the tested variable at position 1. An unmarked question keeps
    // 0.
    EXPECT_EQ(q.cond0, r.special ? 1u : 0u);
    if (r.declared) {
      EXPECT_EQ(GetSpecialKey(1), r.key);
    }
  }
}

TEST_F(Hii21Test, StringBlocksGiveTheirIds) {
  Hii21Builder b;
  b.beginList(HiiGuid(1))
      .strings("fr-FR", StringBlocks().ucs2(u"faux").end())
      .strings("en-US",
               StringBlocks().skip1(3).strings({u"four", u"five", u"six", u"seven"}).skip2(2).ucs2(u"ten").end())
      .endList();
  // The raw block of type 0x10 comes after the first string. Token 1 is found before it, but token
  // 2 has to pass it and ends the program.
  b.beginList(HiiGuid(2)).strings("en-US", StringBlocks().ucs2(u"one").raw({0x10, 'x', 0}).ucs2(u"three")).endList();
  auto db = b.bytes();
  Hii().lang21Taken = true;
  Hii().lang21 = "en-US";
  HiiRef l1{0, db.size()}, l2;
  HiiRef cur;
  GetNextPackageList(db, &cur);
  l1 = cur;
  l2 = GetNextPackageList(db, &cur);
  // Both ways of reading the strings must give the same answers, including the end of the program.
  for (bool lazy : {true, false}) {
    SCOPED_TRACE(lazy);
    Hii().lazyStrings = lazy;
    struct {
      uint16_t token;
      const wchar_t* text;
    } rows[] = {{5, L"five"}, {2, nullptr}, {7, L"seven"}, {4, L"four"},
                {9, nullptr}, {10, L"ten"}, {11, nullptr}, {0, nullptr}};
    for (const auto& r : rows) {
      SCOPED_TRACE(r.token);
      auto s = UEFI21HiiGetString(db, l1, r.token);
      EXPECT_EQ(s.has_value(), r.text != nullptr);
      if (s && r.text) {
        EXPECT_EQ(*s, r.text);
      }
    }
    EXPECT_EQ(UEFI21HiiGetString(db, l2, 1), std::optional<std::wstring>(L"one"));
    testing::internal::CaptureStderr();
    // Stays 0 when nothing is thrown, so a lookup that returns normally fails the check below.
    int status = 0;
    try {
      UEFI21HiiGetString(db, l2, 2);
    } catch (const EndProgram& e) {
      status = e.status();
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "The BIOS has unsupported string blocks.\n");
  }
}

TEST_F(Hii21Test, LanguageNamesMapOnlyEngAndEnglish) {
  EXPECT_EQ(Uefi21Language(L"eng"), "en-US");
  EXPECT_EQ(Uefi21Language(L"English"), "en-US");
  // Only the two exact names are mapped. "en" goes through unchanged, and a package is then looked
  // up under just that name.
  EXPECT_EQ(Uefi21Language(L"en"), "en");
  EXPECT_EQ(Uefi21Language(L"fr-FR"), "fr-FR");
  // The language is read once, from PlatformLang.
  PutVar(kGlobal, u"PlatformLang", {'e', 'n', 'g', 0});
  Hii21Builder b;
  b.beginList(HiiGuid(1)).strings("en-US", StringBlocks().ucs2(u"hello").end()).endList();
  auto db = b.bytes();
  // The language is not set beforehand, so this lookup has to read PlatformLang and turn "eng"
  // into "en-US". The result stays in the state.
  EXPECT_EQ(UEFI21HiiGetString(db, HiiRef{0, db.size()}, 1), std::optional<std::wstring>(L"hello"));
  EXPECT_EQ(Hii().lang21, "en-US");
}

// Damaged data ends every walk and lookup inside the buffer, in few steps.
TEST_F(Hii21Test, DamagedDataEndsTheWalk) {
  Hii21Builder b;
  Start(b).oneOf(Q{10, 11, 1, 1, 0}, 0).option(20, 0, 1).option(21, 0, 2).end().checkBox(Q{12, 13, 2, 1, 1});
  auto good = Finish(b);
  Hii21Builder sb;
  sb.beginList(HiiGuid(1)).strings("en-US", StringBlocks().ucs2(u"abc").strings({u"x", u"y"}).end()).endList();
  auto strings = sb.bytes();
  size_t oneOf = 0;
  for (size_t i = 0; i + 1 < good.size(); ++i)
    if (good[i] == 0x05 && (good[i + 1] & 0x7F) == 17) oneOf = i;
  ASSERT_NE(oneOf, 0u);
  struct Row {
    const char* name;
    std::vector<uint8_t> db;
  };
  std::vector<Row> rows;
  auto with = [](std::vector<uint8_t> d, size_t at, uint8_t v) {
    d[at] = v;
    return d;
  };
  // Lengths 0 and 0x80 both leave 0 once the scope bit is masked off. OpAt refuses a length below
  // 2, since next() would otherwise return the same offset forever.
  rows.push_back({"opcode Length 0", with(good, oneOf + 1, 0)});
  rows.push_back({"opcode Length & 0x7F 0", with(good, oneOf + 1, 0x80)});
  rows.push_back({"opcode past the package", with(good, oneOf + 1, 0x7F)});
  // Byte 22 is the top byte of the first package's 24-bit length, which follows the 20-byte list
  // header.
  rows.push_back({"package past the list", with(good, 22, 0xFF)});
  rows.push_back({"list past the database", with(good, 17, 0xFF)});
  // Keeps 9 of the opcode's 17 bytes: its header can be read, but the length it gives no longer
  // fits.
  rows.push_back({"cut inside the one-of", std::vector<uint8_t>(good.begin(), good.begin() + oneOf + 9)});
  rows.push_back({"HdrSize past the package", with(strings, 25, 0x40)});
  rows.push_back({"unterminated string", std::vector<uint8_t>(strings.begin(), strings.end() - 12)});
  rows.push_back({"string count past the package", with(strings, 20 + 4 + 47 + 9, 0xFF)});
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    ResetHiiState();  // each row is another database
    // The reset has just cleared the language, so it is chosen again for each row.
    Hii().lang21Taken = true;
    Hii().lang21 = "en-US";
    std::vector<uint8_t> exact(r.db);  // no slack: ASan sees any read past it
    size_t steps = 0;
    WalkUefi21(exact, &steps);
    // A correct walk over this small form set takes few steps; a higher count means that it went
    // round in place.
    EXPECT_LT(steps, 100u);
    HiiRef cur;
    HiiRef list = GetNextPackageList(exact, &cur);
    // When the damage hits the list header itself there may be no list to ask, hence the test on
    // list. The texts are not compared, only that each lookup ends.
    for (uint16_t t = 0; t < 8 && list; ++t) UEFI21HiiGetString(exact, list, t);
    GetUefi21HiiLanguages(exact, nullptr);
  }
}

}  // namespace
}  // namespace fw::tav::hii
