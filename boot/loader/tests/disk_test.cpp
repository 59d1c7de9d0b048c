// BIOS disks on the stand-in: probe, partition tables checked against sfdisk/sgdisk/fdisk,
// the listing, and transfers checked on the INT 13h trace.
#include <regex>

#include "common/bootstrap.h"
#include "disk_fixture.h"
#include "sim_run.h"

namespace {

using ldrtest::desc_of;
using ldrtest::disk_line;
using ldrtest::disk_machine;
using ldrtest::disk_of;
using ldrtest::screen;

// Opens NAME and checks block 0 of what it opened and the block offset.
void expect_opens(const char *name, const char *marker, int64_t offset)
{
    // A fatal assertion returns from this helper only, so the calling test goes on to its next
    // name; the trace tells which name failed.
    SCOPED_TRACE(name);
    int fd = ldr::open(name, 0);
    ASSERT_GE(fd, 0) << "error " << ldr::err_no;
    char sec[512] = {};
    ASSERT_EQ(ldr::read(fd, sec, 512), 512);
    // The marker is text at the start of the block and need not be terminated within the sector,
    // so the length is capped at 32 bytes.
    EXPECT_EQ(std::string(sec, strnlen(sec, 32)), marker);
    // The offset is counted in sectors from the start of the disk, also for partitions inside a
    // slice or a label.
    EXPECT_EQ(disk_of(fd)->boff, offset);
    ldr::close(fd);
}

// Checks both the error code and that an open which fails part of the way frees its descriptor,
// disk record and tables. A leak shows as a higher live count than before the call.
void expect_refused(const char *name, int err)
{
    int live = ldr::heap_counters.live;
    EXPECT_EQ(ldr::open(name, 0), -1) << name;
    EXPECT_EQ(ldr::err_no, err) << name;
    EXPECT_EQ(ldr::heap_counters.live, live) << name;
}

TEST(DiskProbe, UnitsFlagsAndStop)
{
    // The floppy is configured last but becomes disk0, because floppies are numbered before fixed
    // disks. BIOS number 0x81 is therefore unit 2 here, not unit 1, and code must convert through
    // bd_bios_to_unit rather than subtract 0x80.
    ldrtest::fresh_machine(disk_line(0x80, "mbr.img") + disk_line(0x81, "gpt.img", "edd=none") +
                           disk_line(0x00, "floppy.img"));
    ldr::bd_init();
    EXPECT_EQ(screen(), "BIOS drive A: is disk0\nBIOS drive C: is disk1\nBIOS drive D: is disk2\n");
    ASSERT_EQ(ldr::nbdinfo, 3);
    EXPECT_EQ(ldr::bdinfo_table[0].flags, ldr::BD_FLOPPY);
    EXPECT_EQ(ldr::bdinfo_table[1].flags, ldr::BD_MODEEDD1 | ldr::BD_MODEEDD3);
    EXPECT_EQ(ldr::bdinfo_table[2].flags, 0);  // edd=none
    EXPECT_EQ(ldr::bd_bios_to_unit(0x81), 2);
    EXPECT_EQ(ldr::bd_bios_to_unit(0x82), -1);

    // Two fixed disks are attached but the BIOS count says one, so the probe stops after drive C
    // and the second disk gets no unit.
    ldrtest::fresh_machine(disk_line(0x80, "mbr.img") + disk_line(0x81, "gpt.img", "edd=2.1") +
                           "bda_fixed_disks 1\n");
    ldr::bd_init();
    EXPECT_EQ(screen(), "BIOS drive C: is disk0\n");
    ldrtest::fresh_machine(disk_line(0x80, "mbr.img") + disk_line(0x81, "gpt.img", "edd=2.1"));
    ldr::bd_init();
    // A BIOS reporting EDD 2.1 sets only the first flag, while the default configuration above
    // sets both.
    EXPECT_EQ(ldr::bdinfo_table[1].flags, ldr::BD_MODEEDD1);
}

TEST(DiskOpen, MbrSlicesAndExtended)
{
    // Slice numbers run ahead of the markers because each link in the extended chain takes a
    // number too: s5 is part:5, s6 is a link, so s7 is part:6, s9 is part:7 and s11 is part:8.
    disk_machine(disk_line(0x80, "mbr.img"));
    expect_opens("disk0s1:", "part:1", 2048);
    expect_opens("disk0s2:", "part:2", 10240);
    expect_opens("disk0s4:", "part:4", 59392);
    expect_opens("disk0s5:", "part:5", 20480);
    expect_opens("disk0s7:", "part:6", 26624);
    expect_opens("disk0s9:", "part:7", 32768);
    expect_opens("disk0s11:", "part:8", 38912);
    // The extended slice and the links are slices too: they open at their EBRs.
    int fd = ldr::open("disk0s3:", 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(disk_of(fd)->boff, 18432);
    // Four primary entries plus s5 to s11, that is four logical partitions and the three links
    // between them.
    EXPECT_EQ(disk_of(fd)->nslices, 11);
    // Masking with both flags checks that the MBR table was accepted and also that the GPT flag is
    // off.
    EXPECT_EQ(disk_of(fd)->flags & (ldr::BD_PARTTABOK | ldr::BD_GPTOK), ldr::BD_PARTTABOK);
    ldr::close(fd);
    // Each link opens 2048 sectors before the logical partition it describes: s6 at 24576 leads to
    // s7 at 26624.
    for (auto [name, ebr] : {std::pair{"disk0s6:", 24576}, {"disk0s8:", 30720}, {"disk0s10:", 36864}}) {
        fd = ldr::open(name, 0);
        ASSERT_GE(fd, 0) << name;
        EXPECT_EQ(disk_of(fd)->boff, ebr) << name;
        ldr::close(fd);
    }
    // s0: the active Linux slice wins over FAT-16, and the choice is written back.
    fd = ldr::open("disk0s0:", 0);
    ASSERT_GE(fd, 0);
    EXPECT_STREQ(ldr::dev_format(desc_of(fd)), "disk0s2:");
    ldr::close(fd);
    // The errors differ: 2 means the disk was found but has no such slice, here one past the
    // eleventh; 6 means there is no such disk.
    expect_refused("disk0s12:", 2);
    expect_refused("disk1:", 6);
}

TEST(DiskOpen, OnlyUnknownTypesHaveNoPreferredSlice)
{
    disk_machine(disk_line(0x80, "unknown.img"));
    // Slice 0 asks the loader to choose, and no type here is on its preference list. An explicit
    // slice number skips that choice, so s1 opens whatever its type.
    expect_refused("disk0s0:", 2);
    expect_opens("disk0s1:", "part:1", 2048);
}

TEST(DiskOpen, Gpt)
{
    disk_machine(disk_line(0x80, "gpt.img"));
    // Numbers follow the GPT entry index, not the order on disk: p3 at 10240 lies before p2 at
    // 26624. Entry 4 is unused and so is refused.
    expect_opens("disk0p3:", "part:3", 10240);
    expect_opens("disk0p2:", "part:2", 26624);
    expect_opens("disk0p7:", "part:7", 28672);
    expect_refused("disk0p4:", 2);
    int fd = ldr::open("disk0p0:", 0);
    ASSERT_GE(fd, 0);
    // Asking for p0 picks p5, the UFS entry, over the basic-data p3, and the chosen number is
    // written back into the descriptor.
    EXPECT_STREQ(ldr::dev_format(desc_of(fd)), "disk0p5:");
    EXPECT_EQ(disk_of(fd)->boff, 18432);
    // Only entries in use are kept: 1, 2, 3, 5 and 7. The count is therefore smaller than the
    // highest partition number and must not be used as a bound on it.
    EXPECT_EQ(disk_of(fd)->nparts, 5);
    ldr::close(fd);
    fd = ldr::open("disk0:", 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(disk_of(fd)->flags & ldr::BD_GPTOK, ldr::BD_GPTOK);
    // With no slice or partition named, offsets are those of the whole disk.
    EXPECT_EQ(disk_of(fd)->boff, 0);
    ldr::close(fd);
}

TEST(DiskOpen, HybridMbrs)
{
    disk_machine(disk_line(0x80, "gpt-hybrid-ee.img") + disk_line(0x81, "gpt-hybrid-7.img"));
    // The same partition at 10240 is reached on both disks, by its GPT number here and by its MBR
    // slice number on the second disk.
    expect_opens("disk0p3:", "part:3", 10240);
    // The type-7-first copy is an MBR disk: p3 means slice 3 in GPT form, which no
    // label serves, and slice 1 is the basic-data partition.
    expect_opens("disk1s1:", "part:3", 10240);
    int fd = ldr::open("disk1:", 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(disk_of(fd)->flags & (ldr::BD_PARTTABOK | ldr::BD_GPTOK), ldr::BD_PARTTABOK);
    ldr::close(fd);
    expect_refused("disk1s0:", 2);  // type 7 is not in the FAT family
}

TEST(DiskOpen, CorruptGptHeadersFallBackToMbr)
{
    for (const char *image : {"gpt-badlba.img", "gpt-badrev.img", "gpt-badsize.img", "gpt-hugecount.img"}) {
        SCOPED_TRACE(image);
        disk_machine(disk_line(0x80, image));
        // Taken after the machine is set up, so the probe's own reads do not count against the
        // limit of three sectors.
        uint64_t before = bsim::counter("int13.sectors");
        int fd = ldr::open("disk0s1:", 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(disk_of(fd)->flags & (ldr::BD_PARTTABOK | ldr::BD_GPTOK), ldr::BD_PARTTABOK);
        EXPECT_EQ(disk_of(fd)->boff, 1);  // the protective entry
        // MBR, GPT header, the MBR again: no entry table was scanned.
        EXPECT_LE(bsim::counter("int13.sectors") - before, 3u);
        ldr::close(fd);
        // With the header rejected, a GPT-style name finds nothing, even though the entries may
        // still be on the disk.
        expect_refused("disk0p3:", 2);
    }
}

TEST(DiskOpen, BsdLabels)
{
    disk_machine(disk_line(0x80, "bsd.img") + disk_line(0x81, "bsd-badmagic.img") +
                 disk_line(0x82, "unsliced.img"));
    // Label partitions open at their absolute start: a at 4096 is 2048 sectors into the slice that
    // begins at 2048. Partition c starts at the slice itself, so its first block carries the
    // slice's marker, part:1.
    expect_opens("disk0s1a:", "part:a", 4096);
    expect_opens("disk0s1b:", "part:b", 20480);
    expect_opens("disk0s1c:", "part:1", 2048);
    expect_opens("disk0s1:", "part:a", 4096);  // an 0xA5 slice opens its partition a
    expect_opens("disk0s2:", "part:2", 34816);
    expect_opens("disk0s0:", "part:a", 4096);  // the active 0xA5 slice first
    // A letter that the label cannot serve gives 98, while a slice whose label has a bad magic
    // gives 2, as if there were no such partition.
    expect_refused("disk0s1e:", 98);
    expect_refused("disk1s1a:", 2);
    // This disk has a label but no slice table, so its names carry a letter and no slice.
    expect_opens("disk2a:", "part:a", 2048);
    expect_opens("disk2b:", "part:b", 18432);
}

// Partitions whose range is empty, reversed, before their slice or past the disk (or the
// GPT's last usable sector) do not open; the listing still shows them.
TEST(DiskOpen, HostileRangesAreRefusedButListed)
{
    disk_machine(disk_line(0x80, "gpt-hostile.img") + disk_line(0x81, "bsd-hostile.img") +
                 disk_line(0x82, "mbr-hostile.img"));
    expect_refused("disk0p1:", 2);  // 2^63 - 1
    expect_refused("disk0p3:", 2);  // past 2^63
    expect_refused("disk0p5:", 2);  // one past the last usable sector
    // One bad entry does not spoil the table: the valid p7 beside it still opens.
    expect_opens("disk0p7:", "part:7", 28672);
    expect_refused("disk0p0:", 2);   // the UFS and basic-data entries cannot be chosen
    expect_refused("disk1s1a:", 2);  // offset below the slice
    expect_refused("disk1s1b:", 2);  // empty
    // A bare slice of this type stands for its partition a, so it inherits the refusal of a even
    // though c in the same label opens.
    expect_refused("disk1s1:", 2);   // partition a again
    expect_refused("disk1s3:", 2);   // an empty primary entry
    expect_opens("disk1s1c:", "part:1", 2048);
    expect_refused("disk2s4:", 2);  // past the end of the disk
    expect_opens("disk2s5:", "part:5", 20480);
    // The link to 2^32 is left out rather than read from sector 0.
    int fd = ldr::open("disk2s1:", 0);
    ASSERT_GE(fd, 0);
    // The four primary slots count even when unusable, plus the one logical slice before the bad
    // link. Nothing is recorded for the link, so s6 does not exist.
    EXPECT_EQ(disk_of(fd)->nslices, 5);
    ldr::close(fd);
    expect_refused("disk2s6:", 2);

    // A very tall screen keeps the pager from stopping for a key in the middle of the listing.
    ldr::var_set("LINES", "1000", 1);
    ldr::more_begin();
    bsim::clear_transcripts();
    ldr::bd_print(0);
    std::string listing = screen();
    for (const char *line : {"      disk0p1: EFI         \n", "      disk0p3: FAT/NTFS    \n",
                             "      disk0p5: Tolva UFS   \n", "      disk2s4: Linux swap\n"})
        EXPECT_NE(listing.find(line), std::string::npos) << line << listing;
    bsim::clear_transcripts();
    ldr::bd_print(1);
    // The verbose form still prints p1, which cannot be opened, with a size of zero.
    EXPECT_NE(screen().find("      disk0p1: EFI          000000KB\n"), std::string::npos) << screen();
    ldr::more_end();
}

// A table pointer at or past 2 TiB is read from there or not at all, never from its low
// 32 bits: on a disk without EDD the cylinder check refuses it.
TEST(DiskOpen, TablePastTwoTebibytesIsNotReadFromItsLowBits)
{
    // The first pass has no EDD and must address by cylinder; the second can pass a 64-bit sector
    // number. Neither may fall for truncation: a pointer of 2^32 + 2 cut to 32 bits would be
    // sector 2, where a GPT table usually sits.
    for (const char *opts : {"edd=none", ""}) {
        SCOPED_TRACE(opts);
        disk_machine(disk_line(0x80, "gpt-table-4g.img", opts));
        expect_refused("disk0p3:", 2);
        int fd = ldr::open("disk0:", 0);
        ASSERT_GE(fd, 0);
        // Losing the GPT table does not make the disk unusable; it still opens as an MBR disk.
        EXPECT_EQ(disk_of(fd)->flags & (ldr::BD_PARTTABOK | ldr::BD_GPTOK), ldr::BD_PARTTABOK);
        ldr::close(fd);
    }
}

TEST(DiskList, SlicesGptAndLabels)
{
    disk_machine(disk_line(0x80, "mbr.img") + disk_line(0x81, "gpt.img") + disk_line(0x82, "bsd.img") +
                 disk_line(0x83, "mbr-8e.img") + disk_line(0x84, "unsliced.img") +
                 disk_line(0x00, "floppy.img"));
    ldr::var_set("LINES", "1000", 1);
    ldr::more_begin();
    ldr::bd_print(0);
    // The extended slice and its links are left out although they can be opened, so the numbers
    // have gaps. A labelled slice is replaced by its partitions, indented further, without c. A
    // GPT type with no known name prints its GUID, and an MBR type with none prints its code, as
    // 0x8e does on disk4.
    EXPECT_EQ(screen(), "    disk0:   BIOS drive A:\n"
                        "    disk1:   BIOS drive C:\n"
                        "      disk1s1: FAT-16\n"
                        "      disk1s2: ext2fs\n"
                        "      disk1s4: Linux swap\n"
                        "      disk1s5: ext2fs\n"
                        "      disk1s7: FAT-32\n"
                        "      disk1s9: NTFS/HPFS\n"
                        "      disk1s11: ext2fs\n"
                        "    disk2:   BIOS drive D:\n"
                        "      disk2p1: EFI         \n"
                        "      disk2p2: BIOS Boot   \n"
                        "      disk2p3: FAT/NTFS    \n"
                        "      disk2p5: Tolva UFS   \n"
                        "      disk2p7: 0fc63daf-8483-4772-8e79-3d69d8477de4\n"
                        "    disk3:   BIOS drive E:\n"
                        "        disk3s1a: FFS\n"
                        "        disk3s1b: swap\n"
                        "      disk3s2: ext2fs\n"
                        "    disk4:   BIOS drive F:\n"
                        "      disk4s1: FAT-16\n"
                        "      disk4s2: ext2fs\n"
                        "      disk4s4: Unknown fs: 0x8e \n"
                        "      disk4s5: ext2fs\n"
                        "      disk4s7: FAT-32\n"
                        "      disk4s9: NTFS/HPFS\n"
                        "      disk4s11: ext2fs\n"
                        "    disk5:   BIOS drive G:\n"
                        "        disk5a: FFS\n"
                        "        disk5b: swap\n");
    bsim::clear_transcripts();
    ldr::bd_print(1);
    std::string v = screen();
    // Ranges are in sectors with the end not included, and sizes are half the sector count: 18432
    // - 10240 is 8192 sectors, or 4096KB.
    for (const char *line :
         {"      disk1s2: ext2fs 004096KB (10240 - 18432)\n", "      disk2p5: Tolva UFS    004096KB\n",
          "      disk2p2: BIOS Boot    001024KB\n", "        disk3s1a: FFS   008192KB (4096 - 20480)\n",
          "        disk3s1b: swap  004096KB (20480 - 28672)\n",
          "      disk4s4: Unknown fs: 0x8e  004096KB (59392 - 67584)\n"})
        EXPECT_NE(v.find(line), std::string::npos) << line << v;
    ldr::more_end();
    // The argument is a count of 512-byte sectors, and the result is rounded down in the largest
    // fitting unit: 20971520000 sectors are 10000GB, about 9.77TB, printed as 9.
    EXPECT_STREQ(ldr::format_size(1048576), "000512MB");
    EXPECT_STREQ(ldr::format_size(20971520), "000010GB");
    EXPECT_STREQ(ldr::format_size(100), "000050KB");
    EXPECT_STREQ(ldr::format_size(20971520000ull), "000009TB");
}

// Transfers of the INT 13h trace: (AH, count, buffer).
struct xfer {
    unsigned ah, count, buf;
};
std::vector<xfer> transfers()
{
    std::vector<xfer> out;
    // The pattern keeps data transfers only, reads and writes by cylinder (02, 03) or by extended
    // call (42, 43). Resets and parameter queries never reach the list, so tests can check its
    // exact length.
    std::regex re("int13 ah=(4[23]|0[23]) dl=.. .*count=(\\d+) buf=([0-9a-f]+)");
    for (const auto &line : ldrtest::split_lines(bsim::trace())) {
        std::smatch m;
        // The function number and buffer address are hexadecimal in the trace but the count is
        // decimal, hence the different bases.
        if (std::regex_search(line, m, re))
            out.push_back({unsigned(std::stoul(m[1], nullptr, 16)), unsigned(std::stoul(m[2])),
                           unsigned(std::stoul(m[3], nullptr, 16))});
    }
    return out;
}

// Opens one disk directly, below the file layer, and lets tests issue transfers against its
// record. Each test must call boot first, as od is null until then.
class DiskIo : public ::testing::Test {
protected:
    // Slice and partition of -1 open the whole disk, so the sector numbers in these tests are
    // absolute and can be compared with the disk image.
    ldr::dev_desc dev{&ldr::bios_disk, ldr::DEV_DISK, 0, nullptr, -1, -1};
    ldr::open_disk *od = nullptr;
    void boot(const std::string &config, int unit = 0)
    {
        disk_machine(config);
        dev.unit = unit;
        ASSERT_EQ(ldr::bd_open_disk(&dev), 0);
        od = static_cast<ldr::open_disk *>(dev.data);
        // Cleared after the open, so that the reads of the partition tables do not appear among
        // the transfers or bounce copies a test counts.
        bsim::clear_transcripts();
        ldr::bd_stats = {};
    }
    void TearDown() override
    {
        // od stays null when the open in boot failed, and there is then nothing to close.
        if (od)
            ldr::bd_close_disk(od);
    }
    // The unit here is the BIOS number, such as 0x80, not the loader's unit. The expected data
    // comes straight from the simulated disk, independent of the code being tested.
    void expect_sectors(const uint8_t *p, uint32_t unit, uint64_t lba, int n)
    {
        for (int i = 0; i < n; ++i) {
            uint8_t want[512];
            ASSERT_TRUE(bsim::disk_sector(unit, lba + i, want));
            ASSERT_EQ(memcmp(p + i * 512, want, 512), 0) << "sector " << lba + i;
        }
    }
};

TEST_F(DiskIo, HeapBufferGoesThroughTheBounceIn18SectorPieces)
{
    boot(disk_line(0x80, "mbr.img"));
    auto *buf = static_cast<uint8_t *>(ldr::mem_alloc(40 * 512));
    // Sector 2016 is the first of a 63-sector track and 40 sectors fit in it, so no split comes
    // from the track. The 18, 18 and 4 seen below come only from the size of the bounce buffer.
    ASSERT_EQ(ldr::bd_io(od, 32 * 63, 40, buf, false), 0);  // from a track start
    auto t = transfers();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].count, 18u);
    EXPECT_EQ(t[1].count, 18u);
    EXPECT_EQ(t[2].count, 4u);
    EXPECT_EQ(t[0].ah, 0x42u);
    // All pieces reuse one bounce buffer, so each must be copied out before the next read
    // overwrites it; that makes one copy per piece.
    EXPECT_EQ(t[0].buf, t[2].buf);
    EXPECT_LT(t[0].buf, 0x100000u);
    // The first and last byte of a full piece share their upper 16 address bits, so the buffer
    // does not cross a 64KB boundary.
    EXPECT_EQ(t[0].buf >> 16, (t[0].buf + 18 * 512 - 1) >> 16);
    EXPECT_EQ(ldr::bd_stats.bounce_copies, 3u);
    expect_sectors(buf, 0x80, 32 * 63, 40);
    ldr::mem_free(buf);
}

TEST_F(DiskIo, LowBufferGoesPerTrackWithoutBounce)
{
    boot(disk_line(0x80, "mbr.img"));
    auto *buf = static_cast<uint8_t *>(ldr::lowmem_alloc(40 * 512, 16));
    // With 63 sectors to a track, sector 60 leaves 3 before the end, and the other 37 go in a
    // second call. That is more than 18 at once, since the limit belongs to the bounce buffer and
    // not to the transfer.
    ASSERT_EQ(ldr::bd_io(od, 60, 40, buf, false), 0);
    auto t = transfers();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].count, 3u);  // to the end of the track
    EXPECT_EQ(t[1].count, 37u);
    EXPECT_EQ(t[0].buf, ldr::phys_of(buf));
    // The second call continues 1536 bytes into the caller's own buffer, which the BIOS can reach
    // directly.
    EXPECT_EQ(t[1].buf, ldr::phys_of(buf) + 3 * 512);
    EXPECT_EQ(ldr::bd_stats.bounce_copies, 0u);
    expect_sectors(buf, 0x80, 60, 40);
}

TEST_F(DiskIo, FloppyBufferAcrossADmaPageIsBounced)
{
    boot(disk_line(0x00, "floppy.img"));
    // The two sectors would fill 0x2FF00 to 0x302FF and cross 0x30000. Floppy DMA cannot carry
    // across a 64KB boundary, so this buffer needs the bounce although it lies in low memory.
    auto *buf = static_cast<uint8_t *>(ldr::ptr_of(0x2FF00));
    ASSERT_EQ(ldr::bd_io(od, 0, 2, buf, false), 0);
    auto t = transfers();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].ah, 0x02u);
    EXPECT_NE(t[0].buf, 0x2FF00u);
    EXPECT_EQ(bsim::counter("int13.dma_boundary"), 0u);
    expect_sectors(buf, 0x00, 0, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 6), "part:0");
}

