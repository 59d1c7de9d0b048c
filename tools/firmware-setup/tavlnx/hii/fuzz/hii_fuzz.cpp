// Fuzz target of the HII readers: an input is a whole database. Both
// validity checks run; the layout found valid is walked in full, and the
// string of every prompt is looked up. The status-1 end of an unsupported
// string block is caught. NVRAM reads reach the firmware model.
#include <memory>

#include "hii_walker.h"
#include "memmgr.h"
#include "model_platform.h"
#include "scratch.h"
#include "tav_errors.h"
#include "tav_state.h"

using namespace fw;
using namespace fw::tav::hii;

namespace {

struct Machine {
  model::Scratch scratch;
  model::ModelPlatform os{scratch.sub("root"), ""};
  FwSession session{os, TavlnxProfile()};
};
Machine* gMachine = nullptr;

constexpr size_t kStepLimit = 200000;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gMachine = new Machine;  // lives for the whole run
  gMachine->session.fd = gMachine->os.openLoadedDriver();
  InitMemMgr(gMachine->session);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2000000) return 0;
  if (gMachine == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  tav::ResetTavState();
  tav::Tav().session = &gMachine->session;
  ResetHiiState();
  gMachine->os.fw().journal.clear();
  std::vector<uint8_t> copy(data, data + size);  // exactly size bytes: ASan sees any overrun
  HiiDb db(copy);
  bool v20 = IsValidUefi20Pack(db);
  bool v21 = IsValidUefi21Pack(db);
  size_t steps = 0;
  try {
    if (v21) {
      tav::Tav().gUEFIVersion = 0x21;
      Hii().lang21Taken = true;
      Hii().lang21 = "en-US";
      GetUefi21HiiLanguages(db, nullptr);
      HiiRef list;
      auto seen = WalkUefi21(db, &steps);
      if (steps >= 1000000) __builtin_trap();
      std::vector<HiiRef> lists;
      while (GetNextPackageList(db, &list)) lists.push_back(list);
      for (const auto& fs : seen)
        for (const auto& c : fs.controls)
          if (fs.list < lists.size()) UEFI21HiiGetString(db, lists[fs.list], c.prompt);
    } else if (v20) {
      tav::Tav().gUEFIVersion = 0x20;
      Hii().lang20Taken = true;
      Hii().lang20 = L"eng";
      GetUefi20HiiLanguages(db, nullptr);
      auto seen = WalkUefi20(db, kStepLimit, &steps);
      if (steps >= kStepLimit) __builtin_trap();
      HiiRef table;
      if (GetNextDataTable(db, &table))
        for (const auto& fs : seen)
          for (const auto& c : fs.controls) UEFI20HiiGetString(db, table, c->ControlPrompt);
    }
  } catch (const tav::EndProgram&) {
  }
  return 0;
}
