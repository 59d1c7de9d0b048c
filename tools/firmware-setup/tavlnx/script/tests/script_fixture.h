// The script tests' fixture: the firmware model loaded with synthetic
// firmware, exports into and imports from a script in a scratch folder,
// and the streams captured.
#pragma once

#include <clocale>
#include <cstring>
#include <fstream>
#include <sstream>

#include "hii_fixture.h"
#include "script.h"
#include "synth_fw.h"

namespace fw::tav::script {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares with tests/golden/<file>; FWMODEL_UPDATE_GOLDEN=1 rewrites it.
inline void ExpectGolden(const std::string& file, const std::string& actual) {
  std::string path = std::string(SCRIPT_GOLDEN_DIR) + "/" + file;
  const char* update = std::getenv("FWMODEL_UPDATE_GOLDEN");
  if (update != nullptr && std::strcmp(update, "1") == 0) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::string golden = Slurp(path);
  ASSERT_FALSE(golden.empty()) << "missing golden file " << path;
  EXPECT_EQ(actual, golden) << "differs from " << path;
}

class ScriptTest : public hii::HiiTest {
 protected:
  void SetUp() override {
    std::setlocale(LC_ALL, "C.UTF-8");
    hii::HiiTest::SetUp();
    ResetScriptState();
  }
  void TearDown() override {
    ResetScriptState();
    hii::HiiTest::TearDown();
  }
  void Load(const testkit::SynthFw& fw) {
    db_ = fw.hiidb;
    // The synthetic variables replace the model's, and those a variant
    // leaves out are gone.
    auto& vars = os_.fw().vars;
    std::erase_if(vars, [](const model::Variable& m) {
      for (const char16_t* n : {u"Setup", u"StdDefaults", u"MfgDefaults", u"Boot0002", u"LegacyDevOrder", u"BootOrder"})
        if (m.name == n) return true;
      return false;
    });
    for (const auto& v : fw.vars) {
      std::erase_if(vars, [&](const model::Variable& m) { return m.name == v.name; });
      PutVar(v.guid, v.name, v.data, v.attributes);
    }
  }
  model::Variable* Var(const std::u16string& name) {
    for (auto& v : os_.fw().vars)
      if (v.name == name) return &v;
    return nullptr;
  }
  // A fresh run: the walk state and the layer's state as a new process has them.
  void Fresh() {
    hii::ResetHiiState();
    ResetSpecialState();
    FindUefiVersion(db_);
  }
  std::string Export(bool verbose = false) {
    Fresh();
    std::string path = scratch_.sub("out") + "/script.txt";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("// Script File\n", f);
    ScriptRun run{f, verbose, db_, 0};
    testing::internal::CaptureStderr();
    GenerateAdvScriptFile(run);
    err_ = testing::internal::GetCapturedStderr();
    std::fclose(f);
    return Slurp(path);
  }
  // Parses the text, then imports it; the parse status (0 or 13).
  int Import(const std::string& text) {
    Fresh();
    std::string path = scratch_.sub("in") + "/script.txt";
    std::ofstream(path, std::ios::binary) << text;
    ScriptRun run{std::fopen(path.c_str(), "r"), false, db_, 0};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int st = ImportAdvScriptFile(run);
    if (st == 0) {
      if (Tav().gUEFIVersion == 0x21)
        Import21AdvScriptSettings(run);
      else
        ImportAdvScriptSettings(run);
    }
    err_ = testing::internal::GetCapturedStderr();
    out_ = testing::internal::GetCapturedStdout();
    return st;
  }
  // The SMI set-variable calls by name, in order.
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    for (const auto& j : os_.fw().journal)
      if (j.function == "EF/0x300") out.push_back(j.digest.substr(j.digest.find(':') + 1));
    return out;
  }

  std::vector<uint8_t> db_;
  std::string err_, out_;
};

}  // namespace fw::tav::script
