// The generated driver texts and the generator's choices, on ModelPlatform.
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>

#include "drvgen.h"
#include "model_platform.h"
#include "scratch.h"
#include "templates.h"

namespace fw {
namespace {

using model::ModelPlatform;
using ::testing::HasSubstr;
using ::testing::Not;

// A plain substring search. A needle that spans several lines also checks that those lines follow
// each other directly and in that order.
bool Has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

// Covers four kbuild cases and eight 2.4 cases. The kbuild text takes no profile, so it has to
// come out the same for both tools.
TEST(Templates, MakefileLinesOfEveryFormAndTool) {
  for (Tool tool : {Tool::Tavlnx, Tool::Qtvlnx}) {
    ToolProfile prof = tool == Tool::Tavlnx ? TavlnxProfile() : QtvlnxProfile();
    SCOPED_TRACE(tool == Tool::Tavlnx ? "TAVLNX_64" : "QTVLNX");
    for (bool package : {false, true}) {
      SCOPED_TRACE(package ? "package" : "build");
      std::string k = MakefileKbuild(package);
      EXPECT_TRUE(Has(k, "KERNEL := /lib/modules/$(shell uname -r)/build"));
      EXPECT_TRUE(Has(k, "EXTRA_CFLAGS := -Wall -Wstrict-prototypes -O2 -fno-strict-aliasing\n"));
      EXPECT_TRUE(Has(k, "obj-m := veduriru_mod.o\nveduriru_mod-objs := veduriru.o orvwrap.o\n"));
      EXPECT_TRUE(Has(k, "\tmake -C $(KERNEL) M=$(PWD) modules\n"));
      // SUBDIRS= is the older way to name the module directory, and newer kernels no longer honour
      // it, so M= has to be the one in use.
      EXPECT_FALSE(Has(k, "SUBDIRS="));
      if (package) {
        // The tabs in the needle matter, because make accepts recipe lines only with a leading
        // tab.
        EXPECT_TRUE(Has(k, "\trm -f veduriru_mod.o\n\tmv veduriru_mod.ko veduriru_mod.o\n"));
        EXPECT_TRUE(Has(k, "clean:\n\trm -rf *.*~ .*cmd *.o *mod* *.ko .tmp_versions/\n"));
      } else {
        EXPECT_TRUE(Has(k,
                        "\trm -f veduriru.o_shipped\n\tmv veduriru.o veduriru.o_shipped\n"
                        "\trm -f veduriru_mod.o\n\tmv veduriru_mod.ko ../veduriru_mod\n"));
        EXPECT_TRUE(Has(k, "clean:\n\trm -rf *.*~ test .*cmd *.o *mod* *.ko veduriru.o_shipped .tmp_versions/\n"));
      }
      for (bool redhat : {false, true}) {
        std::string m = Makefile24(prof, package, redhat);
        EXPECT_TRUE(Has(m, "sed -e s/i.86/i386/ -e s/sun4u/sparc64/ -e s/arm.*/arm/ -e s/sa110/arm/"));
        EXPECT_TRUE(Has(m, "CFLAGS := -D__KERNEL__ -DMODULE -I$(KERNEL)/include\n"));
        // Comparing two booleans checks both directions at once: the flag must be there for TAVLNX
        // and must be missing for QTVLNX. The REMAP_VMA and mv checks below work the same way.
        EXPECT_EQ(Has(m, "-O2 -fomit-frame-pointer -fno-strict-aliasing"), tool == Tool::Tavlnx);
        // The trailing blank makes sure that another option follows -O2, whichever of the two flag
        // lines was chosen.
        EXPECT_TRUE(Has(m, "-Wall -Wstrict-prototypes -O2 "));
        EXPECT_TRUE(Has(m, "all: veduriru_mod.o\n"));
        EXPECT_TRUE(Has(m, "include $(KERNEL)/.config\ninclude $(KERNEL)/arch/${ARCH}/Makefile\n"));
        EXPECT_TRUE(Has(m, "ifdef CONFIG_SMP\nCFLAGS += -D__SMP__\nendif\n"));
        EXPECT_EQ(Has(m, "CFLAGS += -DREMAP_VMA\n"), redhat);
        EXPECT_TRUE(Has(m, "veduriru_mod.o: veduriru.o orvwrap.o\n\tld -r -o veduriru_mod.o orvwrap.o veduriru.o\n"));
        EXPECT_EQ(Has(m, "\tmv veduriru_mod.o ../veduriru_mod\n"), !package);
        EXPECT_TRUE(Has(m, "orvwrap.o: orvwrap.c\n\tgcc $(CFLAGS) -c orvwrap.c\n"));
        EXPECT_TRUE(Has(m, "clean:\n\trm -f *.o\n\trm -f veduriru_mod* orvwrap.o *~\n"));
      }
    }
  }
}

// Checks what the profile changes in the wrapper texts, namely the banner and the printk
// prototype, and what the kernel form changes, namely the config.h include.
TEST(Templates, WrapperFilesPerTool) {
  std::string rule = "//" + std::string(97, '-') + "\n";
  std::string block = rule + "//               LUM Utility(ZABRE)  vLUM_VERSION\n" + rule;
  ToolProfile tav = TavlnxProfile(), qt = QtvlnxProfile();
  // rfind with position 0 can match at the very start and nowhere else, so a banner further down
  // in the text would fail.
  EXPECT_EQ(OrvwrapH(tav).rfind(block, 0), 0u);
  EXPECT_EQ(OrvwrapC(tav, KernelForm::K26, {}).rfind(block, 0), 0u);
  EXPECT_FALSE(Has(OrvwrapH(qt), "LUM Utility"));
  EXPECT_FALSE(Has(OrvwrapC(qt, KernelForm::K26, {}), "LUM Utility"));
  EXPECT_TRUE(Has(OrvwrapH(qt), "LUM_ATTRIBUTE_FUNC int wrap_printk(const char *fmt, ...);\n"));
  EXPECT_FALSE(Has(OrvwrapH(tav), "wrap_printk"));
  EXPECT_TRUE(Has(OrvwrapH(tav), "#define LUM_ATTRIBUTE_FUNC\n"));
  EXPECT_TRUE(Has(OrvwrapH(tav), "extern unsigned long ulArg0, ulArg1, ulArg2;"));
  EXPECT_TRUE(Has(OrvwrapC(tav, KernelForm::K24, {}), "#include <linux/config.h>\n"));
  EXPECT_FALSE(Has(OrvwrapC(tav, KernelForm::K26, {}), "linux/config.h"));
  EXPECT_TRUE(Has(OrvwrapC(tav, KernelForm::K26, {}),
                  "#if LINUX_VERSION_CODE < KERNEL_VERSION(2,6,0)\n#include <linux/wrapper.h>"));
  // The core names no kernel structure member: all of that is the wrapper's.
  std::string core = VeduriruC();
  // The search also sees comments in the core text. The needle "struct file" would match struct
  // file_operations too, which is why that declaration has to stay in the header and the core may
  // just take the address of veduriru_fops.
  for (const char* k : {"vm_", "->f_", "inode", "struct file", "struct page"}) EXPECT_FALSE(Has(core, k)) << k;
  EXPECT_TRUE(Has(core, "MODULE_LICENSE(\"GPL\");"));
  EXPECT_TRUE(Has(VeduriruH(), "#define CMD_ALLOC       0x4160"));
}

TEST(Templates, RemapForms) {
  ToolProfile p = QtvlnxProfile();
  // Both flags are set on purpose: pfn must shape the 2.6 half and fourArg the older half, without
  // one disturbing the other.
  std::string pfn = OrvwrapC(p, KernelForm::K26, {true, true});
  EXPECT_TRUE(Has(pfn,
                  "ulArg1 = ulArg1 >> PAGE_SHIFT;\n\treturn remap_pfn_range((struct vm_area_struct *)pvArg0, ulArg0, "
                  "ulArg1, ulArg2, pgArg0);"));
  EXPECT_TRUE(Has(pfn, "#else\n\treturn remap_page_range(ulArg0, ulArg1, ulArg2, pgArg0);"));
  std::string page = OrvwrapC(p, KernelForm::K26, {false, false});
  // The needle runs from the #if straight to the return, which proves that no shift line comes
  // between them. This call needs the physical address unshifted.
  EXPECT_TRUE(Has(
      page,
      "#if LINUX_VERSION_CODE >= KERNEL_VERSION(2,6,0)\n\treturn remap_page_range((struct vm_area_struct *)pvArg0,"));
  EXPECT_TRUE(
      Has(page, "#else\n\treturn remap_page_range((struct vm_area_struct *)pvArg0, ulArg0, ulArg1, ulArg2, pgArg0);"));
}

// Gives each test a fresh scratch root, a model platform on it and a QTVLNX session whose messages
// collect in out_. Tests drive the generator through the session and then look at the recorded
// commands, the files and the messages.
class GeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os_.makeStandardTree();
    // Relative names such as ./veduriru_mod are resolved against this directory.
    os_.chdir("/work");
  }
  // Runs after each test, so an entry in unknownCommands is reported even where the test itself
  // does not compare commands.
  void TearDown() override { EXPECT_EQ(os_.unknownCommands, std::vector<std::string>{}); }
  // Writes to the separate -common header tree and not below the build directory that ChooseRemap
  // is given, so the choice has to find its way there.
  void MmH(const std::string& text) {
    os_.putFile("/usr/src/linux-headers-" + os_.knobs.release + "-common/include/linux/mm.h", text);
  }
  // The order of these members matters, since they are constructed from top to bottom: the
  // platform needs the scratch directory, and the session needs the platform.
  model::Scratch scratch_;
  ModelPlatform os_{scratch_.sub("root"), ""};
  std::string out_;
  FwSession s_{os_, QtvlnxProfile([this](const std::string& t) { out_ += t; })};
};

