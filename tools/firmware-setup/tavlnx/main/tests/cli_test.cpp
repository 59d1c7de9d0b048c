// TAVLNX_64-model's banner, usage, command line, start-up failures and the
// transport seen through the command line.
#include <sys/stat.h>

#include <regex>

#include "tav_harness.h"

namespace fw::tav::test {
namespace {

// The message number is hexadecimal: 57 is 87 in decimal, the exit status expected beside it. A
// rejected command line prints its own message first, then this line, then the usage.
const std::string kParse = "ERROR:57 -  Parsing CMD Line Arguments\n";

// Serves as the expected tail of stderr where a test compares the whole stream.
std::string Usage() { return Slurp(std::string(CLI_GOLDEN_DIR) + "/usage.txt"); }

// Looks for both module commands in the model's command record, without checking their order.
// Tests of rejected command lines use it too: even those runs are expected to load the driver and
// unload it again.
bool LoadedAndUnloaded(const TavMachine& m) {
  std::string c = m.state("commands.txt");
  return Has(c, "insmod") && Has(c, "rmmod");
}

TEST(TavlnxCli, BannerAndUsageAreTheGoldens) {
  TavMachine m;
  Outcome r = m.tav({});
  EXPECT_EQ(r.status, 87);
  ExpectGolden("banner.txt", r.out);
  // The std::min keeps substr from throwing when stderr is shorter than the parsing line; such a
  // run then fails as a plain mismatch.
  ExpectGolden("usage.txt", r.err.substr(std::min(r.err.size(), kParse.size())));
  // Checked apart from the golden, so rewriting the goldens cannot hide a change in this line.
  EXPECT_EQ(r.err.substr(0, kParse.size()), kParse);
  // Each framed line is as wide as the dash line, with tabs at 8 columns.
  for (const auto& line : Lines(r.out)) {
    if (line.empty() || line[0] != '|') continue;
    // A tab moves to the next multiple of 8, even from a column that already is one: from 10 it
    // goes to (10 / 8 + 1) * 8 = 16, and from 8 also to 16.
    size_t col = 0;
    for (char c : line) col = c == '\t' ? (col / 8 + 1) * 8 : col + 1;
    EXPECT_EQ(col, 76u) << line;
  }
}

// One rejected command line. The loop appends the parsing line and the usage to the message, so a
// row holds just what is particular to it.
struct CliRow {
  std::vector<std::string> args;
  std::string message;  // the row's own message, before the parsing line
};

TEST(TavlnxCli, CommandLineChecksOneTable) {
  // The messages are compared letter for letter, spacing included. An option's value matters as
  // well: a row about a missing second file needs its first file to exist, or the earlier check
  // would answer instead.
  const std::vector<CliRow> rows = {
      {{"/o", "/i", "/s", "a"}, "ERROR:57 -  Invalid CMD Line option. Both '/o' and '/i' specified.\n"},
      {{"/s", "a"}, "ERROR:57 -  Invalid CMD Line option. Commands should have '/o' or '/i'.\n"},
      {{"/o", "/l", "l.txt", "/s", "a"}, "ERROR:57 -  '/s' cannot be combined with '/l' or '/n' switch.\n"},
      {{"/o", "/s", "a", "/n", "n"}, "ERROR:57 -  '/n' cannot be combined with '/s' switch.\n"},
      {{"/o", "/s", "a", "/l", "l"}, "ERROR:57 -  '/l' cannot be combined with '/s' switch.\n"},
      {{"/o", "/X", "/s", "a"}, "ERROR:57 -  Unknown CMD Line Option /Xspecified\n"},
      {{"/o", "/v", "/V", "/s", "a"}, "ERROR:57 -  Multiple occurances of same switch /V.\n"},
      {{"/O", "/S", "a"}, "ERROR:57 -  Unknown CMD Line Option /Sspecified\n"},
      {{"/o", "/v", "/l", "l.txt", "/n", "n", "/h", "h"},
       "ERROR:57 -  '/v' option cannot be combined with raw('/n') mode.\n"},
      {{"/o", "/l", "l.txt", "/n", "n"},
       "ERROR:57 -  Exporting NVRAM Variables requires both '/h' and '/n' options.\n"},
      {{"/o", "/f", "/l", "l.txt", "/n", "n", "/h", "h"}, "ERROR:57 -  '/f' option cannot come while exporting.\n"},
      {{"/i", "/l", "l.txt"}, "ERROR:57 -  Importing NVRAM Variables requires '/n' option.\n"},
      {{"/i", "/c", "/l", "l.txt", "/n", "n.txt"}, "ERROR:57 -  '/c' option cannot be specified while importing.\n"},
      {{"/i", "/h", "h", "/l", "l.txt", "/n", "n.txt"},
       "ERROR:57 -  '/h' option cannot be specified while importing.\n"},
      {{"/i", "/n", "n.txt", "/l"}, "ERROR:57 - ListingFile Not Specified\n"},
      {{"/i", "/l", "missing.txt", "/n", "n.txt"}, "ERROR:57 -  Opening Variable Listing File\n"},
      {{"/o", "/l", "l.txt", "/h", "h", "/n"}, "ERROR:57 - NVRAM Script File Not Specified\n"},
      {{"/i", "/l", "l.txt", "/n", "missing.txt"}, "ERROR:57 -  Opening NVRAM Script File\n"},
      {{"/o", "/s"}, "ERROR:57 - NVRAM Script File Not Specified\n"},
      {{"/o", "/c", "/s", "a"}, "ERROR:57 -  '/c' or '/f' cannot be combined with '/s' switch.\n"},
      {{"/i", "/v", "/s", "a"}, "ERROR:57 -  '/h' or '/v' option cannot be specified while importing.\n"},
      {{"/i", "/s", "missing.txt"}, "ERROR:57 -  Opening NVRAM Script File\n"},
      {{"/o", "/s", "a", "/h"}, "ERROR:57 - HII File Not Specified\n"},
      {{"/o", "/s", "nodir/a"}, "ERROR:57 -  Opening NVRAM Script File\n"},
      {{"/o", "/s", "a", "/h", "hii"}, "ERROR:57 -  Opening HII File\n"},
  };
  const std::string usage = Usage();
  for (const auto& row : rows) {
    std::string what;
    for (const auto& a : row.args) what += a + " ";
    SCOPED_TRACE(what);
    TavMachine m;
    // Both input files exist in each row, so the rows naming missing.txt fail on that file and not
    // on the other one.
    m.write("l.txt",
            "[VARIABLE]\r\nVARIABLE_NAME = Setup\r\nVARIABLE_GUID = 00000000-0000-0000-0000-000000000000\r\n\n");
    m.write("n.txt", "00020000\r\nHIICrc32\r\n0\r\n");
    std::filesystem::create_directory(m.path("hii"));  // a folder where a dump file should go
    Outcome r = m.tav(row.args);
    EXPECT_EQ(r.status, 87);
    // Equality on the whole of stderr also proves that one message is printed, even where a
    // command line breaks several rules.
    EXPECT_EQ(r.err, row.message + kParse + usage);
    EXPECT_TRUE(LoadedAndUnloaded(m));
    // No output may stay behind. In the last row the script path is usable and the dump path is a
    // folder, so a script file left from the first step would show up here as "a".
    EXPECT_EQ(m.files(), (std::vector<std::string>{"hii", "l.txt", "n.txt"}));
  }
}

TEST(TavlnxCli, NoArgumentPrintsOnlyTheParsingLineAndTheUsage) {
  TavMachine m;
  Outcome r = m.tav({});
  EXPECT_EQ(r.status, 87);
  EXPECT_EQ(r.err, kParse + Usage());
  EXPECT_TRUE(LoadedAndUnloaded(m));
}

// The table above holds the other half of this rule, where /S is reported as an unknown option.
TEST(TavlnxCli, CapitalSwitchesOtherThanSAreAccepted) {
  TavMachine m(Fw::Fw21);
  Outcome r = m.tav({"/O", "/s", "a.txt", "/V"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "Script file exported successfully."));
  EXPECT_TRUE(Has(m.read("a.txt"), "// Script File Name : a.txt\n"));
}

// One failure brought about by the model: knobs go into its configuration files, env into the
// environment of the child process.
struct FailRow {
  const char* name;
  std::vector<std::string> knobs;
  std::vector<std::string> env;
  std::string err, out;  // a line each stream must hold
  // Decimal, while the messages print hexadecimal: ERROR:E goes with 14.
  int status;
  bool unload;  // the driver was loaded and must be unloaded
};

TEST(TavlnxCli, StartupAndRunFailuresOneTable) {
  const std::vector<FailRow> rows = {
      {"driver load", {"insmod_fails=1"}, {}, "ERROR:1 Unable to load Driver\n", "", 1, false},
      {"no /dev/mem", {"devmem_open_fails=1"}, {}, "", "ERROR: Unable to Initialise the memory\n", 255, false},
      {"iopl refused", {"iopl_fails=1"}, {}, "ERROR: Unable to raise the I/O privilege level\n", "", 1, true},
      {"allocation", {}, {"FWMODEL_FAIL_ALLOC=3"}, "ERROR 8 : Memory Allocation Failure\n", "", 8, true},
      {"no answer", {"unanswered_port=0xB2"}, {}, "ERROR:4 -  Retrieving HII Database\n", "", 4, true},
      {"growing database", {"hii_swap=1"}, {}, "ERROR:E -  Retrieving HII Database\n", "", 14, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TavMachine m(Fw::Fw21, row.knobs);
    // Written before the run, so a failed export can be seen to leave the previous output alone.
    m.write("a.txt", "earlier script\n");
    Outcome r = m.tav({"/o", "/s", "a.txt"}, row.env);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_TRUE(Has(r.err, row.err)) << r.err;
    EXPECT_TRUE(Has(r.out, row.out)) << r.out;
    std::string c = m.state("commands.txt");
    // An equality, so it works both ways: rows with unload false require that rmmod was not run at
    // all.
    EXPECT_EQ(Has(c, "rmmod"), row.unload) << c;
    // The earlier script is left as it was, and no temporary stays behind.
    EXPECT_EQ(m.read("a.txt"), "earlier script\n");
    EXPECT_EQ(m.files(), std::vector<std::string>{"a.txt"});
    // The kernel state is checked besides the command record, since running rmmod does not by
    // itself show that the module is gone.
    EXPECT_FALSE(Has(m.state("kernel.txt"), "loaded=1"));
  }
}

// The same dead port gives 4 when the database is fetched and 2 on the raw export with /c, so the
// status tells which request went unanswered.
TEST(TavlnxCli, UnansweredSmisGiveTheFunctionNumberAsStatus) {
  TavMachine m(Fw::Fw21, {"unanswered_port=0xB2"});
  Outcome r = m.tav({"/o", "/s", "f"});
  EXPECT_EQ(r.status, 4);
  EXPECT_TRUE(Has(r.err, "ERROR:4 -  Retrieving HII Database\nERROR:4 -  Retriving HII Database from Host system\n"));
  r = m.tav({"/o", "/c", "/l", "l", "/n", "n", "/h", "h"});
  EXPECT_EQ(r.status, 2);
  // Here the failure comes while the arguments are still being handled, so the usage follows, and
  // the parsing line carries 2 in place of the usual 57.
  EXPECT_EQ(r.err, "ERROR:2 -  Parsing CMD Line Arguments\n" + Usage());
  EXPECT_TRUE(m.files().empty());
}

TEST(TavlnxCli, DatabaseOfNeitherLayoutIsRefusedAndTheDriverUnloaded) {
  TavMachine m(Fw::Fw21);
  // The temporary stream is closed at the end of this statement, so the 64 bytes are on disk
  // before the tool starts.
  std::ofstream(m.dir() + "/hiidb.bin", std::ios::binary) << std::string(64, '\x5A');
  Outcome r = m.tav({"/o", "/s", "a.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "BIOS UEFI version not supported.\n"));
  EXPECT_TRUE(LoadedAndUnloaded(m));
  EXPECT_TRUE(m.files().empty());
}

TEST(TavlnxCli, OutputPathThatIsNoRegularFileIsLeftAlone) {
  TavMachine m(Fw::Fw21);
  // A plain open of a FIFO for writing waits for a reader, and there is none here, so the tool has
  // to turn the path down without waiting.
  ASSERT_EQ(::mkfifo(m.path("fifo").c_str(), 0600), 0);
  Outcome r = m.tav({"/o", "/s", "fifo"});
  EXPECT_EQ(r.status, 87);
  EXPECT_TRUE(Has(r.err, "ERROR:57 -  Opening NVRAM Script File\n"));
  // A symlink is replaced by the new file, its target left as it was.
  m.write("target", "kept\n");
  // The link's target is relative and resolves in the link's own folder, where the file "target"
  // was just written.
  std::filesystem::create_symlink("target", m.path("link"));
  r = m.tav({"/o", "/s", "link"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::is_symlink(m.path("link")));
  EXPECT_EQ(m.read("target"), "kept\n");
}

// All console text goes out wide: a narrow call after the banner would vanish.
TEST(TavlnxCli, NoNarrowConsoleOutputInTheSources) {
  // A C stream becomes wide with its first wide output, and narrow calls on it then fail. The word
  // boundary lets wprintf and snprintf through, and the second group matches only when stdout or
  // stderr follows on the line, so writes to files are allowed.
  std::regex narrow(
      R"(\b(printf|puts|putchar|perror)\s*\(|\b(fputs|fprintf|fputc|putc|fwrite)\s*\([^;]*\b(stdout|stderr)\b)");
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(TAV_SOURCES)) {
    std::string p = e.path().string();
    if (e.path().extension() != ".cpp" || Has(p, "/tests/") || Has(p, "/bench/") || Has(p, "/fuzz/")) continue;
    ++files;
    int n = 0;
    for (const auto& line : Lines(Slurp(p))) {
      ++n;
      EXPECT_FALSE(std::regex_search(line, narrow)) << p << ":" << n << ": " << line;
    }
  }
  // Guards against an empty pass: with a wrong source folder the loop would check nothing and
  // report no failure.
  EXPECT_GT(files, 10);
}

}  // namespace
}  // namespace fw::tav::test
