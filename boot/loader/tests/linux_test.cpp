// The Linux formats (image package, gzip initrd, bzImage) and the Linux start up to
// monitor service 2, whose boot record the stand-in reports.
#include <map>

#include "common/md5.h"
#include "linux_fixture.h"
#include "pkg_keystream.h"

namespace {

using namespace ldrtest;

// Checks how kernels, initrds and packages are placed at fixed physical addresses and how the boot
// command turns them into a Linux boot record. The fixture's tests build synthetic files, put them
// on a machine with machine(), drive the loader through run_line() and then look at the loaded
// file list, the error text or physical memory. A boot that succeeds ends the process, so
// boot_record() runs it in a child and brings the report and the memory dumps back through files
// in the scratch directory. The last test checks MD5 against known digests and the md5sum tool.
constexpr uint32_t KADDR = 0x2000000, IADDR = 0x6000000;

class Linux : public ::testing::Test {
protected:
    scratch_dir dir;
    std::string kernel = bzimage(40000);
    std::string initrd = gzip_initrd(30000);
    void machine(file_list files) { linux_machine(dir, files); }

    // Runs `line` in a child that must leave to real mode; returns the report's values
    // and puts the dumps (PHYS:LEN pairs) in *dumped.
    std::map<std::string, std::string> boot_record(const std::string &line,
                                                   const std::vector<std::pair<uint32_t, uint32_t>> &dumps,
                                                   std::vector<std::string> *dumped = nullptr)
    {
        std::string report = dir / "report";
        // The child's changes to memory are lost to the parent, so results can come back only
        // through files. If the boot is refused, run_line returns and the child ends with code 1,
        // which fails the expected exit code.
        EXPECT_EXIT(
            {
                bsim::outputs o;
                o.report = report;
                o.transcript = dir / "screen";
                bsim::set_outputs(o);
                std::vector<bsim::dump_request> d;
                for (size_t i = 0; i < dumps.size(); ++i)
                    d.push_back({dumps[i].first, dumps[i].second, dir / ("dump" + std::to_string(i))});
                bsim::set_dumps(d);
                run_line(line);
                std::_Exit(1);
            },
            ::testing::ExitedWithCode(bsim::EXIT_LEAVE_REAL), "");
        // Splitting at the first '=' matters because the kernel command line contains more of
        // them: in "linux.cmdline=root=/dev/ram0 rw" the key is "linux.cmdline" and the rest stays
        // whole. Lines without '=' are dropped.
        std::map<std::string, std::string> kv;
        std::istringstream in(read_host_file(report));
        for (std::string l; std::getline(in, l);)
            if (auto eq = l.find('='); eq != std::string::npos)
                kv[l.substr(0, eq)] = l.substr(eq + 1);
        // Dumps are appended in the order requested, so the index in *dumped matches the index in
        // `dumps` when the vector starts empty.
        if (dumped)
            for (size_t i = 0; i < dumps.size(); ++i)
                dumped->push_back(read_host_file(dir / ("dump" + std::to_string(i))));
        return kv;
    }
};

std::string hex(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "0x%x", v);
    return b;
}

