// Advanced script figures: (a) the export of a generated 1.6 MB database
// (controls/s, MB of script/s); (b) imports without default lines of
// 1,000, 5,000 and 20,000 questions (parse, walk, match, write) with the
// indexed and the plain matcher, in us per question, and the growth of the
// indexed cost beside the n log n bound; (c) 1,000 default updates, each
// compacting a 64 KiB store.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "memmgr.h"
#include "model_platform.h"
#include "nvar_builder.h"
#include "scratch.h"
#include "script.h"
#include "synth_fw.h"
#include "tav_state.h"

using namespace fw;
using namespace fw::tav::script;

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The constructor stores the address of session in the global state, so a Bench must stay where it
// was built while the library is in use, and a second one would take its place. The session refers
// to os, which is therefore declared before it.
struct Bench {
  model::Scratch scratch;
  model::ModelPlatform os{scratch.sub("root"), ""};
  FwSession session{os, TavlnxProfile()};
  std::vector<uint8_t> db;

  Bench() {
    session.fd = os.openLoadedDriver();
    InitMemMgr(session);
    tav::Tav().session = &session;
  }
  void load(const testkit::SynthFw& fw) {
    db = fw.hiidb;
    for (const auto& v : fw.vars) {
      // Variables are matched by name alone, so one with the same name under another GUID is
      // replaced too. Variables with other names stay from the previous load.
      std::erase_if(os.fw().vars, [&](const model::Variable& m) { return m.name == v.name; });
      model::Variable m;
      std::memcpy(m.guid.b.data(), &v.guid, 16);
      m.name = v.name;
      m.attributes = v.attributes;
      m.data = v.data;
      os.fw().vars.push_back(std::move(m));
    }
  }
  // Clears the reader and script state but not the model's variables. The version is found last so
  // that the resets cannot undo it.
  void fresh() {
    tav::hii::ResetHiiState();
    ResetScriptState();
    FindUefiVersion(db);
  }
  std::string exportTo(const std::string& path) {
    fresh();
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("// Script File\n", f);
    GenerateAdvScriptFile(ScriptRun{f, false, db, 0});
    std::fclose(f);
    return path;
  }
  // Parse and import; seconds.
  double import(const std::string& path, bool indexed) {
    // This runs before the clock starts, so resetting and finding the version are not part of an
    // import's time, while an export timed around exportTo includes them.
    fresh();
    UseQuestionIndex(indexed);
    FILE* devnull = std::fopen("/dev/null", "w");
    FILE* saved = stdout;
    // Messages of the import go to the null device, so they neither mix with the figures nor add
    // terminal time. The stream must be put back before the next figure is printed.
    stdout = devnull;
    auto start = Clock::now();
    // Settings are applied only after a parse that returns 0. Otherwise the time returned covers
    // the parse alone.
    if (ImportAdvScriptFile(ScriptRun{std::fopen(path.c_str(), "r"), false, db, 0}) == 0)
      Import21AdvScriptSettings(ScriptRun{nullptr, false, db, 0});
    double s = Seconds(start);
    stdout = saved;
    std::fclose(devnull);
    return s;
  }
};

// Drops the defaults lines of a script.
void StripDefaults(const std::string& path) {
  std::ifstream in(path);
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind("BIOS Default", 0) != 0 && line.rfind("MFG Default", 0) != 0) out += line + "\n";
  // Opening the file for writing empties it, so this must follow the reading of the last line.
  std::ofstream(path) << out;
}

}  // namespace

int main() {
  std::setlocale(LC_ALL, "C.UTF-8");
  Bench b;

  // (a) export
  b.load(testkit::MakeGeneratedFw21(28000));
  std::string script = b.scratch.sub("a") + "/script.txt";
  auto start = Clock::now();
  b.exportTo(script);
  double s = Seconds(start);
  // Opened at its end, so the position is the file size.
  std::ifstream sz(script, std::ios::binary | std::ios::ate);
  double mb = static_cast<double>(sz.tellg()) / 1e6;
  std::printf("(a) export of %.2f MB of HII, 28000 controls: %.0f controls/s, %.1f MB of script/s\n",
              static_cast<double>(b.db.size()) / 1e6, 28000 / s, mb / s);

  // (b) imports
  double first = 0, last = 0, plainFirst = 0, plainLast = 0;
  for (uint32_t n : {1000u, 5000u, 20000u}) {
    b.load(testkit::MakeGeneratedFw21(n));
    std::string path = b.scratch.sub("b" + std::to_string(n)) + "/script.txt";
    b.exportTo(path);
    StripDefaults(path);
    // Both matchers read the same script, and the plain run starts from the variables the indexed
    // run left. An import of 5000 questions in 0.02 s counts as 4 us per question.
    double indexed = b.import(path, true) / n * 1e6;
    double plain = b.import(path, false) / n * 1e6;
    std::printf("(b) import of %5u questions: indexed %.2f us/question, plain %.2f us/question\n", n, indexed, plain);
    if (n == 1000) first = indexed, plainFirst = plain;
    if (n == 20000) last = indexed, plainLast = plain;
  }
  // Costs are per question, so n log n work grows only by log 20000 / log 1000, about 1.43, while
  // quadratic work would grow 20 times.
  std::printf("    growth 1000 -> 20000: indexed %.2fx (n log n bound %.2fx), plain %.1fx\n", last / first,
              std::log(20000.0) / std::log(1000.0), plainLast / plainFirst);

  // (c) default updates
  testkit::SynthFw fw = testkit::MakeGeneratedFw21(1000);
  testkit::NvarBuilder store(65536, 1);
  // The defaults record starts with the contents of the first generated variable.
  store.full(testkit::FullRecord{u"Setup", fw.vars[0].data});
  store.table({testkit::kSetupGuid});
  constexpr tav::EFI_GUID kDefaults = {0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}};
  fw.vars.push_back({kDefaults, u"StdDefaults", 7, store.image()});
  b.load(fw);
  std::string path = b.scratch.sub("c") + "/script.txt";
  b.exportTo(path);
  // The defaults lines are kept here, unlike in (b), because they cause the updates. The whole
  // import is divided by 1000, so parsing and matching are included: 0.5 s prints as 500 us.
  double c = b.import(path, true);
  std::printf("(c) 1000 default updates with compaction of a 64 KiB store: %.1f us each\n", c / 1000 * 1e6);
  return 0;
}
