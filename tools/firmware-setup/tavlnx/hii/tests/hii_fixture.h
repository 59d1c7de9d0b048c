// The HII tests' fixture: the SMI layer's fixture with the HII state reset,
// NVRAM variables placed in the firmware model, and the OVMF export read.
#pragma once

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hii.h"
#include "tav_fixture.h"

namespace fw::tav::hii {

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

inline std::string Ovmf(const char* name) { return std::string(OVMF_FIXTURES) + "/" + name; }

class HiiTest : public TavTest {
 protected:
  void SetUp() override {
    TavTest::SetUp();
    ResetHiiState();
    Tav().gUEFIVersion = 0x21;
  }
  void TearDown() override {
    ResetHiiState();
    TavTest::TearDown();
  }
  void PutVar(const EFI_GUID& g, const std::u16string& name, std::vector<uint8_t> data, uint32_t attrs = 7) {
    model::Variable v;
    std::memcpy(v.guid.b.data(), &g, 16);
    v.name = name;
    v.attributes = attrs;
    v.data = std::move(data);
    os_.fw().vars.push_back(std::move(v));
  }
  // Loads a firmware-model directory made of the model's defaults with
  // hiidb.bin and vars.txt written over them.
  void LoadModel(const std::string& hiidb, const std::string& varsTxt) {
    std::string dir = scratch_.sub("fw");
    ASSERT_TRUE(os_.fw().save(dir));
    RunCommand("cp '" + hiidb + "' '" + dir + "/hiidb.bin' && cp '" + varsTxt + "' '" + dir + "/vars.txt'");
    ASSERT_TRUE(os_.fw().load(dir));
  }
};

}  // namespace fw::tav::hii