TEST_F(Linux, EachFormatTakesOnlyItsOwnFiles)
{
    // The .zst file is the same gzip initrd behind four other bytes. Its gzip mark is no longer at
    // the start, so the load at the end has to fail as an unknown format.
    machine({{"boot/vmlinuz", kernel},
             {"boot/initrd.gz", initrd},
             {"boot/initrd.zst", "\x28\xB5\x2F\xFD" + initrd}});
    ldr::loaded_file *lf = nullptr;
    tfs = {};
    // Calling the two loaders directly shows that they turn the bzImage down with E_FTYPE and
    // leave lf untouched, which is why it starts out null.
    EXPECT_EQ(ldr::pkg_load("/boot/vmlinuz", 0, &lf), ldr::E_FTYPE);
    EXPECT_EQ(ldr::initrd_load("/boot/vmlinuz", 0, &lf), ldr::E_FTYPE);
    EXPECT_EQ(lf, nullptr);
    std::string err;
    // The file is recognised as an initrd but refused because of the order: a kernel has to be
    // loaded first. The same command succeeds below once one is.
    EXPECT_EQ(run_line("load /boot/initrd.gz", &err), 1);
    EXPECT_EQ(err, "Can't load initrd before kernel");
    ASSERT_EQ(run_line("load /boot/vmlinuz", &err), 0) << err;
    ASSERT_EQ(run_line("load /boot/initrd.gz", &err), 0) << err;
    ASSERT_NE(ldr::loaded_files->next, nullptr);
    ldr::loaded_file *rd = ldr::loaded_files->next;
    EXPECT_STREQ(rd->type, "Linux initrd");
    EXPECT_EQ(rd->addr, IADDR);
    // A lone initrd carries format 1 and a lone bzImage 2, while the kernel record of a package
    // carries 0.
    EXPECT_EQ(rd->format, 1);
    EXPECT_EQ(ldr::loaded_files->format, 2);
    EXPECT_EQ(phys_bytes(KADDR, kernel.size()), kernel);
    EXPECT_EQ(phys_bytes(IADDR, initrd.size()), initrd);
    EXPECT_EQ(run_line("load /boot/initrd.zst", &err), 1);
    EXPECT_EQ(err, "don't know how to load module '/boot/initrd.zst'");
    EXPECT_EQ(ldr::var_get("kernelname"), nullptr);  // only a package names the kernel
}

TEST_F(Linux, PackagesOfEveryLevelLoadBothParts)
{
    for (const char *level : {"-l 0", "-l 1", "-l 2"}) {
        SCOPED_TRACE(level);
        std::string pkg = make_pkg(dir, kernel, initrd, level);
        ASSERT_FALSE(pkg.empty());
        machine({{"boot/appliance.pkg", pkg}});
        std::string err;
        ASSERT_EQ(run_line("load /boot/appliance.pkg", &err), 0) << err;
        ldr::loaded_file *k = ldr::loaded_files;
        // Exactly two records are expected, the kernel first and the initrd second. Both carry the
        // path of the package, so only their type and address tell them apart.
        ASSERT_TRUE(k && k->next && !k->next->next);
        EXPECT_STREQ(k->name, "/boot/appliance.pkg");
        EXPECT_STREQ(k->next->name, "/boot/appliance.pkg");
        EXPECT_STREQ(k->type, "Linux bzImage");
        EXPECT_STREQ(k->next->type, "Linux initrd");
        EXPECT_EQ(k->addr, KADDR);
        EXPECT_EQ(k->next->addr, IADDR);
        EXPECT_EQ(k->format, 0);
        EXPECT_EQ(phys_bytes(KADDR, kernel.size()), kernel);
        EXPECT_EQ(phys_bytes(IADDR, initrd.size()), initrd);
        EXPECT_STREQ(ldr::var_get("kernelname"), "/boot/appliance.pkg");
    }
}

TEST_F(Linux, DescrambleCountsFromTheFileOffset)
{
    // The table index is (offset + offset / 32768) modulo 32768, so each pass over the table
    // starts one byte further on. Offset 32768 gives 32769, index 1; offset 65536 gives 65538,
    // index 2; offset 65535 gives 65536, which wraps to index 0.
    struct {
        uint64_t offset;
        size_t index;
    } cases[] = {{0, 0}, {32767, 32767}, {32768, 1}, {65536, 2}, {65535, 32767 + 1}};
    for (const auto &c : cases) {
        // The scrambling is an XOR, so descrambling a zero byte yields the table byte itself.
        uint8_t b = 0;
        ldr::pkg_descramble(c.offset, &b, 1);
        EXPECT_EQ(b, ldr::pkg_keystream[c.index % 32768]) << c.offset;
    }
    // The initrd follows a 1024-byte header and the kernel part rounded up to a whole KiB: 1024
    // stays 1024 and gives 2048, while 1025 becomes 2048 and gives 3072. The largest 32-bit size
    // rounds up to 0x100000000, so the sum has to be made in 64 bits.
    EXPECT_EQ(ldr::pkg_initrd_offset(1024), 2048u);
    EXPECT_EQ(ldr::pkg_initrd_offset(1025), 3072u);
    EXPECT_EQ(ldr::pkg_initrd_offset(0xFFFFFFFFu), 0x100000400ull);  // no 32-bit wrap
}

