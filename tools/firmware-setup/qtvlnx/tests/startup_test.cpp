// QTVLNX-model's start-up, usage box, module claims and driver builds, run
// as a child process on a fresh model machine per case.
#include <gtest/gtest.h>

#include <algorithm>

#include "qt_harness.h"

namespace qt::test {
namespace {

// Every SMI of the run went to this port.
bool AllOnPort(const QtMachine& m, const std::string& port) {
  // An empty journal has to count as a failure: all_of is true for an empty range, so a run that
  // sent nothing would otherwise pass.
  auto j = m.journal();
  return !j.empty() && std::all_of(j.begin(), j.end(), [&](const std::string& l) { return Has(l, "port=" + port); });
}

// The machine's knobs, the child's environment and a text that the output must contain.
struct StartRow {
  const char* name;
  std::vector<std::string> knobs;
  std::vector<std::string> env;
  const char* line;  // the status line, or the get's answer when the start-up succeeds
};

TEST(QtvlnxStartup, EveryStartupOutcomeOneTable) {
  // The success rows must use this pointer itself and not an equal literal, because the count of
  // error lines below is chosen by comparing addresses.
  const char* ok = "The setting of \"Boot Mode\" is \"UEFI\"\n";
  // Several rows come in pairs around a limit. With 9 bytes a block and 25 more, 1817 blocks take
  // 16378 bytes and fit the 16384-byte buffer, while 1818 take 16387. In the 1 MiB flash, 0xFFF7D
  // is 131 bytes below the end and is found, 0xFFF7E is 130 and is not. FWMODEL_FAIL_ALLOC names
  // which allocation fails, counted from 1.
  const std::vector<StartRow> rows = {
      {"no $ASF", {}, {}, ok},
      {"$ASF at 65522", {"asf_offset=65522", "asf_port=0x6F0"}, {}, ok},
      {"$ASF at 65523", {"asf_offset=65523", "asf_port=0x6F0"}, {}, "46 - Error: Problem getting flash information\n"},
      {"map fails", {"map_fails=1"}, {}, "26 - Error: Problem freeing mapping BIOS\n"},
      {"driver buffer refused", {"alloc_fails=1"}, {}, "24 - Error: Problem allocating BIOS buffer\n"},
      {"write-protected", {"open_status=1"}, {}, "40 - Error: BIOS is write-protected\n"},
      {"power cord", {"open_status=2"}, {}, "48 - Error: Power cord not connected. Plug in power cord to flash\n"},
      {"platform condition", {"open_status=3"}, {}, "49 - Error: A platform condition has prevented flashing\n"},
      {"no flash information", {"info_keep_byte4=1"}, {}, "46 - Error: Problem getting flash information\n"},
      {"FlashInfo allocation", {}, {"FWMODEL_FAIL_ALLOC=1"}, "22 - Error: Problem allocating memory\n"},
      {"scratch allocation", {}, {"FWMODEL_FAIL_ALLOC=2"}, "22 - Error: Problem allocating memory\n"},
      {"flash read", {"read_fail_offset=0xFFC00"}, {}, "42 - Error: Problem reading flash\n"},
      {"no $FID", {"flash_blocks=0x10000,0x10000"}, {}, "9a - Error: System ROM ID don't exist\n"},
      {"empty 16-byte field", {"fid_id16="}, {}, "9a - Error: System ROM ID don't exist\n"},
      {"empty 8-byte field", {"fid_id8="}, {}, "2 - Error: BIOS has no flash information available\n"},
      {"version 10", {"info_version=10"}, {}, ok},
      {"$FID 131 below the end", {"fid_offset=0xFFF7D"}, {}, ok},
      {"$FID 130 below the end", {"fid_offset=0xFFF7E"}, {}, "9a - Error: System ROM ID don't exist\n"},
      {"1817 blocks", {"info_count=1817"}, {}, ok},
      {"1818 blocks", {"info_count=1818"}, {}, "46 - Error: Problem getting flash information\n"},
      {"iopl refused", {"iopl_fails=1"}, {}, "70 - Error: BSD access IO\n"},
      {"no /dev/mem",
       {"devmem_open_fails=1"},
       {},
       " error opening /dev/mem!\n20 - Error: Unable to initialize memory manager\n"},
      {"insmod refused", {"insmod_fails=1"}, {}, "error loading driver\n10 - Error: Unable to load driver\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    QtMachine m(r.knobs);
    Outcome run = m.run({"-G", "Boot Mode"}, nullptr, r.env);
    // The exit code is 0 for failures too, so the printed status line is the only sign of the
    // outcome.
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(Has(run.out, r.line)) << run.out;
    // Exactly one status line on failure and none on success: an error must not be reported again
    // during the clean-up.
    EXPECT_EQ(Count(run.out, " - Error:"), r.line == ok ? 0 : 1) << run.out;
    // However far the start-up came, the driver may not stay loaded.
    EXPECT_TRUE(Has(m.state("kernel.txt"), "loaded=0")) << m.state("kernel.txt");
    EXPECT_FALSE(Has(m.state("journal.txt"), "violations=fn")) << m.state("journal.txt");
  }
}

TEST(QtvlnxStartup, PortFromAsfOrTheDefault) {
  QtMachine plain;
  plain.run({"-G", "Boot Mode"});
  // 0xB2 is the port used when the firmware image names none.
  EXPECT_TRUE(AllOnPort(plain, "0x00B2"));
  QtMachine named({"asf_offset=65522", "asf_port=0x6F0"});
  named.run({"-G", "Boot Mode"});
  EXPECT_TRUE(AllOnPort(named, "0x06F0"));
  // Past 65522 the port field would lie outside the mapping: 0xB2, unanswered.
  QtMachine late({"asf_offset=65523", "asf_port=0x6F0"});
  late.run({"-G", "Boot Mode"});
  EXPECT_TRUE(AllOnPort(late, "0x00B2"));
  EXPECT_TRUE(Has(late.state("journal.txt"), "fn=0x25 arg=- status=unanswered"));
}

TEST(QtvlnxStartup, BothInformationLayoutsReadTheSameFlash) {
  // Index 0 holds the flash reads (0x21) of layout 10, index 1 those of layout 11.
  std::vector<std::string> reads[2];
  for (int v : {10, 11}) {
    QtMachine m({"info_version=" + std::to_string(v), "fid_offset=0x80000"});
    Outcome r = m.run({"-G", "Boot Mode"});
    EXPECT_TRUE(Has(r.out, "The setting of")) << r.out;
    for (const auto& l : m.journal())
      if (Has(l, "fn=0x21")) reads[v - 10].push_back(l);
  }
  EXPECT_EQ(reads[0], reads[1]);
  // 523264 bytes lie between the last 1024-byte window and 0x80000. At 894 bytes a step, 585 steps
  // cover 522990 and stop 274 short, so a 586th is needed; with the first window that makes 587.
  // Steps of 894 let neighbouring windows overlap by 130 bytes.
  EXPECT_EQ(reads[0].size(), 587u);  // (0x100000 - 0x80000 - 1024) / 894 + 1 windows
}

TEST(QtvlnxStartup, IoplRefusedLoadsNothing) {
  QtMachine m({"iopl_fails=1"});
  m.run({"-L"});
  // I/O access is requested before the driver is loaded, so a refusal leaves no insmod and no SMI
  // behind.
  EXPECT_FALSE(Has(m.state("commands.txt"), "insmod"));
  EXPECT_EQ(m.state("journal.txt"), "");
}

// The complete output, status line included, since the tests compare it whole.
const char* const kUsage =
    "+---------------------------------------------------------------------------+\n"
    "|                         LUM Utility(ZABRE)  v0.05                         |\n"
    "+---------------------------------------------------------------------------+\n"
    "| Usage: QTVLNX <Options>                                                   |\n"
    "| ------------------------------------------------------------------------- |\n"
    "| Options:                                                                  |\n"
    "|         -R <Filename> - Restore settings in batch by file.                |\n"
    "|         -S <Question> <Setting> -                                         |\n"
    "|                           Set single setting by assigned question name.   |\n"
    "|         -D <Filename> - Dump setup settings to specified file.            |\n"
    "|         -G <Question> - Get single setting by its question name.          |\n"
    "|         -L            - Load default setup values.                        |\n"
    "+---------------------------------------------------------------------------+\n"
    "1 - Error: Unknown command\n";

TEST(QtvlnxUsage, BoxForNoOrUnknownOrIncompleteArguments) {
  // No arguments, an unknown option, and options that lack one of their values all end in the same
  // box.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-X", "foo"}, {"-D"}, {"-S", "q"}, {"-R"}}) {
    QtMachine m;
    Outcome r = m.run(args);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.status, 0);
  }
  std::string box(kUsage);
  // Walks the box line by line and stops at the status line, the one that starts with "1". The
  // lines before it must all be 77 characters wide, or the frame would not close.
  for (size_t at = 0, nl; (nl = box.find('\n', at)) != std::string::npos && box[at] != '1'; at = nl + 1)
    EXPECT_EQ(nl - at, 77u) << box.substr(at, nl - at);
}

TEST(QtvlnxModules, ClaimsFollowTheTableOrder) {
  {
    QtMachine m;
    m.write("r.txt", "Quiet Boot=Disabled\r\n");
    // The restore claims the run and the set after it is not carried out, so "Legacy" appears
    // nowhere.
    Outcome r = m.run({"-R", "r.txt", "-S", "Boot Mode", "Legacy"});
    EXPECT_TRUE(Has(r.out, "Set \"Quiet Boot\" to \"Disabled\" ... Success!")) << r.out;
    EXPECT_FALSE(Has(r.out, "Legacy"));
  }
  {
    QtMachine m;
    // The option letter is accepted in lower case as well, and a dump keeps the get from running.
    Outcome r = m.run({"-d", "d.txt", "-G", "Boot Mode"});
    EXPECT_TRUE(Has(r.out, "Settings are successfully dumped to file!")) << r.out;
    EXPECT_FALSE(Has(r.out, "The setting of"));
  }
  {
    QtMachine m({"pw_set=1", "pw_secret=pw"});
    std::string in = "pw\npw\n";
    // These two do run together, each with its own password step, which is why the input holds the
    // password twice.
    Outcome r = m.run({"-L", "-D", "d.txt"}, &in);
    EXPECT_EQ(Count(r.out, "Password validated!"), 2) << r.out;
    std::string j = m.state("journal.txt");
    size_t dump = j.find("fn=0xCA"), defaults = j.find("fn=0xCD");
    ASSERT_NE(dump, std::string::npos);
    ASSERT_NE(defaults, std::string::npos);
    // The dump (0xCA) comes before the load (0xCD) although -L stands first on the command line.
    // The dump file therefore holds the settings as they were before the defaults were loaded.
    EXPECT_LT(dump, defaults);
    EXPECT_EQ(Count(j, "arg=check"), 2);
  }
  for (const char* opt : {"-r", "-R"}) {
    QtMachine m;
    m.write("r.txt", "SATA Mode=RAID\r\n");
    Outcome r = m.run({opt, "r.txt"});
    EXPECT_TRUE(Has(r.out, "Success!")) << opt << r.out;
    EXPECT_TRUE(Has(m.state("settings.txt"), "SATA Mode\tAHCI|RAID|IDE\t1\t0"));
  }
}

TEST(QtvlnxDriverBuild, MakedrvAndGendrvMessages) {
  {
    QtMachine m;
    Outcome r = m.run({"/makedrv"});
    EXPECT_EQ(r.out, " - Program initializing .. \n - Make DORARA driver .... ok\n - Program ended normally.\n");
    EXPECT_EQ(r.status, 0);
    // Building the driver neither loads it nor sends an SMI.
    EXPECT_FALSE(Has(m.state("commands.txt"), "insmod"));
    EXPECT_EQ(m.state("journal.txt"), "");
  }
  // The switch is matched without regard to case.
  for (const char* sw : {"/GENDRV", "/GenDrv"}) {
    QtMachine m;
    Outcome r = m.run({sw});
    EXPECT_EQ(r.out, " - Program initializing .. \n - Generate DORARA driver .... ok\n - Program ended normally.\n")
        << sw;
  }
  QtMachine bad({"make_fails=1"});
  Outcome r = bad.run({"/makedrv"});
  // A failed build ends with the driver-load status in place of the closing "ended normally" line,
  // and the exit code is still 0.
  EXPECT_EQ(r.out, " - Program initializing .. \n - Make DORARA driver .... fail\n10 - Error: Unable to load driver\n");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace qt::test
