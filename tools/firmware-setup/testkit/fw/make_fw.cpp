// make-fw21 DIR [polarity=0] [no-boot0002] [no-empty-group] [no-std] [no-mfg]:
// a firmware-model directory holding the synthetic firmware of the script
// tests (the model's defaults with the clock pinned, hiidb.bin, vars.txt).
#include <cstdio>
#include <cstring>
#include <string>

#include "firmware_model.h"
#include "synth_fw.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make-fw21 DIR [polarity=0] [no-boot0002] [no-empty-group] [no-std] [no-mfg]\n");
    return 2;
  }
  fw::testkit::SynthOptions o;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "polarity=0") o.polarity = 0;
    else if (a == "no-boot0002") o.bootOption2 = false;
    else if (a == "no-empty-group") o.emptyLegacyGroup = false;
    else if (a == "no-std") o.stdDefaults = false;
    else if (a == "no-mfg") o.mfgDefaults = false;
    else {
      std::fprintf(stderr, "make-fw21: unknown option: %s\n", argv[i]);
      return 2;
    }
  }
  fw::model::FirmwareModel model;
  std::string err;
  if (!model.describe("clock=2026-01-01T00:00:00", &err)) {
    std::fprintf(stderr, "make-fw21: %s\n", err.c_str());
    return 1;
  }
  fw::testkit::SynthFw synth = fw::testkit::MakeFw21(o);
  model.hiidb = synth.hiidb;
  for (const auto& v : synth.vars) {
    std::erase_if(model.vars, [&](const fw::model::Variable& m) { return m.name == v.name; });
    fw::model::Variable m;
    std::memcpy(m.guid.b.data(), &v.guid, 16);
    m.name = v.name;
    m.attributes = v.attributes;
    m.data = v.data;
    model.vars.push_back(std::move(m));
  }
  if (!model.save(argv[1])) {
    std::fprintf(stderr, "make-fw21: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