TEST_F(DiskIo, RetriesAfterResets)
{
    // The option makes sector 5000 fail a set number of times: twice on the first disk, three
    // times on the second.
    boot(disk_line(0x80, "mbr.img", "fail=5000:2") + disk_line(0x81, "mbr.img", "fail=5000:3"));
    size_t got = 0;
    std::vector<uint8_t> buf(512);
    uint64_t reads = bsim::counter("int13.42");
    ASSERT_EQ(ldr::bd_strategy(&dev, ldr::F_READ, 5000, 512, buf.data(), &got), 0);
    // Two failures cost two resets, and the third read succeeds.
    EXPECT_EQ(bsim::counter("int13.00"), 2u);
    EXPECT_EQ(bsim::counter("int13.42") - reads, 3u);
    ldr::bd_close_disk(od);
    dev = ldr::dev_desc{&ldr::bios_disk, ldr::DEV_DISK, 1, nullptr, -1, -1};
    ASSERT_EQ(ldr::bd_open_disk(&dev), 0);
    // od must follow the newly opened record, as TearDown closes whatever it points to and the
    // first record is already gone.
    od = static_cast<ldr::open_disk *>(dev.data);
    EXPECT_EQ(ldr::bd_strategy(&dev, ldr::F_READ, 5000, 512, buf.data(), &got), 5);
    // The second disk uses up all three attempts and returns 5. The total rises by only two, so
    // there is no reset after the last failure.
    EXPECT_EQ(bsim::counter("int13.00"), 4u);
}

