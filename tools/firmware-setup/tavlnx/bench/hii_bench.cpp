// HII reader figures: the UEFI 2.1 walk with one prompt lookup per control
// over (a) the OVMF export with class GUID opcodes, repeated 17 times, and
// (b) a generated database of one-of questions in four languages; the UEFI
// 2.0 walk over (c) a generated export of the same size. Prints MB/s and
// controls/s, the lowest MB/s against the 100 MB/s goal, and the lazy
// string index against a lookup from the start.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "hii20_builder.h"
#include "hii21_builder.h"
#include "hii_walker.h"
#include "ovmf_setup.h"
#include "memmgr.h"
#include "model_platform.h"
#include "scratch.h"
#include "tav_state.h"

using namespace fw;
using namespace fw::tav::hii;
using namespace fw::testkit;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> OvmfSetup(const model::Scratch& scratch) {
  std::string work = scratch.sub("setup");
  if (!MakeOvmfSetup(OVMF_FIXTURES, work)) return {};
  std::vector<uint8_t> one = ReadFile(work + "/hiidb.bin"), db;
  // Whole copies follow one another, so the walk meets the same package lists 17 times. An empty
  // result means the setup data could not be made, and main tests for that.
  for (int i = 0; i < 17; ++i) db.insert(db.end(), one.begin(), one.end());
  return db;
}

// Questions get ids q + 2, up to 18001, and offsets q * 2, up to 35998. Both must fit 16 bits, and
// the offsets must stay inside the 40000-byte store declared below.
constexpr int kQuestions = 18000;
const char* const kLanguages[4] = {"en-US", "fr-FR", "de-DE", "es-ES"};

// Widens byte by byte, so the prefix must be ASCII.
std::u16string Text(const char* prefix, int i) {
  std::string s = prefix + std::to_string(i);
  return {s.begin(), s.end()};
}

std::vector<uint8_t> Generated21() {
  using Q = Hii21Builder::Q;
  Hii21Builder b;
  b.beginList(HiiGuid(1)).beginForms().formSet(HiiGuid(1), 1, 1).classGuid(1).varStore(HiiGuid(2), 1, 40000, "Setup");
  for (int f = 0; f < 60; ++f) {
    b.form(static_cast<uint16_t>(f + 1), 1);
    // The bounds are multiplied before dividing, so the forms together cover the whole range even
    // for a count that 60 does not divide. Here form 0 takes questions 0 to 299 and form 59 takes
    // 17700 to 17999.
    for (int q = f * kQuestions / 60; q < (f + 1) * kQuestions / 60; ++q) {
      // Token 1 is the text "0" put first in each strings package, so question 0 has token 2.
      uint16_t id = static_cast<uint16_t>(q + 2);
      b.oneOf(Q{id, id, id, 1, static_cast<uint16_t>(q * 2)}, 1).option(1, 1, 0).option(1, 1, 1).end();
    }
    b.end();
  }
  b.endForms();
  for (const char* lang : kLanguages) {
    StringBlocks s;
    s.ucs2(Text("", 0));
    // Question 12 reads "e12" in en-US and "f12" in fr-FR.
    for (int q = 0; q < kQuestions; ++q) s.ucs2(Text(lang, q).substr(0, 1) + Text("", q));
    b.strings(lang, s.end());
  }
  return b.endList().bytes();
}

std::vector<uint8_t> Generated20() {
  Hii20Builder b;
  // 16 tables of 1150 questions make 18400 in all. Offsets start again in each table and end at
  // 2298.
  constexpr int kTables = 16, kPer = 1150;
  for (int t = 0; t < kTables; ++t) {
    Ifr20 f;
    f.formSet(HiiGuid(static_cast<uint32_t>(t + 10)), 1, 1, 1, 0, 4000).form(1, 1);
    // The empty first text makes id q + 1 the index of question q's text in this vector.
    std::vector<std::u16string> strings{u""};
    for (int q = 0; q < kPer; ++q) {
      uint16_t id = static_cast<uint16_t>(q + 1);
      f.oneOf(static_cast<uint16_t>(q * 2), 1, id, id).option(1, 0).option(1, 1).endOneOf();
      strings.push_back(Text("", t * kPer + q));
    }
    f.endForm().endFormSet();
    std::vector<Bytes> packs;
    for (const char16_t* lang : {u"eng", u"fra", u"ger", u"spa"}) packs.push_back(StringPack20(lang, lang, strings));
    b.table(static_cast<uint16_t>(t + 1), HiiGuid(static_cast<uint32_t>(t + 10)), f.pack(), packs);
  }
  return b.bytes();
}

