// TAVLNX_64-model figures: wall time of an advanced export and import run as
// a child process, on the OVMF setup data and on a generated database of
// the largest size the transport takes (1,600,000 bytes), with the SMIs of
// each run from the journal; and the export against the library-level walk
// and write of the same database, as a ratio (process and transport cost).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "firmware_model.h"
#include "memmgr.h"
#include "model_machine.h"
#include "model_platform.h"
#include "ovmf_setup.h"
#include "script.h"
#include "smi.h"
#include "synth_fw.h"
#include "tav_state.h"

using namespace fw;

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

constexpr int kRuns = 5;

// The generated firmware whose database comes closest to the limit.
testkit::SynthFw LargestGenerated() {
  uint32_t lo = 1, hi = 65535;
  while (lo < hi) {
    uint32_t mid = (lo + hi + 1) / 2;
    if (testkit::MakeGeneratedFw21(mid).hiidb.size() <= tav::kHiiSizeLimit)
      lo = mid;
    else
      hi = mid - 1;
  }
  return testkit::MakeGeneratedFw21(lo);
}

bool Install(const std::string& dir, const testkit::SynthFw& synth) {
  model::FirmwareModel m;
  if (!m.load(dir)) return false;
  m.hiidb = synth.hiidb;
  for (const auto& v : synth.vars) {
    std::erase_if(m.vars, [&](const model::Variable& x) { return x.name == v.name; });
    model::Variable x;
    std::memcpy(x.guid.b.data(), &v.guid, 16);
    x.name = v.name;
    x.attributes = v.attributes;
    x.data = v.data;
    m.vars.push_back(std::move(x));
  }
  return m.save(dir);
}

// Mean seconds of one run and the SMIs it made.
struct Figure {
  double seconds = 0;
  size_t smis = 0;
  int status = 0;
};

Figure Time(testkit::ModelMachine& m, const std::vector<std::string>& args) {
  Figure f;
  for (int i = 0; i < kRuns; ++i) {
    size_t before = m.journal().size();
    auto start = Clock::now();
    f.status |= m.run(args, nullptr, {"LC_ALL=C.UTF-8"}).status;
    f.seconds += Seconds(start);
    f.smis = m.journal().size() - before;
  }
  f.seconds /= kRuns;
  return f;
}

// The walk and write of the script writer in this process, on a copy of the machine's state.
double LibraryExport(const std::string& stateDir, const std::vector<uint8_t>& db, const std::string& path) {
  model::Scratch scratch;
  std::string state = scratch.sub("state");
  std::filesystem::copy(stateDir, state,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  model::ModelPlatform os(scratch.sub("root"), state);
  FwSession session(os, TavlnxProfile());
  session.fd = os.openLoadedDriver();
  InitMemMgr(session);
  tav::Tav().session = &session;
  double total = 0;
  for (int i = 0; i < kRuns; ++i) {
    tav::hii::ResetHiiState();
    tav::script::ResetScriptState();
    auto start = Clock::now();
    tav::script::FindUefiVersion(db);
    FILE* f = std::fopen(path.c_str(), "w");
    tav::script::GenerateAdvScriptFile(tav::script::ScriptRun{f, false, db, 0});
    std::fclose(f);
    total += Seconds(start);
  }
  tav::Tav().session = nullptr;
  return total / kRuns;
}

// markFirst: the data's one-ofs name no current option; the import needs
// one, so each gets its first.
void Report(const char* name, testkit::ModelMachine& m, bool markFirst) {
  std::string db = m.state("hiidb.bin");
  Figure out = Time(m, {"/o", "/s", "s.txt"});
  if (markFirst) {
    std::string s = m.read("s.txt");
    for (size_t at = 0; (at = s.find("\nOptions\t=[", at)) != std::string::npos; at += 12) s.insert(at + 10, "*");
    m.write("s.txt", s);
  }
  Figure in = Time(m, {"/i", "/s", "s.txt"});
  double lib = LibraryExport(m.dir(), std::vector<uint8_t>(db.begin(), db.end()), m.path("lib.txt"));
  std::printf("%-22s %9zu bytes  export %8.1f ms (%5zu SMIs, status %d)  import %8.1f ms (%5zu SMIs, status %d)\n",
              name, db.size(), out.seconds * 1e3, out.smis, out.status, in.seconds * 1e3, in.smis, in.status);
  std::printf("%-22s library walk and write %8.1f ms; export / library = %.2f\n", "", lib * 1e3, out.seconds / lib);
}

}  // namespace

int main() {
  std::printf("TAVLNX_64-model, mean of %d runs each\n", kRuns);
  testkit::ModelMachine ovmf(TAVLNX_MODEL, {"clock=2026-01-01T00:00:00"});
  if (!testkit::MakeOvmfSetup(OVMF_FIXTURES, ovmf.dir())) {
    std::fprintf(stderr, "cli_bench: cannot make the OVMF setup data\n");
    return 1;
  }
  Report("ovmf-setup", ovmf, true);
  testkit::ModelMachine generated(TAVLNX_MODEL, {"clock=2026-01-01T00:00:00"});
  if (!Install(generated.dir(), LargestGenerated())) {
    std::fprintf(stderr, "cli_bench: cannot write the generated firmware\n");
    return 1;
  }
  Report("generated, limit size", generated, false);
  return 0;
}
