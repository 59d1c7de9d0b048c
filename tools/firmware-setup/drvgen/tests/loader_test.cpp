// Every branch of loading and unloading the access driver, on ModelPlatform:
// the exact commands, the messages on the right channel and the end state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "drvgen.h"
#include "model_platform.h"
#include "scratch.h"

namespace fw {
namespace {

using model::ModelPlatform;
using Cmds = std::vector<std::string>;

// The expected grep path and the vermagic of the prebuilt object contain this release, so it has
// to equal the one that the model platform reports.
const std::string kRel = "6.1.0-59-amd64";
const std::string kMmGrep = "cat /usr/src/linux-headers-" + kRel + "-common/include/linux/mm.h | grep remap_pfn_range";
// The full sequence when no prebuilt object exists. The real name of the temporary directory
// varies, so it is compared in the reduced form .temp.X.
const Cmds kBuild = {"rm -f veduriru_mod",     "uname -r",         kMmGrep,
                     "make clean > /dev/null", "make > /dev/null", "rm -rf .temp.X"};
// uname comes before the copy because the release in the object is checked against the running
// kernel first. A rejected object is not copied.
const Cmds kCopy = {"uname -r", "cp -f ./veduriru_mod.o ./veduriru_mod"};
const std::string kInsmod = "insmod ./veduriru_mod 2> /dev/null > /dev/null";
// The form without ./ is tried after the first one has failed.
const std::string kInsmod2 = "insmod veduriru_mod 2> /dev/null > /dev/null";

// Takes the left list by value and extends that copy, so shared constants such as kCopy stay
// unchanged when rows build sums from them.
Cmds operator+(Cmds a, const Cmds& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The defaults describe an object that the loader accepts. A row that wants a refusal changes just
// the module name or the release.
void PutPrebuilt(ModelPlatform& os, const std::string& name = "veduriru_mod", const std::string& rel = kRel) {
  os.putFile("/work/veduriru_mod.o", model::MakeModuleElf({"name=" + name, "vermagic=" + rel + " SMP mod_unload "}));
}

// One scenario: setup alters a standard tree, and the other fields state the exact outcome of a
// single load. The command list is compared in order and in full, so an additional command is a
// failure too.
struct Row {
  const char* name;
  std::function<void(ModelPlatform&)> setup;
  int result;
  Cmds commands;
  std::string messages;
  std::string node;  // where the node stands afterwards ("" = none)
  // The state right after loading, before the test goes on to unload.
  bool loaded;
};

struct Outcome {
  int result;
  Cmds commands;
  std::wstring wide;
  std::string hook;
};

// Runs each test once per tool. TAVLNX reports through a wide-string callback and QTVLNX through a
// narrow one, and both are collected so that a message on the wrong channel is noticed. The
// fixture's platform outlives its sessions, which lets a test load with one session what another
// has built.
class LoaderTest : public ::testing::TestWithParam<Tool> {
 protected:
  void SetUp() override { os_.makeStandardTree(); }
  void TearDown() override { EXPECT_EQ(os_.unknownCommands, Cmds{}); }

  FwSession Session() {
    if (GetParam() == Tool::Tavlnx) return FwSession(os_, TavlnxProfile([this](const std::wstring& w) { wide_ += w; }));
    return FwSession(os_, QtvlnxProfile([this](const std::string& s) { hook_ += s; }));
  }
  Cmds Commands() {
    // The directory name ends in six varying characters. A name such as .temp.aB3xY9 becomes
    // .temp.X, which makes the lists comparable.
    static const std::regex temp(R"(\.temp\.[A-Za-z0-9]{6})");
    Cmds out;
    for (const auto& c : os_.commands) out.push_back(std::regex_replace(c, temp, ".temp.X"));
    return out;
  }
  // The messages as printed, whichever channel the profile uses; the other
  // channel must stay silent.
  std::string Messages() {
    // Narrowing character by character loses nothing here, as the expected messages are plain
    // ASCII.
    std::string narrow(wide_.begin(), wide_.end());
    if (GetParam() == Tool::Tavlnx) {
      EXPECT_EQ(hook_, "");
    } else {
      EXPECT_EQ(wide_, L"");
    }
    return GetParam() == Tool::Tavlnx ? narrow : hook_;
  }

  model::Scratch scratch_;
  ModelPlatform os_{scratch_.sub("root"), ""};
  std::wstring wide_;
  std::string hook_;
};

// The rows follow the course of a load: where the node can be placed, a module left from before,
// failures from insmod onwards, building without a prebuilt object, and finally refusals. Failures
// after a successful insmod must end with rmmod, so no module stays loaded. Refusals must come
// before the module is copied, and most rows expect no command at all.
std::vector<Row> Rows() {
  auto prebuilt = [](ModelPlatform& os) { PutPrebuilt(os); };
  return {
      {"prebuilt_in_cwd", prebuilt, 1, kCopy + Cmds{kInsmod}, "", "/work/orvfl", true},
      {"cwd_refuses_nodes",
       [&](ModelPlatform& os) {
         prebuilt(os);
         os.knobs.cwdRefusesNodes = true;
       },
       1, kCopy + Cmds{kInsmod}, "", "/dev/orvfl", true},
      {"no_dev",
       [&](ModelPlatform& os) {
         prebuilt(os);
         os.knobs.cwdRefusesNodes = true;
         // With the working directory and /dev both ruled out, the node is expected in the root
         // directory.
         os.removeTree("/dev");
       },
       1, kCopy + Cmds{kInsmod}, "", "/orvfl", true},
      {"leftover_removed_first",
       [&](ModelPlatform& os) {
         prebuilt(os);
         os.setModuleLoaded(true);
       },
       1, kCopy + Cmds{"rmmod veduriru_mod > /dev/null", kInsmod}, "", "/work/orvfl", true},
      {"leftover_kept_when_rmmod_fails",
       [&](ModelPlatform& os) {
         prebuilt(os);
         os.setModuleLoaded(true);
         // A leftover that cannot be removed is used as it is: no insmod follows, and the load
         // still succeeds.
         os.knobs.rmmodFails = true;
       },
       1, kCopy + Cmds{"rmmod veduriru_mod > /dev/null"}, "", "/work/orvfl", true},
      {"both_insmods_fail",
       [&](ModelPlatform& os) {
         prebuilt(os);
         os.knobs.insmodFails[0] = os.knobs.insmodFails[1] = true;
       },
       0, kCopy + Cmds{kInsmod, kInsmod2}, "error loading driver\n", "", false},
      {"second_insmod_form",
       [&](ModelPlatform& os) {
         prebuilt(os);
         os.knobs.insmodFails[0] = true;
       },
       1, kCopy + Cmds{kInsmod, kInsmod2}, "", "/work/orvfl", true},
      {"no_major",
       [&](ModelPlatform& os) {
         prebuilt(os);
         os.knobs.noMajorAfterInsmod = true;
       },
       0, kCopy + Cmds{kInsmod, "rmmod veduriru_mod"}, "error driver orvfldrv not found\n", "", false},
      {"mknod_fails",
       [&](ModelPlatform& os) {
         prebuilt(os);
         // EACCES is 13 on Linux, which gives the number and the text of the expected message.
         os.knobs.mknodErrno = EACCES;
       },
       0, kCopy + Cmds{kInsmod, "rmmod veduriru_mod"}, "error 13 creating node orvfl: Permission denied\n", "", false},
      {"open_fails",
       [&](ModelPlatform& os) {
         prebuilt(os);
         os.knobs.openErrno = ENODEV;
       },
       0, kCopy + Cmds{kInsmod, "rmmod veduriru_mod"}, "error 19 opening driver: No such device\n", "", false},
      {"no_prebuilt_builds", [](ModelPlatform&) {}, 1, kBuild + Cmds{kInsmod}, "", "/work/orvfl", true},
      {"make_fails_silently", [](ModelPlatform& os) { os.knobs.makeFails = true; }, 0, kBuild, "", "", false},
      {"cwd_writable_by_others",
       [&](ModelPlatform& os) {
         prebuilt(os);
         // Owned by root, so the mode alone causes the refusal. The next row turns this round,
         // with a harmless mode and another owner.
         os.knobs.owners["."] = {FileType::Directory, 0, 0777};
       },
       0,
       {},
       "refusing working directory: writable by group or others\n",
       "",
       false},
      {"cwd_not_root",
       [](ModelPlatform& os) {
         os.knobs.owners["."] = {FileType::Directory, 1000, 0755};
       },
       0,
       {},
       "refusing working directory: not owned by root\n",
       "",
       false},
      {"prebuilt_symlink",
       [](ModelPlatform& os) {
         os.putFile("/work/real.o", "x");
         // The link points to a regular file, so a check that followed it would miss the problem.
         // The link itself has to be examined.
         std::filesystem::create_symlink("real.o", os.host("/work/veduriru_mod.o"));
       },
       0,
       {},
       "refusing ./veduriru_mod.o: not a regular file\n",
       "",
       false},
      {"prebuilt_not_root",
       [&](ModelPlatform& os) {
         prebuilt(os);
         os.knobs.owners["/work/veduriru_mod.o"] = {FileType::Regular, 1000, 0644};
       },
       0,
       {},
       "refusing ./veduriru_mod.o: not owned by root\n",
       "",
       false},
      {"prebuilt_group_writable",
       [&](ModelPlatform& os) {
         prebuilt(os);
         // Mode 0664 adds only the group write bit to the usual 0644, and that is enough to be
         // refused.
         os.knobs.owners["/work/veduriru_mod.o"] = {FileType::Regular, 0, 0664};
       },
       0,
       {},
       "refusing ./veduriru_mod.o: writable by group or others\n",
       "",
       false},
      {"prebuilt_other_module",
       [](ModelPlatform& os) { PutPrebuilt(os, "evil"); },
       0,
       {},
       "refusing ./veduriru_mod.o: not the veduriru_mod module\n",
       "",
       false},
      {"prebuilt_other_kernel",
       [](ModelPlatform& os) { PutPrebuilt(os, "veduriru_mod", "5.10.0-1-amd64"); },
       0,
       {"uname -r"},
       "refusing ./veduriru_mod.o: built for another kernel\n",
       "",
       false},
      {"prebuilt_not_elf",
       [](ModelPlatform& os) { os.putFile("/work/veduriru_mod.o", "#!/bin/sh\n"); },
       0,
       {},
       "refusing ./veduriru_mod.o: no module information\n",
       "",
       false},
  };
}

TEST_P(LoaderTest, Branches) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    model::Scratch scratch;
    // Each row gets a platform of its own, because commands, nodes and the module state of one
    // load would spoil the next comparison.
    ModelPlatform os(scratch.sub("root"), "");
    os.makeStandardTree();
    ASSERT_EQ(os.chdir("/work"), 0);
    row.setup(os);
    std::wstring wide;
    std::string hook;
    FwSession s = GetParam() == Tool::Tavlnx ? FwSession(os, TavlnxProfile([&](const std::wstring& w) { wide += w; }))
                                             : FwSession(os, QtvlnxProfile([&](const std::string& t) { hook += t; }));
    int rc = FLASH_LoadDriver(s);
    EXPECT_EQ(rc, row.result);
    static const std::regex temp(R"(\.temp\.[A-Za-z0-9]{6})");
    Cmds cmds;
    for (const auto& c : os.commands) cmds.push_back(std::regex_replace(c, temp, ".temp.X"));
    EXPECT_EQ(cmds, row.commands);
    std::string narrow(wide.begin(), wide.end());
    if (GetParam() == Tool::Tavlnx) {
      EXPECT_EQ(narrow, row.messages);
      EXPECT_EQ(hook, "");
    } else {
      EXPECT_EQ(hook, row.messages);
      EXPECT_EQ(wide, L"");
    }
    std::vector<std::string> nodes;
    for (const auto& [p, n] : os.nodes) nodes.push_back(p);
    // Compares the whole list of nodes, so one left behind at a place that was tried earlier fails
    // as well.
    EXPECT_EQ(nodes, row.node.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.node});
    if (!row.node.empty()) {
      // The node must be a character device that only its owner can read and write.
      EXPECT_EQ(os.nodes[row.node].mode, static_cast<uint32_t>(S_IFCHR | 0600));
    }
    EXPECT_EQ(os.moduleLoaded, row.loaded);
    EXPECT_EQ(rc == 1, s.fd > 0);
    EXPECT_EQ(os.unknownCommands, Cmds{});
    // The module file stays after a failed load; only unloading deletes it.
    bool copied = std::find(row.commands.begin(), row.commands.end(), kCopy[1]) != row.commands.end();
    // With both insmods failing, the load returns 0 but the copy had been made, so the file must
    // exist. With make failing, neither condition holds and it must be absent.
    EXPECT_EQ(os.exists("/work/veduriru_mod"), rc == 1 || copied);
    if (rc == 1) {
      // Unloading undoes all of it: node, module file, module.
      os.commands.clear();
      EXPECT_EQ(FLASH_UnloadDriver(s), 1);
      EXPECT_EQ(os.commands, Cmds{"rmmod veduriru_mod"});
      EXPECT_TRUE(os.nodes.empty());
      EXPECT_FALSE(os.exists("/work/veduriru_mod"));
      // The module may stay loaded only in the row where rmmod is set to fail.
      EXPECT_FALSE(os.moduleLoaded && !os.knobs.rmmodFails);
      EXPECT_FALSE(os.driver().isOpen());
    }
    EXPECT_FALSE(std::filesystem::exists(os.host("/work/.temp")));
  }
}