struct Figures {
  double mbs, controlsPerSecond;
};

// Walks db as many times as fit in about half a second.
template <typename Walk>
Figures Measure(const char* name, const std::vector<uint8_t>& db, Walk walk) {
  size_t controls = 0, rounds = 0;
  auto start = Clock::now();
  // At least one round runs, however large the database. The reset in each round drops the string
  // index, so the cost of building it again is part of the figure. A 2 MB database walked 30 times
  // in 0.6 s gives 100 MB/s.
  do {
    ResetHiiState();
    controls += walk(db);
    ++rounds;
  } while (Seconds(start) < 0.5);
  double s = Seconds(start);
  Figures f{static_cast<double>(db.size()) * rounds / s / 1e6, controls / s};
  std::printf("%-34s %8.2f MB  %8.1f MB/s  %10.0f controls/s\n", name, db.size() / 1e6, f.mbs, f.controlsPerSecond);
  return f;
}

size_t Walk21(const std::vector<uint8_t>& db) {
  // The language is set on each walk because Measure resets the state just before.
  Hii().lang21Taken = true;
  Hii().lang21 = "en-US";
  // A walked form set carries its package list as a number, so the lists are gathered first, in
  // walk order, to turn fs.list back into a position.
  std::vector<HiiRef> lists;
  HiiRef l;
  while (GetNextPackageList(db, &l)) lists.push_back(l);
  auto seen = WalkUefi21(db);
  size_t n = 0;
  for (const auto& fs : seen)
    for (const auto& c : fs.controls) {
      UEFI21HiiGetString(db, lists[fs.list], c.prompt);
      ++n;
    }
  return n;
}

size_t Walk20(const std::vector<uint8_t>& db) {
  Hii().lang20Taken = true;
  Hii().lang20 = L"eng";
  size_t steps = 0, n = 0;
  HiiRef table;
  auto seen = WalkUefi20(db, 10000000, &steps);
  for (const auto& fs : seen)
    for (const auto& c : fs.controls) {
      // The first table is fetched once and serves each lookup. The generated tables all use ids 1
      // to 1150, so a prompt of a later table also exists in this one.
      if (!table) GetNextDataTable(db, &table);
      UEFI20HiiGetString(db, table, c->ControlPrompt);
      ++n;
    }
  return n;
}

}  // namespace

int main() {
  model::Scratch scratch;
  model::ModelPlatform os{scratch.sub("root"), ""};
  FwSession session{os, TavlnxProfile()};
  session.fd = os.openLoadedDriver();
  InitMemMgr(session);
  tav::Tav().session = &session;

  auto a = OvmfSetup(scratch);
  auto b = Generated21();
  auto c = Generated20();
  if (a.empty()) {
    std::fprintf(stderr, "hii_bench: the OVMF fixture could not be transformed\n");
    return 1;
  }
  // The version has to match the layout of the database about to be walked, so it changes again
  // before (c).
  tav::Tav().gUEFIVersion = 0x21;
  Figures fa = Measure("(a) OVMF export x17, UEFI 2.1", a, Walk21);
  Figures fb = Measure("(b) generated one-of, UEFI 2.1", b, Walk21);
  tav::Tav().gUEFIVersion = 0x20;
  Figures fc = Measure("(c) generated one-of, UEFI 2.0", c, Walk20);
  double lowest = std::min({fa.mbs, fb.mbs, fc.mbs});
  std::printf("lowest %.1f MB/s against the goal of 100 MB/s: %s\n", lowest, lowest >= 100 ? "reached" : "missed");

  // The prompt lookups of (b) alone, with the index and from the start.
  tav::Tav().gUEFIVersion = 0x21;
  HiiRef list;
  GetNextPackageList(b, &list);
  auto lookups = [&](bool lazy, int count) {
    // The reset comes before the settings so that it cannot undo them.
    ResetHiiState();
    Hii().lazyStrings = lazy;
    Hii().lang21Taken = true;
    Hii().lang21 = "en-US";
    auto start = Clock::now();
    for (int t = 1; t <= count; ++t) UEFI21HiiGetString(b, list, static_cast<uint16_t>(t));
    return Seconds(start) / count;
  };
  // A plain lookup of token t walks past the t - 1 strings before it. The first 2000 tokens cost
  // about 2 million steps, while all 18000 would cost about 162 million. The indexed mean includes
  // building the index.
  double lazy = lookups(true, kQuestions), plain = lookups(false, 2000);
  std::printf("string lookup: index %.3f us, from the start %.3f us (first 2000 tokens): %.0fx\n", lazy * 1e6,
              plain * 1e6, plain / lazy);
  return 0;
}
