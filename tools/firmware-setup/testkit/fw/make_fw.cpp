// make-fw21 DIR [polarity=0] [no-boot0002] [no-empty-group] [no-unmatched] [no-std] [no-mfg]
// (make-fw20 also takes engfra): a firmware-model directory holding the
// synthetic firmware of the script tests (the model's defaults with the
// clock pinned, hiidb.bin, vars.txt).
#include <cstdio>
#include <cstring>
#include <string>

#include "firmware_model.h"
#include "synth_fw.h"

#ifndef FW_LAYOUT
// Set by the build: 20 selects the UEFI 2.0 maker, and any other value gives the 2.1 one.
#define FW_LAYOUT 21
#endif

// Exits with 2 for a bad command line, 1 when the model rejects its description or cannot be
// saved, and 0 on success.
int main(int argc, char** argv) {
  const char* self = FW_LAYOUT == 20 ? "make-fw20" : "make-fw21";
  if (argc < 2) {
    std::fprintf(
        stderr, "usage: %s DIR [polarity=0] [no-boot0002] [no-empty-group] [no-unmatched] [no-std] [no-mfg] [engfra]\n",
        self);
    return 2;
  }
  fw::testkit::SynthOptions o;
  // Only MakeFw20 receives this flag, so the 2.1 tool accepts engfra without any effect.
  bool separated = true;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "polarity=0")
      o.polarity = 0;
    else if (a == "no-boot0002")
      o.bootOption2 = false;
    else if (a == "no-empty-group")
      o.emptyLegacyGroup = false;
    else if (a == "no-unmatched")
      o.unmatchedOneOf = false;
    else if (a == "no-std")
      o.stdDefaults = false;
    else if (a == "no-mfg")
      o.mfgDefaults = false;
    else if (a == "engfra")
      separated = false;
    else {
      std::fprintf(stderr, "%s: unknown option: %s\n", self, argv[i]);
      return 2;
    }
  }
  fw::model::FirmwareModel model;
  std::string err;
  if (!model.describe("clock=2026-01-01T00:00:00", &err)) {
    std::fprintf(stderr, "%s: %s\n", self, err.c_str());
    return 1;
  }
  fw::testkit::SynthFw synth = FW_LAYOUT == 20 ? fw::testkit::MakeFw20(o, separated) : fw::testkit::MakeFw21(o);
  model.hiidb = synth.hiidb;
  for (const auto& v : synth.vars) {
    // A synthetic variable replaces every model default of the same name, whatever its GUID, so no
    // stale twin is left beside it.
    std::erase_if(model.vars, [&](const fw::model::Variable& m) { return m.name == v.name; });
    fw::model::Variable m;
    // The GUID structure is copied as its 16 bytes in memory, which keeps the host's byte order
    // for its integer fields.
    std::memcpy(m.guid.b.data(), &v.guid, 16);
    m.name = v.name;
    m.attributes = v.attributes;
    m.data = v.data;
    model.vars.push_back(std::move(m));
  }
  if (!model.save(argv[1])) {
    std::fprintf(stderr, "%s: cannot write %s\n", self, argv[1]);
    return 1;
  }
  return 0;
}
