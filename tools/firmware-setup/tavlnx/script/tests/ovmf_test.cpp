// The script on the transformed OVMF data: the exported prompts against the
// independent reader's en-US strings, and an unchanged import.
#include <set>

#include "ovmf_setup.h"
#include "script_fixture.h"

namespace fw::tav::script {
namespace {

// The blocks of a script, split at their leading blank line.
std::vector<std::string> Blocks(const std::string& s) {
  std::vector<std::string> out;
  for (size_t at = s.find("\nSetup Question"); at != std::string::npos;) {
    size_t next = s.find("\nSetup Question", at + 1);
    out.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return out;
}

TEST_F(ScriptTest, OvmfPromptsAreTheEnglishStringsAndAnUnchangedImportWritesNothing) {
  std::string dir = scratch_.sub("setup");
  ASSERT_TRUE(testkit::MakeOvmfSetup(OVMF_FIXTURES, dir));
  LoadModel(dir + "/hiidb.bin", dir + "/vars.txt");
  db_ = hii::ReadFile(dir + "/hiidb.bin");
  Tav().gUEFI21 = true;
  std::string s = Export();
  EXPECT_EQ(Tav().gUEFIVersion, 0x21u);

  // The en-US strings of every list, as the independent reader finds them.
  std::set<std::string> english = testkit::HiiWalkEnglish(HII_WALK_PY, dir + "/hiidb.bin");
  // One-ofs whose value names no option cannot be parsed back: left out.
  std::string kept = "// Script File\n";
  size_t blocks = 0;
  for (const std::string& b : Blocks(s)) {
    size_t eol = b.find('\n', 1);
    std::string prompt = b.substr(std::strlen("\nSetup Question\t= "), eol - std::strlen("\nSetup Question\t= "));
    EXPECT_TRUE(english.count(prompt)) << prompt;
    ++blocks;
    if (b.find("Options\t=") != std::string::npos && b.find("*[") == std::string::npos) continue;
    kept += b;
  }
  EXPECT_GT(blocks, 50u);
  os_.fw().journal.clear();
  auto before = os_.fw().vars;
  ASSERT_EQ(Import(kept), 0) << out_;
  EXPECT_EQ(Writes(), std::vector<std::string>{});
  ASSERT_EQ(os_.fw().vars.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(os_.fw().vars[i].data, before[i].data);
}

}  // namespace
}  // namespace fw::tav::script