TEST_F(Linux, SmallKernelPartsPlaceTheInitrdOnTheNextKiB)
{
    // One size fills its KiB exactly and the other spills over by a byte, which leaves 1023 bytes
    // of padding. Both files are shorter than the 2560 bytes of setup that their headers announce;
    // loading accepts that, and the boot command is what refuses it.
    for (size_t ksize : {size_t{1024}, size_t{1025}}) {
        std::string k = bzimage(ksize);
        std::string pkg = make_pkg(dir, k, initrd, "-l 2");
        uint64_t at = ldr::pkg_initrd_offset(static_cast<uint32_t>(ksize));
        ASSERT_EQ(pkg.size(), at + initrd.size());
        // The initrd's first byte is scrambled with the table at its own file offset.
        EXPECT_EQ(static_cast<uint8_t>(pkg[at]),
                  static_cast<uint8_t>(0x1F ^ ldr::pkg_keystream[(at + (at >> 15)) & 0x7FFF]));
        machine({{"p", pkg}});
        ASSERT_EQ(run_line("load /p"), 0) << ksize;
        EXPECT_EQ(phys_bytes(IADDR, initrd.size()), initrd);
    }
}

TEST_F(Linux, DamagedPackagesLeaveNoRecord)
{
    std::string good = make_pkg(dir, kernel, initrd, "-l 2");
    std::string other(32768, '\x5A');
    write_host_file(dir / "other", other);
    // This package is scrambled with a different table, so the loader, which uses its own, gets
    // wrong bytes out of a file that is otherwise well formed.
    std::string wrong = make_pkg(dir, kernel, initrd, "-l 2 --keystream '" + dir / "other" + "'");
    ASSERT_FALSE(wrong.empty());
    std::string kflip = good, iflip = good, noinitrd = good;
    // The first flip hits byte 5000 of the kernel part, just past the 1024-byte header. The second
    // hits the last byte of the initrd, since the package ends with it. The four bytes at offset
    // 24 are the initrd size.
    kflip[1024 + 5000] ^= 1;
    iflip[good.size() - 1] ^= 0x80;
    memset(&noinitrd[24], 0, 4);
    for (const auto &[what, pkg] : file_list{{"kernel byte", kflip},
                                             {"initrd byte", iflip},
                                             {"keystream", wrong},
                                             {"initrd size 0", noinitrd}}) {
        SCOPED_TRACE(what);
        machine({{"p", pkg}});
        std::string err;
        EXPECT_EQ(run_line("load /p", &err), 1);
        EXPECT_EQ(err, "can't load file '/p': input/output error");
        // With a damaged initrd the kernel part before it is intact, yet no kernel record may stay
        // behind. The variable kernelname, in contrast, keeps the package's path after the failed
        // load.
        EXPECT_EQ(ldr::loaded_files, nullptr);
        EXPECT_STREQ(ldr::var_get("kernelname"), "/p");
    }
}

TEST_F(Linux, MkpkgRefusesWhatTheLoaderRefuses)
{
    EXPECT_TRUE(make_pkg(dir, kernel, "", "-l 2").empty());
    // One byte more than 64 MiB, which is the distance from KADDR to IADDR: a kernel of this size
    // would reach into the initrd.
    std::string big(0x4000001, '\0');
    EXPECT_TRUE(make_pkg(dir, big, initrd, "-l 0").empty());
    std::string pkg = make_pkg(dir, kernel, initrd, "-l 1");
    ASSERT_GE(pkg.size(), 1024u);
    // The explicit length keeps the zero byte at the end of the mark in the comparison; without it
    // the string would stop after five characters.
    EXPECT_EQ(pkg.compare(0, 6, std::string("g1d1x\0", 6)), 0);
    EXPECT_EQ(pkg.substr(6, 10), std::string(10, '\0'));
    EXPECT_EQ(pkg.substr(64, 960), std::string(960, '\0'));
}