TEST_F(DiskIo, ChsRefusesCylindersPast1023)
{
    boot(disk_line(0x80, "big.img", "edd=none geometry=2000/16/63"));
    EXPECT_EQ(od->cyl, 1024);  // what AH=08h can report
    std::vector<uint8_t> buf(512);
    size_t got = 0;
    // Sector 1031184 is the start of cylinder 1023, the last one a 10-bit cylinder number can
    // express, and it still reads.
    ASSERT_EQ(ldr::bd_strategy(&dev, ldr::F_READ, 1023 * 16 * 63, 512, buf.data(), &got), 0);
    uint64_t reads = bsim::counter("int13.02");
    EXPECT_EQ(ldr::bd_strategy(&dev, ldr::F_READ, 1024 * 16 * 63, 512, buf.data(), &got), 5);
    // No read is issued for cylinder 1024, as the check comes before the BIOS call. The retry loop
    // still runs, which is why two resets are counted.
    EXPECT_EQ(bsim::counter("int13.02"), reads);
    EXPECT_EQ(bsim::counter("int13.00"), 2u);
    // Sector 2^32 + 2 lies far past cylinder 1023, not on sector 2.
    EXPECT_EQ(ldr::bd_io(od, (int64_t{1} << 32) + 2, 1, buf.data(), false), -1);
    EXPECT_EQ(bsim::counter("int13.02"), reads);
}

