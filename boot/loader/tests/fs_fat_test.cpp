// dosfs on FAT images made by mkfs.fat and mtools: bytes and listings against mtype and
// mdir, the lookup and open rules, crafted images, and the device calls a read costs.
#include "fs_fixture.h"

namespace {

using ldrtest::check_against_oracles;
using ldrtest::fsimg;
using ldrtest::listing;
using ldrtest::oracle_file;
using ldrtest::oracle_listing;

void fat_machine(const std::string &image, int unit = 0x80) { ldrtest::fs_machine(image, unit); }

std::string read_all(const char *path) { return ldrtest::read_whole(path); }

TEST(Dosfs, BytesAndListingsMatchMtoolsOnEveryVolumeKind)
{
    struct row {
        const char *image;
        int unit;
    };
    // FAT12 with 4084 clusters and FAT16 with 4085 (as fsck.fat counts them when the
    // fixture is made): read with the wrong entry width, neither would match.
    for (const row &r :
         {row{"fat12", 0x80}, row{"fat16", 0x80}, row{"fat16-2k", 0x80}, row{"fat32-512", 0x80},
          row{"fat32-32k", 0x80}, row{"floppy", 0x00}, row{"fat32-big", 0x80}}) {
        fat_machine(r.image, r.unit);
        check_against_oracles(r.image, "disk0:");
    }
}

TEST(Dosfs, LookupOpenSeekAndListingRules)
{
    fat_machine("fat16");
    std::string longname = oracle_file("fat16", "/A long file name.txt");
    struct row {
        const char *path;
        int err;           // 0: opens
        const char *same;  // oracle file it reads as, or none
    } rows[] = {
        {"disk0:/A long file name.txt", 0, "/A long file name.txt"},
        {"disk0:/ALONGF~1.TXT", 0, "/A long file name.txt"},
        {"disk0:/A LONG FILE NAME.TXT", 0, "/A long file name.txt"},
        {"disk0:/upper.txt", 0, "/UPPER.TXT"},
        {"disk0:/d1/d2/d3/leaf.bin", 0, "/d1/d2/d3/leaf.bin"},
        {"disk0:/d1/../lower.txt", 0, "/lower.txt"},
        {"disk0:/empty", 0, "/empty"},
        {"disk0:/deleted.txt", 2, nullptr},
        {"disk0:/lower.txt/x", 20, nullptr},
        {"disk0:/nothing", 2, nullptr},
    };
    int live = ldr::heap_counters.live;
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        int fd = ldr::open(r.path, 0);
        if (r.err) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(ldr::err_no, r.err);
            continue;
        }
        ASSERT_GE(fd, 0) << ldr::err_no;
        EXPECT_TRUE(ldrtest::read_pieces(fd, {4096}) == oracle_file("fat16", r.same));
        ldr::close(fd);
    }
    // The root by every spelling: a directory whose listing is the root's.
    for (const char *root : {"disk0:/", "disk0:/.", "disk0:/.."}) {
        SCOPED_TRACE(root);
        ldr::file_stat sb{};
        ASSERT_EQ(ldr::stat(root, &sb), 0);
        EXPECT_EQ(sb.mode, 040555);
        EXPECT_EQ(sb.size, 512 * 32);
        EXPECT_EQ(listing(root), oracle_listing("fat16", "/"));
    }
    ldr::file_stat sb{};
    ASSERT_EQ(ldr::stat("disk0:/lower.txt", &sb), 0);
    EXPECT_EQ(sb.mode, 0100444);
    EXPECT_EQ(sb.size, 700);
    // lower.txt has a case byte and no long name; it lists in lower case.
    auto names = listing("disk0:/");
    EXPECT_NE(std::find(names.begin(), names.end(), "lower.txt"), names.end());

    // Seeks: to the size, then a read gives 0 bytes; one further gives 22.
    int fd = ldr::open("disk0:/UPPER.TXT", 0);
    ASSERT_GE(fd, 0);
    char b[16];
    EXPECT_EQ(ldr::lseek(fd, 513, 0), 513);
    EXPECT_EQ(ldr::read(fd, b, sizeof b), 0);
    EXPECT_EQ(ldr::lseek(fd, 514, 0), -1);
    EXPECT_EQ(ldr::err_no, 22);
    EXPECT_EQ(ldr::lseek(fd, -13, 2), 500);
    EXPECT_EQ(ldr::read(fd, b, sizeof b), 13);
    ldr::close(fd);

    // A component of 256 characters.
    std::string far = "disk0:/" + std::string(256, 'x');
    EXPECT_EQ(ldr::open(far.c_str(), 0), -1);
    EXPECT_EQ(ldr::err_no, 63);
    EXPECT_STREQ(ldr::strerror(63), "unknown error (63)");
    EXPECT_EQ(ldr::heap_counters.live, live);
}

