// The BIOS CD device and cd9660 on ISO images made by xorriso: the El Torito status call,
// transfers through the bounce area, names with and without Rock Ridge against
// osirrox and isoinfo, crafted discs, device calls, and a loader-sim boot from the CD.
#include "bios/bioscd.h"
#include "common/bootstrap.h"
#include "fs_fixture.h"
#include "sim_run.h"

namespace {

using ldrtest::check_against_oracles;
using ldrtest::fsimg;
using ldrtest::listing;
using ldrtest::oracle_file;
using ldrtest::oracle_listing;
using ldrtest::screen;

// A machine with IMAGE as the boot CD 0xE0 (plus `extra` lines), and bc_add called.
void cd_machine(const std::string &image, const std::string &opts = "", bool add = true)
{
    // The options join the cd line itself, so "nospec" or "fail=20:3" applies to this drive alone.
    ldrtest::disk_machine("cd 0xe0 path=" + fsimg(image + ".img") + " " + opts + "\n");
    // The CD table holds one entry, so a test that builds a second machine needs the reset before
    // its bc_add can give 0.
    ldr::bc_reset_for_tests();
    if (add) {
        // A failed ASSERT in a helper returns from the helper only; the calling test still runs
        // on.
        ASSERT_EQ(ldr::bc_add(0xE0), 0);
    }
}

// Descriptors index file_slots directly. The reference lets a test call a device's strategy or a
// file system's open on the slot without going through ldr::read.
ldr::file_slot &raw_slot(int fd) { return ldr::file_slots[fd]; }

TEST(BiosCd, AddPrintAndRefusals)
{
    cd_machine("iso-rr", "", false);
    EXPECT_EQ(ldr::bc_add(0xE0), 0);
    ldr::more_begin();  // as lsdev pages its listing
    ldr::cd_dev.print(0);
    ldr::more_end();
    // The second add must also print nothing: the screen text below holds a single "BIOS CD is
    // cd0".
    EXPECT_EQ(ldr::bc_add(0xE0), -1);  // the table holds one CD
    EXPECT_EQ(screen(), "BIOS CD is cd0\n    cd0: Device 0x0\n");
    EXPECT_EQ(ldr::bc_bios_to_unit(0xE0), 0);
    EXPECT_EQ(ldr::bc_bios_to_unit(0x80), -1);

    cd_machine("iso-rr", "nospec", false);
    // A failed add leaves no unit behind, so the open below gives 6.
    EXPECT_EQ(ldr::bc_add(0xE0), -1);
    EXPECT_EQ(screen(), "");
    EXPECT_EQ(ldr::open("cd0:", 0), -1);
    EXPECT_EQ(ldr::err_no, 6);
}

TEST(BiosCd, StrategyRulesBounceAndRetries)
{
    cd_machine("iso-rr");
    int fd = ldr::open("cd0:", 0);
    ASSERT_GE(fd, 0);
    ldr::file_slot &f = raw_slot(fd);
    std::vector<char> buf(20 * 2048);
    size_t got = 0;
    // Block numbers count 512 bytes, four to a CD sector. Block 6 starts halfway into sector 1,
    // and 512 bytes is a quarter of a sector; both give 22. Block 4 with 2048 bytes is well
    // placed, so the 30 comes from the operation code 2 alone.
    EXPECT_EQ(f.dev->strategy(f.devdata, 1, 6, 2048, buf.data(), &got), 22);
    EXPECT_EQ(f.dev->strategy(f.devdata, 1, 4, 512, buf.data(), &got), 22);
    EXPECT_EQ(f.dev->strategy(f.devdata, 2, 4, 2048, buf.data(), &got), 30);

    // 20 sectors into a heap buffer (above 1 MiB): 8, 8 and 4 through the bounce area.
    auto *heap_buf = static_cast<char *>(ldr::mem_alloc(20 * 2048));
    bsim::clear_transcripts();
    // Block 16 * 4 = 64 is CD sector 16. The trace must show sectors 16 to 23, 24 to 31 and 32 to
    // 35, in that order.
    ASSERT_EQ(f.dev->strategy(f.devdata, 1, 16 * 4, 20 * 2048, heap_buf, &got), 0);
    EXPECT_EQ(got, 20u * 2048);
    std::string why;
    EXPECT_TRUE(
        ldrtest::lines_in_order(bsim::trace(),
                                {"int13 ah=42 dl=e0 lba=16 count=8 .*", "int13 ah=42 dl=e0 lba=24 count=8 .*",
                                 "int13 ah=42 dl=e0 lba=32 count=4 .*"},
                                &why))
        << why;
    // Sector 16 holds the first ISO 9660 volume descriptor: a type byte, then "CD001". Finding it
    // shows that the data reached the heap buffer.
    EXPECT_EQ(memcmp(heap_buf + 1, "CD001", 5), 0);
    EXPECT_EQ(ldr::bc_stats.bounce_copies, 3u);
    ldr::mem_free(heap_buf);
    ldr::close(fd);

    // A sector that fails three times: 5, after two resets.
    cd_machine("iso-rr", "fail=20:3");
    fd = ldr::open("cd0:", 0);
    ASSERT_GE(fd, 0);
    // Taken after the open, so that only the resets of the failing read count.
    uint64_t resets = bsim::counter("int13.00");
    EXPECT_EQ(raw_slot(fd).dev->strategy(raw_slot(fd).devdata, 1, 20 * 4, 2048, buf.data(), &got), 5);
    EXPECT_EQ(bsim::counter("int13.00") - resets, 2u);
    EXPECT_GT(bsim::counter("int13.unite0"), 0u);
    ldr::close(fd);
}

TEST(Cd9660, BytesAndListingsMatchOsirroxAndIsoinfo)
{
    for (const char *img : {"iso-rr", "iso-plain", "iso-rrj", "iso-swapped"}) {
        cd_machine(img);
        check_against_oracles(img, "cd0:");
    }
    // On a disk unit too, in 512-byte sectors.
    ldrtest::fs_machine("iso-rr");
    check_against_oracles("iso-rr", "disk0:");
}

TEST(Cd9660, NamesWithAndWithoutRockRidge)
{
    // Without Rock Ridge the oracle names end in ";1" but the path may omit it, and case must
    // match. With Rock Ridge case is ignored, so /up/kernel finds KERNEL. "KERNE" guards against a
    // prefix being taken for a match.
    struct row {
        const char *image, *path;
        const char *reads_as;  // oracle path, or none: 2
    } rows[] = {
        {"iso-plain", "cd0:/KERNEL", "/KERNEL.;1"},
        {"iso-plain", "cd0:/kernel", nullptr},
        {"iso-plain", "cd0:/UP/KERNEL", "/UP/KERNEL.;1"},
        {"iso-plain", "cd0:/KERNEL.GZ", "/KERNEL.GZ;1"},
        {"iso-plain", "cd0:/KERNE", nullptr},
        {"iso-rr", "cd0:/KERNEL", "/KERNEL"},
        {"iso-rr", "cd0:/kernel", "/KERNEL"},
        {"iso-rr", "cd0:/up/kernel", "/up/KERNEL"},
        {"iso-rr", "cd0:/low/kernel", "/low/kernel"},
        {"iso-rr", "cd0:/sub/deeper/file.bin", "/sub/deeper/file.bin"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.image) + " " + r.path);
        cd_machine(r.image);
        // read_whole turns a failed open into the text "open error 2" without failing the test, so
        // a missing name can be compared like file contents.
        std::string got = ldrtest::read_whole(r.path);
        if (r.reads_as)
            EXPECT_TRUE(got == oracle_file(r.image, r.reads_as));
        else
            EXPECT_EQ(got, "open error 2");
    }
    // The root lists ".", ".." and then the names.
    for (const char *img : {"iso-rr", "iso-plain"}) {
        cd_machine(img);
        // The second argument keeps "." and "..", which the oracle listing lacks; hence the
        // begin() + 2 below, which the size check makes valid.
        auto names = listing("cd0:/", true);
        ASSERT_GE(names.size(), 2u);
        EXPECT_EQ(names[0], ".");
        EXPECT_EQ(names[1], "..");
        EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()), oracle_listing(img, "/"));
        ldr::file_stat sb{};
        ASSERT_EQ(ldr::stat("cd0:/", &sb), 0);
        EXPECT_EQ(sb.mode, 040444);
    }
    cd_machine("iso-rr");
    ldr::file_stat sb{};
    ASSERT_EQ(ldr::stat("cd0:/big.bin", &sb), 0);
    EXPECT_EQ(sb.mode, 0100444);
    EXPECT_EQ(sb.size, 10 * 1048576);
}

