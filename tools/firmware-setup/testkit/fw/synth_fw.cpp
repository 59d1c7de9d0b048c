/*
 * Builds small firmware images in memory, each an HII database with the variables its questions
 * read. A maker first describes the questions through a builder, then fills the bytes of "Setup"
 * at the offsets those questions name, so both halves must change together. MakeFw21 and MakeFw20
 * derive their default stores from that finished "Setup" by changing a few bytes.
 * MakeGeneratedFw21 has no options or defaults and just scales the number of questions.
 */
#include "synth_fw.h"

#include "hii20_builder.h"
#include "nvar_builder.h"

namespace fw::testkit {

namespace {

using Q = Hii21Builder::Q;
using tav::EFI_GUID;

constexpr EFI_GUID kGlobal = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr EFI_GUID kBootManager = {0xB4909CF3, 0x7B93, 0x4751, {0x9B, 0xD8, 0x5B, 0xA8, 0x22, 0x0B, 0x9B, 0xB2}};
constexpr EFI_GUID kLegacy = {0xA56074DB, 0x65FE, 0x45F7, {0xBD, 0x21, 0x2D, 0x2B, 0xDD, 0x8E, 0x96, 0x52}};
constexpr EFI_GUID kDefaults = {0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}};

// String ids of both strings packages; id 1 is the language's name.
const std::vector<std::u16string> kStrings = {
    u"",          u"Main",       u"Main help", u"Form One",      u"Form Two",       u"Boot Mode",
    u"Help",      u"Legacy",     u"UEFI",      u"Dual",          u"Fan Profile",    u"Quiet",
    u"Loud",      u"Quiet Boot", u"Timeout",   u"Ratio",         u"Limit",          u"Device List",
    u"Disk",      u"Net",        u"Usb",       u"Name",          u"Password",       u"Date",
    u"Rate 100%", u"Wide Mode",  u"Language",  u"Language Code", u"Boot Option %d", u"Legacy Priority",
    u"Ghost",     u"Too Far",    u"Marker",    u"Hidden Set"};

// Only the first entry differs between languages. Ids start at 1, so the entry at index i has id i
// + 1: "Boot Mode" at index 5 is prompt 6 in MakeFw21.
StringBlocks Strings(const std::u16string& languageName) {
  std::vector<std::u16string> list = kStrings;
  list[0] = languageName;
  return StringBlocks().strings(list).end();
}

Bytes Ascii(const std::string& s, bool nul) {
  Bytes b(s.begin(), s.end());
  if (nul) b.push_back(0);
  return b;
}

// The six leading bytes are a 32-bit attributes field of 1 and a zero 16-bit device path length;
// the description follows as null-terminated UTF-16, low byte first.
Bytes LoadOption(const std::u16string& desc) {
  Bytes b = {1, 0, 0, 0, 0, 0};
  for (char16_t c : desc) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}

void Group(Bytes* d, uint32_t type, const std::vector<uint16_t>& entries) {
  for (int i = 0; i < 4; ++i) d->push_back(static_cast<uint8_t>(type >> (8 * i)));
  // The length counts itself and the entries but not the type: two entries give 6 in a group of 10
  // bytes, and an empty group still has length 2.
  uint16_t len = static_cast<uint16_t>(2 + 2 * entries.size());
  d->push_back(static_cast<uint8_t>(len));
  d->push_back(static_cast<uint8_t>(len >> 8));
  for (uint16_t e : entries) {
    d->push_back(static_cast<uint8_t>(e));
    d->push_back(static_cast<uint8_t>(e >> 8));
  }
}

// Wraps a copy of "Setup" as one full record in a store image whose GUID table holds only
// kSetupGuid.
Bytes Store(uint8_t polarity, const Bytes& setupCopy) {
  NvarBuilder b(4096, polarity);
  b.full(FullRecord{u"Setup", setupCopy});
  b.table({kSetupGuid});
  return b.image();
}

}  // namespace