TEST_F(Linux, LoadsThatWouldOverlapAreRefused)
{
    // A 65 MiB file with a bzImage header would run into the initrd's address.
    std::string huge = bzimage(4096);
    // The kernel would span 0x2000000 to 0x6100000, 1 MiB past the initrd's address. The limit
    // holds although no initrd is loaded yet.
    huge.resize(65u << 20, '\0');
    std::string x = bytes_pattern(8192, 5);
    machine({{"huge", huge}, {"boot/vmlinuz", kernel}, {"boot/initrd.gz", initrd}, {"x", x}});
    std::string err;
    EXPECT_EQ(run_line("load /huge", &err), 1);
    EXPECT_EQ(err, "can't load file '/huge': file too large");
    EXPECT_EQ(ldr::loaded_files, nullptr);

    // A raw file that would run into the loaded initrd.
    ASSERT_EQ(run_line("load /boot/vmlinuz"), 0);
    ASSERT_EQ(run_line("load /boot/initrd.gz"), 0);
    // Moving the next load address by hand makes the 8192 bytes of /x end 4096 bytes inside the
    // initrd.
    ldr::next_load_addr = IADDR - 4096;
    EXPECT_EQ(run_line("load -t rootfs /x", &err), 1);
    EXPECT_EQ(err, "error reading '/x': file too large");
    // The refused load adds no third record, and the initrd's bytes are unchanged, so nothing was
    // written over it on the way to the error.
    EXPECT_EQ(ldr::loaded_files->next->next, nullptr);
    EXPECT_EQ(phys_bytes(IADDR, initrd.size()), initrd);

    // An initrd onto a raw file that covers its address.
    ASSERT_EQ(run_line("unload"), 0);
    ASSERT_EQ(run_line("load /boot/vmlinuz"), 0);
    // Here the raw file comes first and is accepted, as no initrd is in its way. It covers IADDR
    // from 100 bytes below, so it is the initrd that has to be refused.
    ldr::next_load_addr = IADDR - 100;
    ASSERT_EQ(run_line("load -t rootfs /x"), 0);
    EXPECT_EQ(run_line("load /boot/initrd.gz", &err), 1);
    EXPECT_EQ(err, "can't load file '/boot/initrd.gz': file too large");
    EXPECT_EQ(ldr::loaded_files->next->next, nullptr);
}

struct cmdline_case {
    const char *what;
    std::vector<std::pair<const char *, const char *>> vars;
    const char *boot;
    std::string tail;  // after "root=/dev/ram0 rw ramdisk_start=0x6000000 ramdisk_size=0x..."
};

