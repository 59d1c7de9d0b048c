// `boot`, `autoboot`, the countdown on the virtual clock and the automatic boot once.
#include "common/boot.h"
#include "linux_fixture.h"

namespace {

using namespace ldrtest;

// Every boot attempt here returns 1, because the missing initrd stops it after the kernel has been
// found and its arguments stored. This makes the result visible in loaded_files without leaving
// the loader.
class Boot : public ::testing::Test {
protected:
    scratch_dir dir;
    std::string kernel = bzimage(8192);
    // A kernel at /boot/kernel/kernel and no initrd, so that every start stops at
    // "No kernel initrd found" and returns.
    void SetUp() override { linux_machine(dir, {{"boot/kernel/kernel", kernel}, {"boot/vmlinuz", kernel}}); }
};

TEST_F(Boot, BootSearchesTheKernelAndGivesItTheWords)
{
    std::string err;
    EXPECT_EQ(run_line("boot -s", &err), 1);
    ASSERT_NE(ldr::loaded_files, nullptr);
    EXPECT_STREQ(ldr::loaded_files->name, "/boot/kernel/kernel");
    EXPECT_STREQ(ldr::loaded_files->args, "-s");
    EXPECT_EQ(screen(), "No kernel initrd found\n");
    EXPECT_EQ(err, "no error message");
    // The kernel from the first run is still loaded. A second boot with options only reuses it and
    // replaces its arguments.
    EXPECT_EQ(run_line("boot -v -a"), 1);
    EXPECT_STREQ(ldr::loaded_files->args, "-v -a");
    // A first word without a dash names a kernel, which is refused while one is loaded.
    EXPECT_EQ(run_line("boot /k", &err), 1);
    EXPECT_EQ(err, "can't boot '/k', kernel module already loaded");
}

TEST_F(Boot, BootfileEndsAtAnEmptyElement)
{
    // The empty element ends the list, so only 'a' is tried and 'b' never appears in the output.
    ldr::var_set("bootfile", "a;;b", 1);
    std::string err;
    EXPECT_EQ(run_line("boot", &err), 1);
    EXPECT_EQ(err, "no bootable kernel");
    EXPECT_EQ(screen(), "can't load 'a'\n");
    ldr::var_set("bootfile", "a;/boot/vmlinuz", 1);
    bsim::clear_transcripts();
    // The named kernel is taken out of the words, so only "x" is left as its argument.
    EXPECT_EQ(run_line("boot /boot/vmlinuz x"), 1);
    EXPECT_STREQ(ldr::loaded_files->args, "x");
}

TEST_F(Boot, AutobootArguments)
{
    // The order matters: the first two lines fail on their arguments, and only the third gets as
    // far as loading the kernel that is checked after the loop.
    struct {
        const char *line;
        const char *err;
    } cases[] = {
        {"autoboot 5x", "bad delay '5x'"},
        {"autoboot 1 p q", "too many arguments"},
        {"autoboot 0", "no valid kernel found"},  // a bzImage alone leaves kernelname unset
    };
    for (const auto &c : cases) {
        std::string err;
        EXPECT_EQ(run_line(c.line, &err), 1) << c.line;
        EXPECT_EQ(err, c.err) << c.line;
    }
    EXPECT_STREQ(ldr::loaded_files->name, "/boot/kernel/kernel");  // the search ran
}

TEST_F(Boot, AutobootZeroBootsAtOnce)
{
    ldr::var_set("kernelname", "/boot/kernel/kernel", 1);
    uint64_t t0 = bsim::now_us();
    EXPECT_EQ(run_line("autoboot 0"), 1);
    // A delay of 0 must not wait for even one second of the virtual clock.
    EXPECT_LT(bsim::now_us() - t0, 1000000u);
    EXPECT_EQ(screen(), "Hit [Enter] to boot immediately, or any other key for command prompt.\n"
                        "Booting [/boot/kernel/kernel]...               \nNo kernel initrd found\n");
}

TEST_F(Boot, CountdownOncePerSecond)
{
    ldr::var_set("kernelname", "K", 1);
    // The key arrives 2.5 s into a 3 s countdown, after the texts for 3, 2 and 1 have each been
    // printed once. The \c suppresses the Enter that would otherwise follow and boot.
    ASSERT_TRUE(bsim::queue_keys("@wait 2.5\nx\\c\n"));
    // Interrupting is a normal outcome and returns 0, unlike a boot that fails and returns 1. The
    // word "go" replaces the standard prompt.
    EXPECT_EQ(run_line("autoboot 3 go"), 0);
    EXPECT_EQ(bsim::transcript(), "go\r\n\rBooting [K] in 3 seconds... \rBooting [K] in 2 seconds... "
                                  "\rBooting [K] in 1 second... \r\n");
    EXPECT_EQ(ldr::loaded_files, nullptr);  // the key stopped it before any boot
    // The automatic boot has been tried: autoboot_once does nothing.
    bsim::clear_transcripts();
    ldr::autoboot_once();
    EXPECT_EQ(bsim::transcript(), "");
}

TEST_F(Boot, EnterBootsAndTheDeadlineBoots)
{
    ldr::var_set("kernelname", "K", 1);
    // The empty script line is a bare Enter, sent at 1.5 s, when the countdown from 5 shows 4.
    ASSERT_TRUE(bsim::queue_keys("@wait 1.5\n\n"));
    EXPECT_EQ(run_line("autoboot 5"), 1);
    std::string s = screen();
    EXPECT_NE(s.find("in 4 seconds... Booting [K]...               \nNo kernel initrd found\n"),
              std::string::npos)
        << s;
    bsim::clear_transcripts();
    ldr::var_set("autoboot_delay", "2", 1);
    // The key comes at 5 s, well after the 2 s delay, so only the deadline can start this boot.
    ASSERT_TRUE(bsim::queue_keys("@wait 5\nx\\c\n"));
    uint64_t t0 = bsim::now_us();
    // The autoboot command above has used up the one automatic boot. Without this reset
    // autoboot_once would do nothing.
    ldr::boot_reset();
    ldr::autoboot_once();
    EXPECT_GE(bsim::now_us() - t0, 1000000u);  // whole seconds of the clock
    EXPECT_NE(screen().find("in 1 second... Booting [K]..."), std::string::npos) << screen();
}

TEST_F(Boot, AutobootDelayNoSkipsTheAutomaticBoot)
{
    ldr::var_set("kernelname", "K", 1);
    // The word is matched without regard to case, and the skip prints nothing at all, not even the
    // prompt.
    for (const char *no : {"NO", "no", "No"}) {
        ldr::var_set("autoboot_delay", no, 1);
        ldr::autoboot_once();
        EXPECT_EQ(bsim::transcript(), "") << no;
    }
}

}  // namespace