// The argument count shows in the commas of the declaration: three commas mean four arguments and
// set fourArg, four commas mean five arguments and leave it false. One row breaks the declaration
// over two lines, and another puts the name behind 200 blanks, so neither a line break nor a late
// match may change the result.
TEST_F(GeneratorTest, RemapChoiceFromTheHeader) {
  std::string kdir = "/lib/modules/" + os_.knobs.release + "/build/";
  struct {
    const char* name;
    std::string mm;
    bool pfn, fourArg;
  } rows[] = {
      {"pfn", "int remap_pfn_range(struct vm_area_struct *, unsigned long, unsigned long, unsigned long, pgprot_t);\n",
       true, false},
      {"page only",
       "int remap_page_range(struct vm_area_struct *, unsigned long, unsigned long, unsigned long, pgprot_t);\n", false,
       false},
      {"pre-2.6 three commas",
       "extern int remap_page_range(unsigned long from, unsigned long to,\n unsigned long size, pgprot_t prot);\n",
       false, true},
      {"match past 128 bytes", std::string(200, ' ') + "remap_pfn_range(x);\n", true, false},
  };
  // One session serves all rows while the same header is rewritten, so an answer kept from an
  // earlier row would show up here.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    MmH(r.mm);
    auto c = ChooseRemap(s_, kdir);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->pfn, r.pfn);
    EXPECT_EQ(c->fourArg, r.fourArg);
  }
  // No header must give no choice at all. That differs from a choice with both flags false, which
  // is the valid answer for the "page only" row.
  os_.removeTree("/usr/src");
  EXPECT_FALSE(ChooseRemap(s_, kdir).has_value());
  EXPECT_EQ(CreateDriverSoueceFile(s_, std::nullopt), -1);  // mm.h missing: no module
  EXPECT_FALSE(os_.exists("./veduriru_mod"));
}