SynthFw MakeFw20(const SynthOptions& o, bool langSeparated) {
  // Tokens here are plain indexes: "Boot Mode" is 4 and the language's own name is 10, so
  // inserting a string shifts the numbers used below.
  auto strings = [](const std::u16string& name) {
    return std::vector<std::u16string>{u"",     u"Main",       u"Help",    u"Form One", u"Boot Mode", u"Legacy",
                                       u"UEFI", u"Quiet Boot", u"Timeout", u"Language", name};
  };
  Ifr20 f;
  // The store size follows the text of "LangCodes" with its null: "eng;fra" takes 8 bytes and
  // "engfra" takes 7.
  f.formSet(kSetupGuid, 1, 2, 1, 0, kSetupSize).varStore(kGlobal, 2, langSeparated ? 8 : 7, "LangCodes");
  f.form(1, 3).oneOf(0, 1, 4, 2).option(5, 0).option(6, 1).endOneOf();
  // The question ids double as byte offsets into "Setup": ids 2 and 3 belong to setup[2] and
  // setup[3], as id 0 above belongs to setup[0].
  f.checkBox(2, 1, 7, 2, 0, 0x12).numeric(3, 1, 8, 2, 0x13, 0, 0x1E, 5);
  // The language question sits at offset 20, where "fra" is stored below, and its condition names
  // store 2, "LangCodes". It has no options of its own.
  f.suppressIf().varStoreSelect(2).eqIdVal(0, 1, 0xFFFF).oneOf(20, 1, 9, 2).endOneOf().endIf();
  f.endForm().endFormSet();
  Hii20Builder b;
  b.table(
      1, HiiGuid(1), f.pack(),
      {StringPack20(u"eng", u"English", strings(u"English")), StringPack20(u"fra", u"Francais", strings(u"Francais"))});
  SynthFw fw;
  fw.hiidb = b.bytes();
  Bytes setup(kSetupSize, 0);
  setup[0] = 1, setup[2] = 1, setup[3] = 5;
  for (int i = 0; i < 3; ++i) setup[20 + i] = static_cast<uint8_t>("fra"[i]);
  fw.vars.push_back({kSetupGuid, u"Setup", 7, setup});
  fw.vars.push_back({kGlobal, u"LangCodes", 6, Ascii(langSeparated ? "eng;fra" : "engfra", true)});
  fw.vars.push_back({kGlobal, u"Lang", 7, Ascii("fra", false)});
  // The standard copy differs from the current values only in Boot Mode, 1 to 0, and Timeout, 5 to
  // 10. The manufacturing store takes just its first four bytes.
  Bytes std_ = setup;
  std_[0] = 0, std_[3] = 0x0A;
  if (o.stdDefaults) fw.vars.push_back({kDefaults, u"StdDefaults", 7, Store(o.polarity, std_)});
  if (o.mfgDefaults)
    fw.vars.push_back({kDefaults, u"MfgDefaults", 7, Store(o.polarity, Bytes(std_.begin(), std_.begin() + 4))});
  return fw;
}

SynthFw MakeGeneratedFw21(uint32_t n) {
  // These six strings take ids 1 to 6, so the text of question i has id 7 + i.
  std::vector<std::u16string> strings = {u"English", u"Generated", u"Help", u"Off", u"On", u"Auto"};
  for (uint32_t i = 0; i < n; ++i) {
    std::string t = "Question " + std::to_string(i);
    strings.emplace_back(t.begin(), t.end());
  }
  Hii21Builder b;
  b.beginList(HiiGuid(1)).strings("en-US", StringBlocks().strings(strings).end());
  b.beginForms().formSet(HiiGuid(1), 2, 3).classGuid(1);
  b.varStore(kSetupGuid, 1, static_cast<uint16_t>(n), "Setup").form(1, 2);
  for (uint32_t i = 0; i < n; ++i) {
    // Question i reads byte i of "Setup": question 2 has prompt 9, token 0x102 and offset 2.
    Q q{static_cast<uint16_t>(7 + i), 3, static_cast<uint16_t>(0x100 + i), 1, static_cast<uint16_t>(i)};
    if (i % 2 == 0)
      b.oneOf(q, 0).option(4, 0, 0).option(5, 0, 1).option(6, 0, 2).end();
    else
      b.numeric(q, 0, 0, 0xC8);
  }
  b.endForms().endList();
  SynthFw fw;
  fw.hiidb = b.bytes();
  Bytes setup(n);
  // Each value is valid for its question: even ones cycle through the option values 0 to 2, and
  // odd ones stay at 199 or less, under the maximum of 0xC8 (200). Question 4 holds 1, for
  // example.
  for (uint32_t i = 0; i < n; ++i) setup[i] = static_cast<uint8_t>(i % 2 == 0 ? i % 3 : i % 200);
  fw.vars.push_back({kSetupGuid, u"Setup", 7, setup});
  return fw;
}

