// TAVLNX_64-model as a child process on a fresh model machine per case, made
// by fwmodel init, by make-fw21 / make-fw20, or from the OVMF fixture.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model_machine.h"
#include "ovmf_setup.h"

namespace fw::tav::test {

using testkit::Count;
using testkit::Has;
using testkit::Outcome;

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Compares with tests/golden/<file>; FWMODEL_UPDATE_GOLDEN=1 rewrites it.
inline void ExpectGolden(const std::string& file, const std::string& actual) {
  std::string path = std::string(CLI_GOLDEN_DIR) + "/" + file;
  const char* update = std::getenv("FWMODEL_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::string golden = Slurp(path);
  ASSERT_FALSE(golden.empty()) << "missing golden file " << path;
  EXPECT_EQ(actual, golden) << "differs from " << path;
}

enum class Fw { Init, Fw21, Fw20, OvmfSetup, OvmfRaw };

class TavMachine : public testkit::ModelMachine {
 public:
  // knobs: fwmodel init words; for the other firmwares they are appended to
  // fw.conf (later lines win) or, for machine faults, to machine.conf.
  // maker: options of make-fw21 / make-fw20.
  explicit TavMachine(Fw fw = Fw::Init, const std::vector<std::string>& knobs = {}, const std::string& maker = "")
      : ModelMachine(TAVLNX_MODEL, fw == Fw::Init ? knobs : std::vector<std::string>{}) {
    if (fw == Fw::Fw21 || fw == Fw::Fw20) {
      std::string cmd = (fw == Fw::Fw21 ? MAKE_FW21 : MAKE_FW20) + std::string(" '") + dir() + "' " + maker;
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    } else if (fw == Fw::OvmfSetup) {
      EXPECT_TRUE(testkit::MakeOvmfSetup(OVMF_FIXTURES, dir()));
    } else if (fw == Fw::OvmfRaw) {
      std::string o = OVMF_FIXTURES;
      EXPECT_EQ(
          std::system(("python3 '" + o + "/vars2model.py' '" + o + "/VARS.BIN' '" + dir() + "/vars.txt'").c_str()), 0);
      std::filesystem::copy_file(o + "/HIIDB.BIN", dir() + "/hiidb.bin",
                                 std::filesystem::copy_options::overwrite_existing);
    }
    if (fw != Fw::Init) {
      knob("clock=2026-01-01T00:00:00");
      for (const auto& k : knobs) knob(k);
    }
  }
  void knob(const std::string& word) const {
    static const char* const kMachine[] = {"map_fails",  "devmem_open_fails", "iopl_fails",
                                           "make_fails", "insmod_fails",      "alloc_fails"};
    std::string file = "/fw.conf";
    for (const char* m : kMachine)
      if (word.rfind(std::string(m) + "=", 0) == 0) file = "/machine.conf";
    std::ofstream(dir() + file, std::ios::app) << word << "\n";
  }
  // The tool in the C.UTF-8 locale.
  Outcome tav(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    env.insert(env.begin(), "LC_ALL=C.UTF-8");
    return run(args, nullptr, env);
  }
  // What fwmodel dump shows of the state.
  std::string dump() const { return Shell(testkit::FwModel() + " dump '" + dir() + "'"); }
  // The journal lines of 0x300 requests (variable writes).
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const auto& l : journal())
      if (Has(l, "fn=EF/0x300")) out.push_back(l);
    return out;
  }
  // The names of the variables each 0x300 request wrote, in order.
  std::vector<std::string> writtenNames() const {
    std::vector<std::string> out;
    for (const auto& l : writes()) {
      size_t a = l.find("arg="), colon = l.find(':', a), end = l.find(" status=", a);
      out.push_back(l.substr(colon + 1, end - colon - 1));
    }
    return out;
  }
  // The files of the working folder.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path(""))) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The lines of a text, line ends kept off.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace fw::tav::test