TEST_F(DiskIo, StrategySizesAndDirections)
{
    boot(disk_line(0x80, "mbr.img"));
    std::vector<uint8_t> buf(20 * 512);
    // Preset to a nonzero value, so the zero below proves that the call stores a count even when
    // it has nothing to do.
    size_t got = 99;
    uint64_t moved = bsim::counter("int13.sectors");
    EXPECT_EQ(ldr::bd_strategy(&dev, ldr::F_READ, 0, 0, buf.data(), &got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(bsim::counter("int13.sectors"), moved);
    // Direction 3 is neither read nor write. The larger request and the direct call to
    // bd_do_strategy show that the refusal does not depend on the cache.
    EXPECT_EQ(ldr::bd_strategy(&dev, 3, 0, 17 * 512, buf.data(), &got), 30);  // past the cache
    EXPECT_EQ(ldr::bd_do_strategy(&dev, 3, 0, 512, buf.data(), &got), 30);
    // The key is queued before the death test so that the child process already has input if the
    // panic waits for one. The size 9000 leaves a remainder of 296 after 17 blocks.
    bsim::queue_keys("x");
    EXPECT_EXIT(ldr::bd_strategy(&dev, ldr::F_READ, 0, 9000, buf.data(), &got), testing::ExitedWithCode(1),
                "panic: bd_strategy: 9000 bytes I/O not multiple of block size");
}

TEST_F(DiskIo, WriteLandsInOverlayAndCache)
{
    boot(disk_line(0x80, "mbr.img"));
    std::vector<uint8_t> buf(512, 0x77);
    size_t got = 0;
    ASSERT_EQ(ldr::bd_strategy(&dev, ldr::F_WRITE, 700, 512, buf.data(), &got), 0);
    EXPECT_EQ(got, 512u);
    uint8_t sec[512];
    // The data is on the simulated disk as soon as the call returns, so writes are not held back
    // in the cache.
    ASSERT_TRUE(bsim::disk_sector(0x80, 700, sec));
    EXPECT_EQ(sec[0], 0x77);
    uint64_t calls = bsim::counter("int13.42");
    // Wiped so that the 0x77 below can only come from the read. The unchanged call counter then
    // shows that the cache held the written block.
    std::fill(buf.begin(), buf.end(), 0);
    ASSERT_EQ(ldr::bd_strategy(&dev, ldr::F_READ, 700, 512, buf.data(), &got), 0);
    EXPECT_EQ(buf[0], 0x77);
    EXPECT_EQ(bsim::counter("int13.42"), calls);
    // The image file itself is untouched.
    FILE *f = fopen(ldrtest::img("mbr.img").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    fseek(f, 700 * 512, SEEK_SET);
    EXPECT_EQ(fgetc(f), 0);
    fclose(f);
}

TEST(CurrentDevice, FromTheBootInformation)
{
    // No record, no boot kind.
    ldrtest::fresh_machine(disk_line(0x80, "mbr.img"));
    ldr::bd_init();
    bsim::clear_transcripts();
    // With no boot record the BIOS device is -1, printed as 0xffffffff. No unit matches it, so the
    // name falls back to disk0, and with no slice known it becomes "disk0a:".
    ldr::currdev_set(ldr::guess_boot_device(0, 0, nullptr));
    EXPECT_EQ(screen(), "Can't work out which disk we are booting from.\n"
                        "Guessed BIOS device 0xffffffff not found by probes, defaulting to disk0:\n");
    EXPECT_STREQ(ldr::var_get("currdev"), "disk0a:");

    uint8_t info[64] = {};
    std::string five;
    for (int u = 0x80; u < 0x85; ++u)
        five += disk_line(u, "mbr.img");
    ldrtest::fresh_machine(five);
    ldr::bd_init();
    // Five disks are attached so that drive 0x84 exists and maps to disk4.
    ldr::currdev_set(ldr::guess_boot_device(0xA0240000, 0, info));
    EXPECT_STREQ(ldr::var_get("currdev"), "disk4s1a:");
    EXPECT_STREQ(ldr::var_get("loaddev"), "disk4s1a:");

    ldrtest::fresh_machine(disk_line(0x80, "mbr.img"));
    ldr::bd_init();
    bsim::clear_transcripts();
    ldr::currdev_set(ldr::guess_boot_device(0xA0240000, 0, info));
    EXPECT_NE(screen().find("Guessed BIOS device 0x84 not found"), std::string::npos);
    // The same boot word with only one disk: the unit falls back to 0 but slice 1 and partition a
    // from the word are kept.
    EXPECT_STREQ(ldr::var_get("currdev"), "disk0s1a:");

    info[53] = 0x80;
    ldrtest::fresh_machine(disk_line(0x80, "gpt.img"));
    ldr::bd_init();
    // This word has 0xFF in its second-lowest byte, and the result takes the p form, which matches
    // the 255 that dev_parse stores for GPT names.
    ldr::currdev_set(ldr::guess_boot_device(0xA030FF00, 0, info));
    EXPECT_STREQ(ldr::var_get("currdev"), "disk0p2:");
}

TEST(DiskScenario, ProbeLinesAndBcachestat)
{
    auto r = ldrtest::run_sim(disk_line(0x80, "mbr.img") + disk_line(0x81, "gpt.img") +
                                  disk_line(0x00, "floppy.img"),
                              "@wait 1\nbcachestat\nreboot\n");
    // The script ends with a reboot, which must finish the run with exit code 0; the program's
    // stderr is shown if it does not.
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    std::string why;
    // This runs the whole loader, so it checks order across parts: the drives are probed before
    // the boot disk is guessed, and the prompt comes after both. The entries of the cache listing
    // are expected four to a row.
    EXPECT_TRUE(ldrtest::lines_in_order(
        r.transcript,
        {"BIOS drive A: is disk0", "BIOS drive C: is disk1", "BIOS drive D: is disk2",
         "BIOS \\d+kB/\\d+kB available memory", "Can't work out which disk.*",
         "Guessed BIOS device 0xffffffff not found by probes, defaulting to disk0:", "OK bcachestat",
         "([0-9a-f]{16} [0-9a-f]{4} [0-9a-f]{4}\\|){4}",
         "\\d+ ops  \\d+ bypasses  \\d+ hits  \\d+ misses  \\d+ flushes", "OK reboot"},
        &why))
        << why;
    // A missing counter reads as an empty string, so this checks that the drive parameter call was
    // made during the probe.
    EXPECT_NE(r.report_value("calls.int13.08"), "");
}

}  // namespace