SynthFw MakeFw21(const SynthOptions& o) {
  SynthFw fw;
  // The legacy order is built before the forms because its size goes into a variable store
  // declaration: 34 bytes with the empty group, 28 without.
  Bytes legacy;
  Group(&legacy, 0x01, {0x0000, 0x0001});
  Group(&legacy, 0x02, {0x0002, 0x0003});
  if (o.emptyLegacyGroup) Group(&legacy, 0x03, {});
  Group(&legacy, 0x80, {0x0005});
  uint16_t legacySize = static_cast<uint16_t>(legacy.size());

  Hii21Builder b;
  b.beginList(HiiGuid(1)).strings("en-US", Strings(u"English")).strings("fr-FR", Strings(u"Francais"));
  b.beginForms().formSet(HiiGuid(1), 2, 3).classGuid(1);
  // The declared sizes must match the data pushed below: "en-US;fr-FR" with its null is 12 bytes,
  // and three boot entries are 6. Stores 3, 5 and 7 get no variable in this function.
  b.varStore(kSetupGuid, 1, kSetupSize, "Setup")
      .varStore(kGlobal, 2, 12, "PlatformLangCodes")
      .varStore(kBootManager, 3, 2, "BootManager")
      .varStore(kGlobal, 4, 6, "BootOrder")
      .varStore(kLegacy, 5, 2, "LegacyGroup")
      .varStore(kLegacy, 6, legacySize, "LegacyDevOrder")
      .varStore(HiiGuid(9), 7, 4, "Missing");
  // The last number in each Q is the byte offset in its store, and the flags of a numeric choose
  // its width: Timeout is one byte at 3, Ratio two at 4 and Limit four at 6. The string, password
  // and date questions share the bytes from 16, which stay zero.
  b.form(1, 4)
      .oneOf(Q{6, 7, 0x10, 1, 0}, 0)
      .option(8, 0, 0)
      .option(9, 0, 1)
      .option(10, 0, 2)
      .end()
      .oneOf(Q{11, 7, 0x11, 1, 1}, 0)
      .option(12, 0, 0)
      .option(13, 0, 1)
      .end()
      .checkBox(Q{14, 7, 0x12, 1, 2})
      .numeric(Q{15, 7, 0x13, 1, 3}, 0, 0, 0x1E)
      .numeric(Q{16, 7, 0x14, 1, 4}, 1, 0, 0x1000)
      .numeric(Q{17, 7, 0x15, 1, 6}, 2, 0, 0xFFFF)
      .orderedList(Q{18, 7, 0x16, 1, 10}, 3)
      .option(19, 0, 1)
      .option(20, 0, 2)
      .option(21, 0, 3)
      .end()
      .string(Q{22, 7, 0x17, 1, 16}, 1, 4)
      .password(Q{23, 7, 0x18, 1, 16}, 1, 4)
      .question(0x1A, Q{24, 7, 0x19, 1, 16}, {0})
      .numeric(Q{25, 7, 0x1A, 1, 13}, 0, 0, 0xFF)
      .checkBox(Q{26, 7, 0x1B, 1, 14})
      .checkBox(Q{31, 7, 0x1C, 7, 0})                // its varstore is not in NVRAM
      .numeric(Q{32, 7, 0x1D, 1, 31}, 1, 0, 0xFFFF)  // runs past the variable
      .checkBox(Q{0, 7, 0x1E, 1, 16});               // no prompt
  // The markers name the special variables for the SUPPRESS_IF tests.
  b.string(Q{33, 7, 0x50, 2, 0}, 1, 4).string(Q{33, 7, 0x51, 3, 0}, 1, 4).string(Q{33, 7, 0x52, 5, 0}, 1, 4).end();
  // Tokens 0x50, 0x51 and 0x52 in the conditions are the markers at the end of form 1, over stores
  // 2, 3 and 5. In each block the first end closes the question and the second the condition;
  // endForms closes the form and the form set.
  b.form(2, 5)
      .checkBox(Q{14, 7, 0x12, 1, 15})  // the repeated question
      .suppressIf()
      .eqIdVal(0x50, 0xFFFF)
      .oneOf(Q{27, 7, 0x20, 1, 20}, 0)
      .end()
      .end()
      .suppressIf()
      .eqIdVal(0x50, 0xFFFF)
      .oneOf(Q{28, 7, 0x21, 1, 25}, 0)
      .end()
      .end()
      .suppressIf()
      .eqIdVal(0x51, 0xFFFF)
      .orderedList(Q{29, 7, 0x22, 4, 0}, 3)
      .end()
      .end()
      .suppressIf()
      .eqIdVal(0x52, 0xFFFF)
      .orderedList(Q{30, 7, 0x23, 6, 0}, 8)
      .end()
      .end();
  b.endForms().endList();
  // A form set of class 0: never written.
  b.beginList(HiiGuid(2)).strings("en-US", Strings(u"English"));
  // This form set uses the same "Setup" variable, and its checkbox lies over the byte of Quiet
  // Boot at offset 2.
  b.beginForms().formSet(HiiGuid(2), 34, 3).classGuid(0).varStore(kSetupGuid, 1, kSetupSize, "Setup");
  b.form(1, 4).checkBox(Q{14, 7, 0x30, 1, 2}).endForms().endList();
  fw.hiidb = b.bytes();

  Bytes setup(kSetupSize, 0);
  setup[0] = 1;                                 // Boot Mode: UEFI
  setup[1] = o.unmatchedOneOf ? 7 : 1;          // Fan Profile: no option, or Loud
  setup[2] = 1;                                 // Quiet Boot
  setup[3] = 5;                                 // Timeout
  setup[4] = 0x34, setup[5] = 0x02;             // Ratio 0x234
  setup[6] = 0xCD, setup[7] = 0xAB;             // Limit 0xABCD
  setup[10] = 1, setup[11] = 2, setup[12] = 3;  // Device List, in the form's order
  setup[13] = 0x64;                             // Rate 100%
  setup[14] = 1;                                // Wide Mode
  setup[15] = 2;                                // the repeated Quiet Boot
  // The two codes fill bytes 20 to 24 and 25 to 29 with no null between them, so a reader needs
  // the length of five to split them.
  for (int i = 0; i < 5; ++i) setup[20 + i] = static_cast<uint8_t>("fr-FR"[i]);
  for (int i = 0; i < 5; ++i) setup[25 + i] = static_cast<uint8_t>("en-US"[i]);
  fw.vars.push_back({kSetupGuid, u"Setup", 7, setup});
  fw.vars.push_back({kGlobal, u"PlatformLangCodes", 6, Ascii("en-US;fr-FR", true)});
  fw.vars.push_back({kGlobal, u"PlatformLang", 7, Ascii("fr-FR", true)});
  // The entries are 16-bit with the low byte first, giving the order 1, 3, 2. The order still
  // lists 2 when bootOption2 is off and Boot0002 is absent.
  fw.vars.push_back({kGlobal, u"BootOrder", 7, {1, 0, 3, 0, 2, 0}});
  fw.vars.push_back({kGlobal, u"Boot0001", 7, LoadOption(u"Disk One")});
  if (o.bootOption2) fw.vars.push_back({kGlobal, u"Boot0002", 7, LoadOption(u"USB Stick")});
  fw.vars.push_back({kGlobal, u"Boot0003", 7, LoadOption(u"Network 100%")});
  fw.vars.push_back({kLegacy, u"LegacyDevOrder", 7, legacy});

  // Defaults: the standard copy whole, the manufacturing copy only up to
  // Ratio, both with values distinct from the current ones.
  Bytes std_ = setup;
  // Ratio goes from 0x234 to 0x100 and Timeout from 5 to 10. Fan Profile becomes 5, which matches
  // neither of its options.
  std_[0] = 0, std_[1] = 5, std_[2] = 0, std_[3] = 0x0A, std_[4] = 0x00, std_[5] = 0x01;
  Bytes mfg(std_.begin(), std_.begin() + 4);
  // Fan Profile and Quiet Boot keep their standard values here; only Boot Mode (2) and Timeout
  // (20) get manufacturing values of their own.
  mfg[0] = 2, mfg[3] = 0x14;
  if (o.stdDefaults) fw.vars.push_back({kDefaults, u"StdDefaults", 7, Store(o.polarity, std_)});
  if (o.mfgDefaults) fw.vars.push_back({kDefaults, u"MfgDefaults", 7, Store(o.polarity, mfg)});
  return fw;
}

}  // namespace fw::testkit