TEST_F(Linux, BootRecordOfABzImageAndAnInitrd)
{
    machine({{"boot/vmlinuz", kernel}, {"boot/initrd.gz", initrd}});
    ASSERT_EQ(run_line("load /boot/vmlinuz"), 0);
    ASSERT_EQ(run_line("load /boot/initrd.gz"), 0);
    // bzimage() writes a setup sector count of 4 by default, and the boot sector adds one: 2560
    // bytes. The first two dumps therefore split the 40000-byte kernel into 2560 bytes at 0x90000
    // and 37440 bytes at 0x100000.
    uint32_t setup = (4 + 1) * 512;
    std::vector<std::string> d;
    auto kv = boot_record("boot",
                          {{0x90000, setup},
                           {0x100000, static_cast<uint32_t>(kernel.size() - setup)},
                           {IADDR, static_cast<uint32_t>(initrd.size())}},
                          &d);
    EXPECT_EQ(kv["leave.seg"], "0x9000");
    EXPECT_EQ(kv["leave.sp"], "0xee00");
    EXPECT_EQ(kv["linux.type_of_loader"], "0x70");
    // Bit 0 comes from the kernel file and 0x80 is added by the loader, which keeps the bits that
    // were already set.
    EXPECT_EQ(kv["linux.loadflags"], "0x81");
    EXPECT_EQ(kv["linux.ramdisk_image"], "0x6000000");
    EXPECT_EQ(kv["linux.ramdisk_size"], hex(static_cast<uint32_t>(initrd.size())));
    EXPECT_EQ(kv["linux.heap_end_ptr"], "0xee00");
    EXPECT_EQ(kv["linux.cmd_line_ptr"], "0x9f000");
    EXPECT_EQ(kv["linux.cmdline"], "root=/dev/ram0 rw ramdisk_start=0x6000000 ramdisk_size=" +
                                       hex(static_cast<uint32_t>(initrd.size())));
    ASSERT_EQ(d.size(), 3u);
    // The expected setup is the file's own with just the loader's fields patched in. Comparing the
    // whole block also catches a write to any other header byte.
    std::string want = kernel.substr(0, setup);
    want[0x210] = 0x70;
    want[0x211] |= static_cast<char>(0x80);
    uint32_t v = IADDR;
    memcpy(&want[0x218], &v, 4);
    v = static_cast<uint32_t>(initrd.size());
    memcpy(&want[0x21C], &v, 4);
    want[0x224] = 0x00;
    want[0x225] = static_cast<char>(0xEE);
    v = 0x9F000;
    memcpy(&want[0x228], &v, 4);
    EXPECT_EQ(d[0], want);
    EXPECT_EQ(d[1], kernel.substr(setup));
    EXPECT_EQ(d[2], initrd);
}