// The steps build on each other: each removal or new directory changes the tree for the checks
// after it, so they cannot be reordered.
TEST_F(GeneratorTest, KernelDirectoryChoice) {
  std::string rel = os_.knobs.release;
  EXPECT_EQ(ChooseKernelDir(s_, KernelForm::K26, rel, std::nullopt), "/lib/modules/" + rel + "/build/");
  // The KERNEL= prefix and the trailing blank are cut off. An explicit path comes back without an
  // added slash, unlike the default directories.
  EXPECT_EQ(ChooseKernelDir(s_, KernelForm::K26, rel, std::string("KERNEL=/usr/src/k ")), "/usr/src/k");
  os_.removeTree("/lib/modules/" + rel + "/build");
  EXPECT_EQ(ChooseKernelDir(s_, KernelForm::K26, rel, std::nullopt), std::nullopt);
  // The source tree is the fallback once build is gone, and it is accepted as soon as
  // include/linux exists in it.
  std::filesystem::create_directories(os_.host("/lib/modules/" + rel + "/source/include/linux"));
  EXPECT_EQ(ChooseKernelDir(s_, KernelForm::K26, rel, std::nullopt), "/lib/modules/" + rel + "/source/");
  os_.removeTree("/usr/bin/gcc");
  EXPECT_EQ(ChooseKernelDir(s_, KernelForm::K26, rel, std::nullopt), std::nullopt);
  // The exact match also shows that the missing directory further up was reported by the return
  // value alone, without a message.
  EXPECT_EQ(out_, "\nError: gcc complier did not exist.\n");
  EXPECT_EQ(FormOf("2.4.21-4.EL"), KernelForm::K24);
  EXPECT_EQ(FormOf("2.6.32"), KernelForm::K26);
}

