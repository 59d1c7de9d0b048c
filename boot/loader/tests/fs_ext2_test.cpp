// ext2fs on images made by mke2fs and debugfs: bytes and listings against debugfs, block
// addressing per block size, holes, links, crafted volumes and device calls.
#include "fs_fixture.h"

namespace {

using ldrtest::check_against_oracles;
using ldrtest::fs_machine;
using ldrtest::oracle_file;

TEST(Ext2fs, BytesAndListingsMatchDebugfsForEveryBlockSize)
{
    for (const char *img : {"ext2-1024", "ext2-2048", "ext2-4096", "ext2-ea"}) {
        fs_machine(img);
        check_against_oracles(img, "disk0:");
    }
}

TEST(Ext2fs, DescriptorsAndBlocksLieWhereTheBlockSizeSays)
{
    // Sectors of the first reads of an open: superblock, descriptor table, root inode.
    struct row {
        const char *image;
        int64_t gd_sector;
        int shift;  // block b at sector b << shift
    } rows[] = {{"ext2-1024", 4, 1}, {"ext2-2048", 4, 2}, {"ext2-4096", 8, 3}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.image);
        fs_machine(r.image);
        ldrtest::call_counter c;
        int fd = ldr::open("disk0:/target.txt", 0);
        ASSERT_GE(fd, 0);
        // dosfs looks at sector 0 first.
        ASSERT_GE(c.blocks.size(), 4u);
        EXPECT_EQ(c.blocks[1], 2);
        EXPECT_EQ(c.blocks[2], r.gd_sector);
        EXPECT_EQ(c.blocks[3] % (int64_t{1} << r.shift), 0);
        ldr::close(fd);
    }
}

TEST(Ext2fs, HolesReadAsZerosWithoutDeviceReads)
{
    fs_machine("ext2-1024");
    int fd = ldr::open("disk0:/sparse70", 0);
    ASSERT_GE(fd, 0);
    char buf[4096];
    {
        ldrtest::call_counter c;
        ASSERT_EQ(ldr::lseek(fd, 1 << 20, 0), 1 << 20);
        ASSERT_EQ(ldr::read(fd, buf, sizeof buf), 4096);
        EXPECT_EQ(std::string(buf, sizeof buf), std::string(4096, '\0'));
        EXPECT_EQ(c.single + c.multi, 0);
    }
    ASSERT_EQ(ldr::lseek(fd, 70 * 1048576 - 23, 0), 70 * 1048576 - 23);
    ASSERT_EQ(ldr::read(fd, buf, sizeof buf), 23);
    EXPECT_EQ(std::string(buf, 23), "tail of the sparse file");
    ldr::close(fd);
}

TEST(Ext2fs, LinksTypesAndStatus)
{
    fs_machine("ext2-1024");
    std::string target = oracle_file("ext2-1024", "/target.txt");
    for (const char *p :
         {"disk0:/fast", "disk0:/slow", "disk0:/sub/up", "disk0:/c3", "disk0:/many/../target.txt"}) {
        SCOPED_TRACE(p);
        int fd = ldr::open(p, 0);
        ASSERT_GE(fd, 0) << ldr::err_no;
        EXPECT_TRUE(ldrtest::read_pieces(fd, {4096}) == target);
        ldr::close(fd);
    }
    EXPECT_TRUE(ldrtest::read_whole("disk0:/abs") == oracle_file("ext2-1024", "/sub/inner.txt"));
    EXPECT_TRUE(ldrtest::read_whole("disk0:/many/f1") == "one\n");  // an htree, searched linearly
    EXPECT_EQ(ldr::open("disk0:/c2", 0), -1);                       // 33 links
    EXPECT_EQ(ldr::err_no, 2);
    EXPECT_EQ(ldr::open("disk0:/target.txt/x", 0), -1);
    EXPECT_EQ(ldr::err_no, 20);

    // readdir: a link has type 10, a directory 4, a file 8.
    int fd = ldr::open("disk0:/", 0);
    ASSERT_GE(fd, 0);
    std::map<std::string, int> types;
    while (ldr::dir_entry *d = ldr::readdir(fd))
        types[d->name] = d->type;
    ldr::close(fd);
    EXPECT_EQ(types["fast"], 10);
    EXPECT_EQ(types["sub"], 4);
    EXPECT_EQ(types["target.txt"], 8);
    EXPECT_EQ(types["."], 4);

    // stat agrees with debugfs's mode and size.
    for (const auto &[name, mode, size] : ldrtest::debugfs_entries("ext2-1024", "/")) {
        if (name == "." || name == ".." || name == "c1")
            continue;
        SCOPED_TRACE(name);
        ldr::file_stat sb{};
        int fd2 = ldr::open(("disk0:/" + name).c_str(), 0);
        if ((mode & 0170000) == 0120000) {  // the link is followed
            if (fd2 >= 0)
                ldr::close(fd2);
            continue;
        }
        ASSERT_GE(fd2, 0);
        ASSERT_EQ(ldr::fstat(fd2, &sb), 0);
        EXPECT_EQ(sb.mode, mode);
        if ((mode & 0170000) == 0100000) {  // debugfs leaves a directory's size out
            EXPECT_EQ(sb.size, size);
        }
        ldr::close(fd2);
    }
}

