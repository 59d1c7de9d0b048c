// Builds the access driver for real against the installed kernel headers:
// the module object and the driver package, through LinuxPlatform.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "drvgen.h"
#include "linux_platform.h"
#include "modinfo.h"

namespace fw {
namespace {

namespace fs = std::filesystem;

// Runs each test with a fresh directory under /tmp as the working directory, because the tests and
// the build use relative names such as ./veduriru_mod.o.
class RealBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(FW_KERNEL_HEADERS).empty()) GTEST_SKIP() << "no linux-headers-*-amd64 installed";
    if (::geteuid() != 0) GTEST_SKIP() << "the build needs a root-owned directory";
    char tmpl[] = "/tmp/fw-realbuild-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    old_ = fs::current_path();
    fs::current_path(dir_);
    start_ = std::chrono::steady_clock::now();
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when there is no directory to leave or remove.
    if (dir_.empty()) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    std::printf("wall time: %lld ms\n", static_cast<long long>(ms.count()));
    // Goes back first, so the process is not left in a deleted working directory.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // A file that cannot be read gives an empty string, the same as an empty file.
  std::string Read(const std::string& p) {
    auto s = os_.readFile(p);
    return s ? *s : std::string();
  }

  LinuxPlatform os_;
  std::string dir_;
  fs::path old_;
  std::chrono::steady_clock::time_point start_;
};

// Cuts the path down to the part between the fixed prefix and suffix:
// /usr/src/linux-headers-1.2-amd64 gives "1.2". A shorter name without them would make substr
// throw.
std::string Abi() {
  std::string h = FW_KERNEL_HEADERS;  // /usr/src/linux-headers-<abi>-amd64
  std::string base = h.substr(h.rfind('/') + 1);
  base = base.substr(std::string("linux-headers-").size());
  return base.substr(0, base.size() - std::string("-amd64").size());
}

TEST_F(RealBuild, MakedrvLeavesAModuleObjectForThoseHeaders) {
  std::string out;
  // Collects the build's messages so that a failed assertion can show them. The lambda holds out
  // by reference, so out is declared before the session.
  FwSession s(os_, QtvlnxProfile([&](const std::string& t) { out += t; }));
  std::string karg = std::string("KERNEL=") + FW_KERNEL_HEADERS;
  const char* argv[] = {"QTVLNX", "/makedrv", karg.c_str()};
  ASSERT_EQ(BuildVedurIru(s, 3, argv), 1) << out;
  auto mi = ReadModinfo(Read("./veduriru_mod.o"));
  ASSERT_TRUE(mi.has_value());
  EXPECT_EQ(mi->at("name"), "veduriru_mod");
  // A result of 0 from rfind with start 0 means that vermagic begins with the ABI string.
  EXPECT_EQ(mi->at("vermagic").rfind(Abi(), 0), 0u) << mi->at("vermagic");
  EXPECT_EQ(mi->at("license"), "GPL");
  EXPECT_FALSE(fs::exists("./veduriru_mod"));
  for (auto& e : fs::directory_iterator("."))
    EXPECT_EQ(e.path().filename().string().rfind(".temp", 0), std::string::npos) << e.path();
}

TEST_F(RealBuild, GendrvWritesAPackageThatBuildsOnItsOwn) {
  std::string out;
  FwSession s(os_, QtvlnxProfile([&](const std::string& t) { out += t; }));
  std::string karg = std::string("KERNEL=") + FW_KERNEL_HEADERS;
  const char* argv[] = {"QTVLNX", "/gendrv", karg.c_str()};
  ASSERT_EQ(BuildVedurIru(s, 3, argv), 1) << out;
  for (const char* f : {"orvwrap.c", "orvwrap.h", "veduriru.o_shipped", ".veduriru.o.cmd", "Makefile"})
    EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_FALSE(fs::exists("./veduriru_mod"));
  // Here make works from the written package alone, without BuildVedurIru. run() gives the raw
  // wait status, which is 0 only when make exits with 0.
  ASSERT_EQ(os_.run(std::string("make ") + karg + " > /dev/null 2>&1"), 0);
  auto mi = ReadModinfo(Read("./veduriru_mod.o"));
  ASSERT_TRUE(mi.has_value());
  EXPECT_EQ(mi->at("name"), "veduriru_mod");
}

}  // namespace
}  // namespace fw