TEST(Cd9660, TheDiskFileSystemsRefuseTheCdAndWritesAreRefused)
{
    cd_machine("iso-rr");
    // Opening the bare device gives a slot on which each file system's open can be tried by hand.
    // The two refusals must leave it fit for cd9660 to open.
    int fd = ldr::open("cd0:", 0);
    ASSERT_GE(fd, 0);
    ldr::file_slot &f = raw_slot(fd);
    EXPECT_EQ(ldr::dosfs.open("/KERNEL", &f), 22);
    EXPECT_EQ(ldr::ext2fs.open("/KERNEL", &f), 22);
    ASSERT_EQ(ldr::cd9660.open("/KERNEL", &f), 0);
    size_t resid = 0;
    EXPECT_EQ(ldr::cd9660.write(&f, "x", 1, &resid), 30);
    // cd9660 was opened directly on the slot, so it is closed directly before the slot is given
    // up.
    ldr::cd9660.close(&f);
    ldr::close(fd);
}

TEST(Cd9660, CraftedDiscsGiveTheirErrors)
{
    for (const char *img : {"iso-past", "iso-susp0", "iso-nm4", "iso-ceself"}) {
        cd_machine(img);
        // For an 'e' line in the manifest, the error may come from the open or from the first
        // read.
        check_against_oracles(img, "cd0:");
    }
}