TEST_F(GeneratorTest, CheckKernelSourceMessages) {
  EXPECT_EQ(CheckKernelSource(s_, "/nowhere"), 0);
  EXPECT_EQ(out_, "\nError: Kernel source files cannot be found.\n");
  // Messages pile up in out_, so it is emptied before the next exact comparison.
  out_.clear();
  EXPECT_EQ(CheckKernelSource(s_, "/lib/modules/" + os_.knobs.release + "/build"), 1);  // configured kbuild tree
  os_.removeTree("/usr/bin/gcc");
  // The same directory passed two lines earlier, so just the missing compiler can be the reason
  // for the 0.
  EXPECT_EQ(CheckKernelSource(s_, "/lib/modules/" + os_.knobs.release + "/build"), 0);
  EXPECT_EQ(out_, "\nError: gcc complier did not exist.\n");
}

TEST_F(GeneratorTest, Kernel24BuildUsesTheBuildTreeAndItsConfig) {
  os_.knobs.release = "2.4.21-4.EL";
  // SetUp built the tree for the default release, so it is built once more for the changed one.
  os_.makeStandardTree();
  os_.putFile(
      "/lib/modules/2.4.21-4.EL/build/include/linux/mm.h",
      "extern int remap_page_range(unsigned long from, unsigned long to, unsigned long size, pgprot_t prot);\n");
  os_.putFile("/etc/redhat-release", "Red Hat\n");
  ASSERT_EQ(CreateDriverSoueceFile(s_, std::nullopt), 0);
  // The doubled slashes come from joining a directory that ends in a slash with a path that begins
  // with one. The configuration has to be copied before the make calls, because the 2.4 Makefile
  // includes the kernel's .config.
  std::vector<std::string> want = {"rm -f veduriru_mod",
                                   "uname -r",
                                   "cat /lib/modules/2.4.21-4.EL/build//include/linux/mm.h | grep remap_pfn_range",
                                   "cp -f /boot/config-2.4.21-4.EL /lib/modules/2.4.21-4.EL/build//.config",
                                   "make /lib/modules/2.4.21-4.EL/build/ clean> /dev/null",
                                   "make > /dev/null"};
  ASSERT_GE(os_.commands.size(), want.size());
  // Compares the first six commands; later ones are left open, and the size check above keeps the
  // range valid.
  EXPECT_EQ(std::vector<std::string>(os_.commands.begin(), os_.commands.begin() + 6), want);
  EXPECT_TRUE(os_.exists("./veduriru_mod"));
  EXPECT_EQ(os_.sleeps, 1);
}

TEST_F(GeneratorTest, Kernel24PackageCarriesTheCoreObjectAndConfig) {
  os_.knobs.release = "2.4.21-4.EL";
  os_.makeStandardTree();
  // Four commas stand for five arguments, so the vma form is expected below even though the kernel
  // is a 2.4 one.
  os_.putFile("/lib/modules/2.4.21-4.EL/build/include/linux/mm.h", "int remap_page_range(a, b, c, d, e);\n");
  os_.putFile("/etc/redhat-release", "Red Hat\n");
  const char* argv[] = {"QTVLNX", "/gendrv", "OUTPUT=pkg24"};
  // BuildVedurIru reports success as 1, whereas CreateDriverSoueceFile uses 0 for success and -1
  // for failure.
  ASSERT_EQ(BuildVedurIru(s_, 3, argv), 1);
  for (const char* f : {"pkg24/orvwrap.c", "pkg24/orvwrap.h", "pkg24/veduriru.o", "pkg24/Makefile"})
    EXPECT_TRUE(os_.exists(f)) << f;
  auto mk = os_.readFile("pkg24/Makefile");
  ASSERT_TRUE(mk.has_value());
  EXPECT_TRUE(Has(*mk, "CFLAGS += -DREMAP_VMA\n"));
  // A package must not move its result out of its own directory.
  EXPECT_FALSE(Has(*mk, "../veduriru_mod"));
  EXPECT_FALSE(Has(*mk, "-fomit-frame-pointer"));  // QTVLNX's flags
  auto wrap = os_.readFile("pkg24/orvwrap.c");
  ASSERT_TRUE(wrap.has_value());
  EXPECT_TRUE(Has(*wrap, "#include <linux/config.h>\n"));
  EXPECT_TRUE(
      Has(*wrap, "#else\n\treturn remap_page_range((struct vm_area_struct *)pvArg0,"));  // 4 commas: five arguments
  // Counted over the whole run, so losing one of the two copies or adding a third fails the test.
  EXPECT_EQ(std::count(os_.commands.begin(), os_.commands.end(),
                       "cp -f /boot/config-2.4.21-4.EL /lib/modules/2.4.21-4.EL/build//.config"),
            2);
}