// A session that has not opened a node does not own the loaded module. Unloading must leave that
// module alone and still report success.
TEST_P(LoaderTest, UnloadWithoutAnOpenNodeDoesNothing) {
  FwSession s = Session();
  os_.setModuleLoaded(true);
  EXPECT_EQ(FLASH_UnloadDriver(s), 1);
  EXPECT_EQ(os_.commands, Cmds{});
  EXPECT_TRUE(os_.moduleLoaded);
  EXPECT_EQ(CheckDriverVersion(s), 1);
  EXPECT_EQ(Messages(), "");
}

// /makedrv moves the module it has built to the name under which a load looks for a prebuilt
// object. The second session must therefore copy and insert it without running make.
TEST_P(LoaderTest, MakedrvLeavesAnObjectThatTheNextRunLoadsWithoutABuild) {
  ASSERT_EQ(os_.chdir("/work"), 0);
  {
    FwSession s = Session();
    const char* argv[] = {"QTVLNX", "/makedrv"};
    ASSERT_EQ(BuildVedurIru(s, 2, argv), 1);
  }
  EXPECT_EQ(Commands(), Cmds{"rm -f ./veduriru_mod.o"} + kBuild + Cmds{"mv ./veduriru_mod ./veduriru_mod.o"});
  EXPECT_TRUE(os_.exists("./veduriru_mod.o"));
  // Drops the build commands, so that the next comparison sees the load alone.
  os_.commands.clear();
  FwSession s = Session();
  ASSERT_EQ(FLASH_LoadDriver(s), 1);
  EXPECT_EQ(Commands(), kCopy + Cmds{kInsmod});
  FLASH_UnloadDriver(s);
  EXPECT_TRUE(os_.exists("./veduriru_mod.o"));  // a normal run keeps the prebuilt object
  EXPECT_EQ(Messages(), "");
}

// The lambda names the test instances after the tools instead of numbering them. Such names may
// contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BothTools, LoaderTest, ::testing::Values(Tool::Tavlnx, Tool::Qtvlnx),
                         [](const auto& i) { return i.param == Tool::Tavlnx ? "TAVLNX_64" : "QTVLNX"; });

}  // namespace
}  // namespace fw