TEST(Ext2fs, CraftedVolumesGiveTheirErrors)
{
    for (const char *img : {"ext2-bshift", "ext2-fshift", "ext2-isize", "ext2-bpg", "ext2-icount",
                            "ext2-badblock", "ext2-rec0", "ext2-recpast", "ext2-link200"}) {
        fs_machine(img);
        check_against_oracles(img, "disk0:");
    }
    // A directory entry that runs past its block stops readdir too.
    fs_machine("ext2-recpast");
    int fd = ldr::open("disk0:/sub", 0);
    ASSERT_GE(fd, 0);
    ldr::readdir(fd);
    EXPECT_EQ(ldr::readdir(fd), nullptr);
    EXPECT_EQ(ldr::err_no, 5);
    ldr::close(fd);
}

TEST(Ext2fs, AllocationFailuresGive12AndLeakNothing)
{
    fs_machine("ext2-1024");
    ldrtest::expect_allocation_failures("disk0:/sub/up", "disk0:/sparse70");
}

TEST(Ext2fs, DeviceCallsPerBlock)
{
    struct row {
        const char *image;
        size_t piece;
    } rows[] = {{"ext2-1024", 4096}, {"ext2-1024", 1 << 20}, {"ext2-4096", 4096}, {"ext2-4096", 1 << 20}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.image) + " " + std::to_string(r.piece));
        fs_machine(r.image);
        int fd = ldr::open("disk0:/sub/deeper/file.bin", 0);
        ASSERT_GE(fd, 0);
        bsim::clear_transcripts();
        ldrtest::call_counter c;
        std::string got = ldrtest::read_pieces(fd, {r.piece});
        size_t bsize = r.image == std::string("ext2-1024") ? 1024 : 4096;
        size_t blocks = (300000 + bsize - 1) / bsize;
        // One call per data block at most, plus one per indirect block (1 KiB: the single
        // and the double with one below it).
        EXPECT_LE(static_cast<size_t>(c.single + c.multi), blocks + 3);
        EXPECT_TRUE(got == oracle_file(r.image, "/sub/deeper/file.bin"));
        // The spinner turns once per block read.
        EXPECT_GE(ldrtest::spinner_turns(bsim::transcript()), static_cast<int>(blocks));
        ldr::close(fd);
    }
}

}  // namespace

namespace {

// fsdisk.img: a GPT disk with the FAT16 image in partition 1 and the ext2 image in 2,
// reached through the disk's partitions and the block cache.
TEST(DiskFileSystems, FatAndExt2ThroughGptPartitions)
{
    fs_machine("fsdisk");
    EXPECT_TRUE(ldrtest::read_whole("disk0p1:/big.bin") == oracle_file("fat16-2k", "/big.bin"));
    EXPECT_TRUE(ldrtest::read_whole("disk0p2:/sub/deeper/file.bin") ==
                oracle_file("ext2-1024", "/sub/deeper/file.bin"));
    EXPECT_EQ(ldrtest::listing("disk0p2:/sub"), ldrtest::oracle_listing("ext2-1024", "/sub"));
    EXPECT_EQ(ldr::file_slots[0].flags, 0u);
}

}  // namespace