TEST(Dosfs, ReadsAcrossGroupsAndTheLastGroupOfASmallVolume)
{
    fat_machine("fat16");
    std::string want = oracle_file("fat16", "/big.bin");
    int fd = ldr::open("disk0:/big.bin", 0);
    ASSERT_GE(fd, 0);
    for (long at : {16384L - 700, 32768L - 1, 5L * 16384 + 3}) {
        char b[1500];
        ASSERT_EQ(ldr::lseek(fd, at, 0), at);
        ASSERT_EQ(ldr::read(fd, b, sizeof b), 1500);
        EXPECT_EQ(std::string(b, sizeof b), want.substr(static_cast<size_t>(at), sizeof b)) << at;
    }
    ldr::close(fd);
    // fill.bin runs into the 13-sector group at the end of the 4141-sector FAT12 image.
    fat_machine("fat12");
    EXPECT_TRUE(read_all("disk0:/fill.bin") == oracle_file("fat12", "/fill.bin"));
}

TEST(Dosfs, RefusalsAndCraftedVolumes)
{
    // A FAT16 with one FAT is no FAT volume to dosfs; nothing else takes it either.
    fat_machine("fat16-f1");
    check_against_oracles("fat16-f1", "disk0:");
    fat_machine("fat16-size0");
    int fd = ldr::open("disk0:/empty", 0);  // size 0 and cluster 0: fine
    ASSERT_GE(fd, 0);
    char b[8];
    EXPECT_EQ(ldr::read(fd, b, sizeof b), 0);
    ldr::close(fd);
    for (const char *img : {"fat16-cycle", "fat16-highclus", "fat16-size0", "fat16-dirsize"}) {
        fat_machine(img);
        check_against_oracles(img, "disk0:");
    }
}

TEST(Dosfs, AllocationFailuresGive12AndLeakNothing)
{
    fat_machine("fat16");
    ldrtest::expect_allocation_failures("disk0:/d1/d2/d3/leaf.bin", "disk0:/big.bin");
}

using ldrtest::call_counter;
using ldrtest::spinner_turns;

TEST(Dosfs, DeviceCallsPerGroupAndSpinner)
{
    struct row {
        const char *image;
        size_t piece;
    } rows[] = {{"fat32-32k", 4096}, {"fat32-32k", 1 << 20}, {"fat16-2k", 4096}, {"fat32-512", 4096}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.image) + " " + std::to_string(r.piece));
        fat_machine(r.image);
        int fd = ldr::open("disk0:/big.bin", 0);
        ASSERT_GE(fd, 0);
        bsim::clear_transcripts();
        std::string got;
        {
            call_counter c;
            got = ldrtest::read_pieces(fd, {r.piece});
            long groups = (300000 + 16383) / 16384;
            EXPECT_LE(c.multi, groups + 1);
            // FAT sectors: one per 128 (FAT32) or 256 (FAT16) clusters, plus partial tails.
            EXPECT_LE(c.single, 8);
            int turns = spinner_turns(bsim::transcript());
            EXPECT_GE(turns, c.sectors / 256 - 1);
            EXPECT_LE(turns, c.sectors / 256 + 1);
        }
        EXPECT_TRUE(got == oracle_file(r.image, "/big.bin"));
        ldr::close(fd);
    }
}

}  // namespace
