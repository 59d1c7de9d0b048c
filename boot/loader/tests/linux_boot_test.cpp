// Whole boots on loader-sim: the guest kernel and its busybox initrd, as the level-2 image
// package or as a bzImage and an initrd from a menu, from FAT, ext2 and an ISO, up to
// service 2, whose boot record and memory dumps must match the files.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "sim_run.h"

namespace {

// Boots real kernel files from end to end in a simulator run and compares what memory holds when
// the loader leaves with the same files on the host. The test parameter picks a boot case, whose
// configuration text goes to run_sim together with a list of memory ranges to dump. The dumps land
// as files in a scratch directory, and the test reads them back after checking the exit code, the
// screen and the report. The expected setup is built from the kernel file by patching in the
// header fields that the loader fills.
std::string lin(const std::string &name) { return std::string(LOADER_LINUX_DIR) + "/" + name; }

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string hex(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "0x%x", v);
    return b;
}

struct boot_case {
    const char *what;
    std::string config;
    std::string keys;
};

class LinuxBoot : public ::testing::TestWithParam<int> {};

std::vector<boot_case> cases()
{
    std::string disk = "disk 0x80 path=" + lin("linux-disk.img") + "\n";
    return {
        {"package from FAT", disk + "bootdev 0xA020FF00\n", ""},
        {"package from ext2", disk + "bootdev 0xA030FF00\n", ""},
        {"package from the CD",
         "cd 0xe0 path=" + lin("linux.iso") + "\n" + disk + "bootkind 1\nbootdev 0xe0\nbootinfo 0\n", ""},
        {"menu from ext2", "disk 0x80 path=" + lin("linux-menu.img") + "\nbootdev 0xA030FF00\n", ""},
    };
}

TEST_P(LinuxBoot, TheBootRecordMatchesTheFiles)
{
    // The case is copied because cases() returns a temporary vector, and a reference into it would
    // dangle after this line.
    boot_case c = cases()[static_cast<size_t>(GetParam())];
    SCOPED_TRACE(c.what);
    std::string vmlinuz = slurp(lin("vmlinuz")), initrd = slurp(lin("initrd.gz"));
    ASSERT_GT(vmlinuz.size(), 0x1000u);
    // The byte at 0x1F1 counts the setup sectors after the boot sector, so one is added: a count
    // of 4 gives 5 * 512 = 2560 bytes. The cast keeps a count above 127 from turning negative
    // where char is signed.
    uint32_t setup = (static_cast<uint8_t>(vmlinuz[0x1F1]) + 1) * 512;
    char tmpl[] = "/tmp/ldr-boot-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::vector<std::string> args;
    auto dump = [&](uint32_t phys, size_t len, const char *name) {
        args.push_back("--dump");
        args.push_back(hex(phys) + ":" + std::to_string(len) + ":" + dir + "/" + name);
    };
    dump(0x90000, setup, "setup");
    dump(0x100000, vmlinuz.size() - setup, "kernel");
    dump(0x6000000, initrd.size(), "initrd");
    auto r = ldrtest::run_sim(c.config, c.keys, 120, args);
    ASSERT_EQ(r.exit_code, 201) << r.transcript << r.stderr_text;
    // The countdown rewrites its line with carriage returns: each step a line here.
    std::string screen = r.transcript;
    for (char &ch : screen)
        if (ch == '\r')
            ch = '\n';
    std::string why;
    EXPECT_TRUE(ldrtest::lines_in_order(screen,
                                        {"Booting (\\[.*\\] )?in 2 seconds\\.\\.\\. ",
                                         ".*in 1 second\\.\\.\\. .*", "BOOTING SYSTEM\\.\\.\\."},
                                        &why))
        << why << screen;
    EXPECT_EQ(r.report_value("leave.seg"), "0x9000");
    EXPECT_EQ(r.report_value("leave.sp"), "0xee00");
    EXPECT_EQ(r.report_value("linux.cmdline"), "root=/dev/ram0 rw ramdisk_start=0x6000000 ramdisk_size=" +
                                                   hex(static_cast<uint32_t>(initrd.size())));
    EXPECT_EQ(r.report_value("linux.ramdisk_size"), hex(static_cast<uint32_t>(initrd.size())));
    std::string want = vmlinuz.substr(0, setup);
    want[0x210] = 0x70;
    want[0x211] = static_cast<char>(want[0x211] | 0x80);
    uint32_t fields[][2] = {
        {0x218, 0x6000000}, {0x21C, static_cast<uint32_t>(initrd.size())}, {0x228, 0x9F000}};
    for (auto &f : fields)
        memcpy(&want[f[0]], &f[1], 4);
    // The heap end 0xEE00, low byte first, the same value as the stack pointer checked above.
    want[0x224] = 0x00;
    want[0x225] = static_cast<char>(0xEE);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data into
    // the log.
    EXPECT_TRUE(slurp(dir + "/setup") == want);
    EXPECT_TRUE(slurp(dir + "/kernel") == vmlinuz.substr(setup));
    EXPECT_TRUE(slurp(dir + "/initrd") == initrd);
    (void)!std::system(("rm -rf '" + dir + "'").c_str());
}

// The range yields 0 to 3 and has to match the number of entries in cases(), which the test
// indexes without a bounds check.
INSTANTIATE_TEST_SUITE_P(Media, LinuxBoot, ::testing::Range(0, 4));

}  // namespace
