// TAVLNX_64's firmware layer on ModelPlatform with the firmware model: the
// access driver open, /dev/mem open, the layer's state reset. Every test
// ends with no model violation, no unknown command and no buffer left.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_counter.h"
#include "memmgr.h"
#include "model_platform.h"
#include "scratch.h"
#include "tav_state.h"

namespace fw::tav {

class TavTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.fd = os_.openLoadedDriver();
    ASSERT_GE(s_.fd, 0);
    ASSERT_EQ(InitMemMgr(s_), 1);
    ResetTavState();
    Tav().session = &s_;
    Allocations().arm(0);
  }
  void TearDown() override {
    Allocations().arm(0);
    EXPECT_EQ(os_.fw().violations(), std::vector<std::string>{});
    EXPECT_EQ(os_.unknownCommands, std::vector<std::string>{});
    EXPECT_EQ(os_.driver().kcount(), 0);
    EXPECT_EQ(os_.driver().mappings(), 0);
    ResetTavState();
  }
  // The functions of this test's SMIs, e.g. "EF/0x100".
  std::vector<std::string> Functions() {
    std::vector<std::string> out;
    for (const auto& j : os_.fw().journal) out.push_back(j.function);
    return out;
  }
  void Describe(const std::string& knobs) {
    std::string err;
    ASSERT_TRUE(os_.fw().describe(knobs, &err)) << err;
  }

  model::Scratch scratch_;
  model::ModelPlatform os_{scratch_.sub("root"), ""};
  std::wstring wide_;
  FwSession s_{os_, TavlnxProfile([this](const std::wstring& w) { wide_ += w; })};
};

}  // namespace fw::tav