TEST_F(Linux, CommandLinePieces)
{
    std::string size = hex(static_cast<uint32_t>(initrd.size()));
    // The rows also fix some rules: a second console in the list drops the console argument, init
    // comes before the free text of cmdline, and boot_ddb counts by being set, so even the value
    // NO turns the debugger option on.
    cmdline_case cases[] = {
        {"serial console", {{"console", "comconsole"}}, "boot", " console=ttyS0,9600n8"},
        {"two consoles", {{"console", "comconsole vidconsole"}}, "boot", ""},
        {"init and cmdline", {{"init", "/sbin/x"}, {"cmdline", "quiet"}}, "boot", " init=/sbin/x quiet"},
        {"boot -d", {}, "boot -d", " kdb=early"},
        {"boot_ddb", {{"boot_ddb", "NO"}}, "boot", " kdb=early"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new machine for each row keeps its variables out of the next one. It has to come
        // before the var_set calls, which would otherwise be lost.
        machine({{"boot/vmlinuz", kernel}, {"boot/initrd.gz", initrd}});
        ASSERT_EQ(run_line("load /boot/vmlinuz"), 0);
        ASSERT_EQ(run_line("load /boot/initrd.gz"), 0);
        for (const auto &[k, v] : c.vars)
            ldr::var_set(k, v, 1);
        auto kv = boot_record(c.boot, {});
        EXPECT_EQ(kv["linux.cmdline"],
                  "root=/dev/ram0 rw ramdisk_start=0x6000000 ramdisk_size=" + size + c.tail);
    }
}

TEST_F(Linux, TheLevelTwoPackageGivesTheSameRecord)
{
    machine({{"p", make_pkg(dir, kernel, initrd, "-l 2")}});
    ASSERT_EQ(run_line("load /p"), 0);
    uint32_t setup = 5 * 512;
    std::vector<std::string> d;
    // The dump is compared with the plain kernel given to make_pkg, so the scrambling has to be
    // undone in full before the kernel is moved to 0x100000.
    auto kv = boot_record("boot", {{0x100000, static_cast<uint32_t>(kernel.size() - setup)}}, &d);
    EXPECT_EQ(kv["linux.ramdisk_size"], hex(static_cast<uint32_t>(initrd.size())));
    EXPECT_EQ(d[0], kernel.substr(setup));
}

TEST_F(Linux, RefusedKernelsKeepTheirFiles)
{
    // The second row breaks both the flag and the signature, which fixes the order of the two
    // checks. A count of 0x7F means 128 * 512 = 65536 bytes, which from 0x90000 would run past the
    // command line at 0x9F000. A count of 39 means 20480 bytes, which fits there but is more than
    // the 10240-byte file holds.
    struct {
        const char *what;
        std::string kernel;
        bool initrd;
        const char *message;
    } cases[] = {
        {"big flag", bzimage(40000, 4, 0), true, "Kernel big flag is not set!"},
        {"big flag and signature", bzimage(40000, 4, 0, false), true, "Kernel big flag is not set!"},
        {"signature", bzimage(40000, 4, 1, false), true, "Kernel bootsector signature missing!"},
        {"no initrd", bzimage(40000), false, "No kernel initrd found"},
        {"setup past the command line", bzimage(200000, 0x7F), true, "Kernel setup too large!"},
        {"file shorter than its setup", bzimage(10240, 39), true, "Kernel setup too large!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        machine({{"k", c.kernel}, {"i", initrd}});
        ASSERT_EQ(run_line("load /k"), 0);
        if (c.initrd) {
            ASSERT_EQ(run_line("load /i"), 0);
        }
        // A copied setup would put its sector count into this byte, so its value is kept to
        // compare after the refused boot.
        uint8_t before = *static_cast<uint8_t *>(ldr::ptr_of(0x90000 + 0x1F1));
        bsim::clear_transcripts();
        std::string err;
        EXPECT_EQ(run_line("boot", &err), 1);
        EXPECT_EQ(screen(), std::string(c.message) + "\n");
        // The refusal is printed on the screen and leaves the command's error text at its default,
        // so a caller that shows just that text would miss the reason.
        EXPECT_EQ(err, "no error message");
        EXPECT_NE(ldr::loaded_files, nullptr);
        EXPECT_EQ(*static_cast<uint8_t *>(ldr::ptr_of(0x90000 + 0x1F1)), before);  // nothing copied
    }
    // After "No kernel initrd found", loading one and booting again works.
    machine({{"k", kernel}, {"i", initrd}});
    ASSERT_EQ(run_line("load /k"), 0);
    // A refused boot returns, so it can run in this process. Its state then carries over to the
    // second attempt, which needs just the initrd added.
    EXPECT_EQ(run_line("boot"), 1);
    ASSERT_EQ(run_line("load /i"), 0);
    auto kv = boot_record("boot", {});
    EXPECT_EQ(kv["linux.ramdisk_image"], "0x6000000");
}

TEST_F(Linux, LongCommandLinesStopAtTheEbda)
{
    machine({{"k", kernel}, {"i", initrd}});
    ASSERT_EQ(run_line("load /k"), 0);
    ASSERT_EQ(run_line("load /i"), 0);
    // The text is longer than its room: from 0x9F000 to the EBDA at 0x9FC00 there are 0xC00 = 3072
    // bytes, so 3071 characters and the closing zero fit.
    ldr::var_set("cmdline", std::string(4000, 'q').c_str(), 1);
    // The BIOS data area keeps the segment of the EBDA at 0x40E. Segment 0x9FC0 times 16 is
    // 0x9FC00, the address that the dumps below rely on.
    uint16_t ebda_seg;
    memcpy(&ebda_seg, ldr::ptr_of(0x40E), 2);
    ASSERT_EQ(ebda_seg, 0x9FC0);
    std::string ebda = phys_bytes(0x9FC00, 0x400);
    std::vector<std::string> d;
    boot_record("boot", {{0x9F000, 0xC00}, {0x9FC00, 0x400}}, &d);
    EXPECT_EQ(d[0].size(), 0xC00u);
    EXPECT_EQ(d[0].back(), '\0');
    // The first zero is also the last byte of the room, so the text fills it completely and is
    // still terminated. The EBDA dump that follows has to equal the copy taken before the boot.
    EXPECT_EQ(d[0].find('\0'), 0xBFFu);
    EXPECT_EQ(d[1], ebda);
}

// Stands in for the disk's cleanup hook and prints whether the marker word at 0x90000 is still
// there when the hook runs. A copied setup starts with 0xEB where the marker's first byte in
// memory is 0xE1, so a copy made too early shows up as "overwritten".
void sentinel_cleanup()
{
    uint32_t v;
    memcpy(&v, ldr::ptr_of(0x90000), 4);
    ldr::printf("cleanup: %s\n", v == 0x5E9715E1 ? "sentinel" : "overwritten");
}

TEST_F(Linux, DeviceCleanupsRunBeforeTheSetupIsCopied)
{
    machine({{"k", kernel}, {"i", initrd}});
    ASSERT_EQ(run_line("load /k"), 0);
    ASSERT_EQ(run_line("load /i"), 0);
    uint32_t v = 0x5E9715E1;
    memcpy(ldr::ptr_of(0x90000), &v, 4);
    auto saved = ldr::bios_disk.cleanup;
    // The hook is replaced before boot_record() so that the child sees it, and put back afterwards
    // because bios_disk is shared with the tests that run later.
    ldr::bios_disk.cleanup = sentinel_cleanup;
    boot_record("boot", {});
    ldr::bios_disk.cleanup = saved;
    std::string s = read_host_file(dir / "screen");
    EXPECT_NE(s.find("BOOTING SYSTEM...\r\ncleanup: sentinel\r\n"), std::string::npos) << s;
}

TEST(Md5, RfcSuiteAndMd5sumAgree)
{
    struct {
        std::string in, hex;
    } rfc[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // Hashes the string in pieces of `step` bytes. An empty string makes no update call at all, so
    // init and final alone have to give the right digest.
    auto digest = [](const std::string &s, size_t step) {
        ldr::md5_ctx c;
        ldr::md5_init(&c);
        for (size_t at = 0; at < s.size(); at += step)
            ldr::md5_update(&c, s.data() + at, std::min(step, s.size() - at));
        uint8_t out[16];
        ldr::md5_final(&c, out);
        std::string h;
        char b[3];
        for (uint8_t x : out) {
            snprintf(b, sizeof b, "%02x", x);
            h += b;
        }
        return h;
    };
    for (const auto &r : rfc) {
        // The large step passes each message in one call. With steps of 7, blocks of 64 bytes have
        // to be put together from pieces that do not divide them evenly.
        EXPECT_EQ(digest(r.in, 1 << 30), r.hex) << r.in;
        EXPECT_EQ(digest(r.in, 7), r.hex) << r.in;
    }
    // md5sum over random lengths from 0 to 300 bytes and 1 MiB, fed in uneven pieces.
    scratch_dir d;
    // The lengths sit around the padding limits. MD5 adds one byte and an 8-byte length, so 55
    // bytes fill a 64-byte block exactly and 56 need a second one; 119 and 120 do the same one
    // block later.
    for (size_t n : {size_t{0}, size_t{1}, size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{65},
                     size_t{119}, size_t{120}, size_t{200}, size_t{300}, size_t{1} << 20}) {
        std::string data = bytes_pattern(n, static_cast<unsigned>(n));
        write_host_file(d / "f", data);
        FILE *p = popen(("md5sum '" + d / "f" + "'").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[128] = {};
        ASSERT_NE(fgets(line, sizeof line, p), nullptr);
        pclose(p);
        // The step lies between 13 and 62, below the block size; for 1 MiB it is 13 + 26 = 39.
        // md5sum prints the 32 hex digits first, and the zeroed buffer keeps the fixed-length read
        // defined even for a short line.
        EXPECT_EQ(digest(data, 13 + n % 50), std::string(line, 32)) << n;
    }
}

}  // namespace