TEST(Cd9660, AllocationFailuresGive12AndLeakNothing)
{
    cd_machine("iso-rr");
    // The first path is only opened under failing allocations; the second is also read to its end.
    ldrtest::expect_allocation_failures("cd0:/sub/deeper/file.bin", "cd0:/KERNEL");
}

TEST(Cd9660, DeviceCallsPer2048Bytes)
{
    for (size_t piece : {size_t{4096}, size_t{1} << 20}) {
        SCOPED_TRACE(piece);
        cd_machine("iso-rr");
        int fd = ldr::open("cd0:/big.bin", 0);
        ASSERT_GE(fd, 0);
        // Clearing the transcript and starting the counter after the open leaves its lookups out
        // of both counts.
        bsim::clear_transcripts();
        // The counter hooks the disk device by default, so the CD device has to be named.
        ldrtest::call_counter c(&ldr::cd_dev);
        std::string got = ldrtest::read_pieces(fd, {piece});
        // 10 MiB is 5120 sectors of 2048 bytes. That is the ceiling for calls but the exact number
        // of spinner turns, whichever piece size is read.
        EXPECT_LE(c.single + c.multi, 10 * 1048576 / 2048);
        EXPECT_EQ(ldrtest::spinner_turns(bsim::transcript()), 10 * 1048576 / 2048);
        EXPECT_TRUE(got == oracle_file("iso-rr", "/big.bin"));
        ldr::close(fd);
    }
}

TEST(Cd9660, LoaderSimBootsFromTheCd)
{
    // A hard disk with file systems of its own is attached as well, so the cd0: values below show
    // that the boot device decided, not the lack of another disk.
    auto r =
        ldrtest::run_sim("cd 0xe0 path=" + fsimg("iso-rr.img") + "\ndisk 0x80 path=" + fsimg("fsdisk.img") +
                             "\nbootkind 1\nbootdev 0xe0\nbootinfo 0\n",
                         "@wait 1\n\\x1b\\c\nreboot\n");  // Escape leaves the menu
    std::string why;
    EXPECT_TRUE(ldrtest::lines_in_order(r.transcript, {"BIOS CD is cd0", ".*BIOS drive C: is disk0.*"}, &why))
        << why << "\n"
        << r.transcript;
    EXPECT_EQ(r.report_value("env.currdev"), "cd0:");
    EXPECT_EQ(r.report_value("env.loaddev"), "cd0:");
}

}  // namespace
