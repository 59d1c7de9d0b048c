// QTVLNX over the firmware model: the "$FID" search of a 16 MiB flash (no
// record, and the record at the lowest searched position), and a 64 KiB
// dump in 1-byte and 4 KiB chunks. Prints SMI counts and times.
#include <chrono>
#include <cstdio>
#include <string>

#include "memmgr.h"
#include "model_platform.h"
#include "program.h"
#include "scratch.h"

using namespace qt;
using Clock = std::chrono::steady_clock;

namespace {

// Members are built in the order scratch, os, program, since each needs the one before, and
// destroyed in reverse. The destructor body runs ahead of that, so program.f is closed while the
// model still exists and the global program pointer is cleared before program goes.
struct Machine {
  fw::model::Scratch scratch;
  fw::model::ModelPlatform os{scratch.sub("root"), ""};
  QtProgram program{os};
  Machine() {
    program.s.fd = os.openLoadedDriver();
    fw::InitMemMgr(program.s);
    SetProgram(&program);
  }
  ~Machine() {
    FlashIfcClose(program.f);
    FreeFlashInfo(program.f);
    SetProgram(nullptr);
  }
  size_t smis(const char* fn) {
    size_t n = 0;
    for (const auto& j : os.fw().journal) n += j.function == fn;
    return n;
  }
};

// Takes the place of gPrint during a timed dump, so that console output is not measured.
int Quiet(const char*, ...) { return 0; }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void FidSearch(const char* name, bool record) {
  Machine m;
  std::string blocks = "flash_blocks=0x100000";
  for (int i = 1; i < 16; ++i) blocks += ",0x100000";
  uint32_t size = 16u << 20;
  // Going down from size - 1024 in steps of 894, the last offset not below 0 is this remainder:
  // 282 for 16 MiB, after 18765 steps.
  uint32_t lowest = (size - 1024) % 894;
  std::string err;
  m.os.fw().describe(blocks + (record ? " fid_offset=" + std::to_string(lowest) : std::string()), &err);
  auto t0 = Clock::now();
  int st = FlashIfcInit(m.program.f);
  auto t = Clock::now() - t0;
  // Counted after the clock has stopped, so walking the journal does not add to the time.
  size_t reads = m.smis("0x21");
  std::printf("%-38s status 0x%02X  %6zu reads of 0x21  %8.1f ms  %6.2f us/read\n", name, st, reads, Ms(t),
              1000.0 * Ms(t) / static_cast<double>(reads));
}

void Dump(int chunk) {
  Machine m;
  std::string err;
  m.os.fw().describe("dump_chunk=" + std::to_string(chunk), &err);
  auto& settings = m.os.fw().settings;
  settings.clear();
  size_t total = 0;
  // Fills the model with numbered settings until their counted size reaches 64 KiB. The first
  // counts 10 + 18 + 3 = 31 bytes, and longer numbers add a byte each; the loop stops after 1961
  // settings at 65564.
  for (int i = 0; total < 65536; ++i) {
    std::string q = "Question " + std::to_string(i);
    std::string v = "Value-" + std::string(12, static_cast<char>('a' + i % 26));
    settings.push_back({q, {v}, 0, 0});
    total += q.size() + v.size() + 3;
  }
  FlashIfcInit(m.program.f);
  std::string file = m.scratch.path() + "/dump.txt";
  char opt[] = "-D";
  char* argv[] = {nullptr, opt, file.data(), nullptr};
  gCommandModules[1]->Parse(3, argv);
  gPrint = Quiet;
  auto t0 = Clock::now();
  int st = gCommandModules[1]->Execute();
  auto t = Clock::now() - t0;
  gPrint = DefaultPrint;
  // The command modules are global and outlive this Machine, so they are reset before the next
  // Dump parses its own arguments.
  ResetModules();
  size_t smis = m.smis("0xCA");
  std::printf("dump of %zu bytes in %4d-byte chunks    status 0x%02X  %6zu SMIs 0xCA  %8.1f SMIs/KiB  %6.2f us/SMI\n",
              total, chunk, st, smis, static_cast<double>(smis) * 1024 / static_cast<double>(total),
              1000.0 * Ms(t) / static_cast<double>(smis));
}

}  // namespace

int main() {
  FidSearch("\"$FID\" search, 16 MiB, no record", false);
  FidSearch("\"$FID\" search, 16 MiB, lowest position", true);
  Dump(1);
  Dump(4096);
  return 0;
}