// Both spellings run on one session and in one directory, so the second pass also shows that the
// first left nothing behind that upsets it, such as a set generatedrv.
TEST_F(GeneratorTest, GendrvWritesThePackageIntoTheWorkingDirectory) {
  for (const char* sw : {"/gendrv", "/GENDRV"}) {
    const char* argv[] = {"QTVLNX", sw};
    ASSERT_EQ(BuildVedurIru(s_, 2, argv), 1) << sw;
    for (const char* f : {"orvwrap.c", "orvwrap.h", "veduriru.o_shipped", ".veduriru.o.cmd", "Makefile"})
      EXPECT_TRUE(os_.exists(f)) << f;
    EXPECT_FALSE(os_.exists("./veduriru_mod"));
    EXPECT_FALSE(os_.exists("./veduriru_mod.o"));
    EXPECT_FALSE(s_.generatedrv);
    // The package builds on its own.
    ASSERT_EQ(os_.run("make > /dev/null"), 0);
    EXPECT_TRUE(os_.exists("veduriru_mod.o"));
    // Without this removal the second pass would find the object of the first and fail its check
    // that no veduriru_mod.o exists.
    os_.run("rm -f ./veduriru_mod.o");
  }
  // With no OUTPUT argument the target is the working directory itself, and each pass creates it
  // once.
  EXPECT_EQ(std::count(os_.commands.begin(), os_.commands.end(), "mkdir -p ."), 2);
}

TEST_F(GeneratorTest, GendrvOutputAndKernelArguments) {
  const char* out[] = {"QTVLNX", "/gendrv", "OUTPUT=pkg/"};
  ASSERT_EQ(BuildVedurIru(s_, 3, out), 1);
  EXPECT_TRUE(os_.exists("pkg/Makefile"));
  EXPECT_TRUE(os_.exists("pkg/veduriru.o_shipped"));
  // An empty OUTPUT value counts as the working directory, not as an error.
  const char* empty[] = {"QTVLNX", "/gendrv", "OUTPUT="};
  ASSERT_EQ(BuildVedurIru(s_, 3, empty), 1);
  EXPECT_TRUE(os_.exists("./Makefile"));

  // Kept in a named string because the argument array stores its c_str pointer, which must stay
  // valid during the call.
  std::string k = "KERNEL=/lib/modules/" + os_.knobs.release + "/build";
  const char* kern[] = {"QTVLNX", "/makedrv", k.c_str()};
  os_.commands.clear();
  ASSERT_EQ(BuildVedurIru(s_, 3, kern), 1);
  // The argument is passed on to make as a whole, and the two blanks before the redirection belong
  // to the expected text.
  EXPECT_NE(std::find(os_.commands.begin(), os_.commands.end(), "make " + k + "  > /dev/null"), os_.commands.end());
  EXPECT_TRUE(os_.exists("./veduriru_mod.o"));

  const char* bad[] = {"QTVLNX", "/makedrv", "KERNEL=/nowhere"};
  EXPECT_EQ(BuildVedurIru(s_, 3, bad), 0);
  // A substring is enough here, since out_ was not cleared after the earlier calls of this test.
  EXPECT_THAT(out_, HasSubstr("\nError: Kernel source files cannot be found.\n"));
}

// These values would end up in shell command lines, where a semicolon, a blank, a dollar sign or a
// backtick has a meaning of its own. The refusal has to come before the first command, which the
// empty command list proves.
TEST_F(GeneratorTest, UnsafeArgumentsAreRefused) {
  for (const char* a : {"KERNEL=/usr/src;reboot", "OUTPUT=x y", "KERNEL=$(id)", "OUTPUT=`x`"}) {
    out_.clear();
    os_.commands.clear();
    const char* argv[] = {"QTVLNX", "/gendrv", a};
    EXPECT_EQ(BuildVedurIru(s_, 3, argv), 0) << a;
    EXPECT_THAT(out_, HasSubstr("only letters, digits and /._+,- are allowed")) << a;
    EXPECT_EQ(os_.commands, std::vector<std::string>{}) << a;
  }
}

// The package switch is known in all lower and all upper case. A mixed spelling takes the same
// path as /makedrv, so it leaves the module object but no Makefile.
TEST_F(GeneratorTest, MixedCaseSwitchIsNoPackage) {
  const char* argv[] = {"QTVLNX", "/GenDrv"};
  ASSERT_EQ(BuildVedurIru(s_, 2, argv), 1);
  EXPECT_TRUE(os_.exists("./veduriru_mod.o"));  // built like /makedrv
  EXPECT_FALSE(os_.exists("./Makefile"));
}

}  // namespace
}  // namespace fw
