// The file layer over BIOS disks, with test file systems: open, read-ahead, seek,
// status, raw devices, line reading and paging.
#include <cstring>

#include "bios/biosmem.h"
#include "disk_fixture.h"

namespace {

using ldrtest::disk_line;
using ldrtest::screen;
using ldrtest::tfs;

// Drives the loader's descriptor calls over a simulated disk whose second slice holds a small test
// file system. The fixture rebuilds the machine and the image for each test, then the tests open,
// read, seek and close through the public calls. Besides results and err_no they look straight
// into the slot table, the heap's live count and the call counters in tfs, which shows leaks and
// needless file system traffic that return values would hide.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    // The text repeats every 23 bytes, which does not divide 512, so data taken from the wrong
    // sector does not match: offset 512 holds 'g' (512 % 23 = 6), not 'a'.
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 23);
    return s;
}

std::string lines(int n)
{
    std::string s;
    for (int i = 1; i <= n; ++i)
        s += "line " + std::to_string(i) + "\n";
    return s;
}

class FileLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The machine comes first, since the image is written to its disk. The tfs record is
        // cleared again after the write so that the counters asserted by the tests start from
        // zero.
        ldrtest::disk_machine(disk_line(0x80, "mbr.img"));
        tfs = {};
        ASSERT_TRUE(ldrtest::write_testfs(
            "disk0s2:",
            ldrtest::testfs_image(
                {{"long", pattern(2000)}, {"crlf", "a\rb\nc\r\nd"}, {"empty", ""}, {"lines", lines(200)}})));
        tfs = {};
    }
};

TEST_F(FileLayer, OpenTriesEveryFileSystemAndKeepsTheBestError)
{
    int fd = ldr::open("disk0s2:/long", 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ldr::file_slots[fd].fs->name, std::string("testfs"));
    EXPECT_EQ(ldr::file_slots[fd].flags, 1u);
    ldr::close(fd);
    // The baseline is taken after one complete open and close, so memory that a first open might
    // keep for good does not count as a leak below.
    int live = ldr::heap_counters.live;
    EXPECT_EQ(ldr::open("disk0s2:/missing", 0), -1);
    EXPECT_EQ(ldr::err_no, 2);
    EXPECT_EQ(ldr::open("disk0s1:/long", 0), -1);  // no testfs there: all refuse with 22
    EXPECT_EQ(ldr::err_no, 2);
    // With this file system switched on the same missing file reports 5 instead of 2. Together
    // with the case above, where refusals with 22 still end as 2, this fixes the ranking: 5 beats
    // 2, and 2 beats 22.
    tfs.badfs_on = true;
    EXPECT_EQ(ldr::open("disk0s2:/missing", 0), -1);
    EXPECT_EQ(ldr::err_no, 5);
    EXPECT_EQ(ldr::heap_counters.live, live);
    for (const auto &s : ldr::file_slots)
        EXPECT_EQ(s.flags, 0u);
}

TEST_F(FileLayer, SixtyFifthOpenFails)
{
    // Descriptors are handed out from 0 upward, one per slot, so the loop index is also the
    // expected descriptor. Odd ones are files and even ones raw disks.
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(ldr::open(i % 2 ? "disk0s2:/long" : "disk0:", 0), i);
    ldr::file_slot copy[64];
    // A byte copy of the whole table shows that the refused open changes no slot, not even in a
    // field no other check looks at.
    std::memcpy(copy, ldr::file_slots, sizeof copy);
    EXPECT_EQ(ldr::open("disk0s2:/long", 0), -1);
    EXPECT_EQ(ldr::err_no, 24);
    EXPECT_EQ(std::memcmp(copy, ldr::file_slots, sizeof copy), 0);
    char buf[16];
    // Slot 63 is odd and so a file; it must still read from its start after the failed open.
    EXPECT_EQ(ldr::read(63, buf, 16), 16);
    EXPECT_EQ(std::string(buf, 3), "abc");
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(ldr::close(i), 0);
    EXPECT_EQ(ldr::close(0), -1);
    EXPECT_EQ(ldr::err_no, 9);
}

TEST_F(FileLayer, StatOpensAndCloses)
{
    ldr::file_stat sb{};
    EXPECT_EQ(ldr::stat("disk0s2:/missing", &sb), -1);
    EXPECT_EQ(ldr::err_no, 2);
    ASSERT_EQ(ldr::stat("disk0s2:/long", &sb), 0);
    EXPECT_EQ(sb.size, 2000);
    EXPECT_EQ(sb.mode & ldr::FS_IFMT, ldr::FS_IFREG);
    for (const auto &s : ldr::file_slots)
        EXPECT_EQ(s.flags, 0u);
    // The failed stat must not call the file system's close, because nothing was opened there; the
    // single close belongs to the successful one.
    EXPECT_EQ(tfs.closes, 1);
}

TEST_F(FileLayer, ReadAheadAllocationFailureFailsTheOpen)
{
    int live = ldr::heap_counters.live;
    ldr::mem_fail_after = 3;  // descriptor, open-disk record, testfs data; then the buffer
    EXPECT_EQ(ldr::open("disk0s2:/long", 0), -1);
    EXPECT_EQ(ldr::err_no, 12);
    // The file system had already opened the file when the buffer allocation failed, so the open
    // has to be undone: one close, no memory kept and the slot free again.
    EXPECT_EQ(tfs.opens, 1);
    EXPECT_EQ(tfs.closes, 1);
    EXPECT_EQ(ldr::heap_counters.live, live);
    EXPECT_EQ(ldr::file_slots[0].flags, 0u);
}

TEST_F(FileLayer, RawDevice)
{
    int fd = ldr::open("disk0:", 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ldr::file_slots[fd].flags, 1u | ldr::F_RAW);
    ldr::file_stat sb;
    EXPECT_EQ(ldr::fstat(fd, &sb), -1);
    EXPECT_EQ(ldr::err_no, 45);
    EXPECT_EQ(ldr::readdir(fd), nullptr);
    EXPECT_EQ(ldr::err_no, 5);
    // Seeking from the end is refused on a raw device, while absolute and relative seeks work.
    EXPECT_EQ(ldr::lseek(fd, 0, 2), -1);
    EXPECT_EQ(ldr::err_no, 101);
    EXPECT_EQ(ldr::lseek(fd, 2048 * 512, 0), 2048 * 512);
    std::vector<uint8_t> buf(1024);
    EXPECT_EQ(ldr::read(fd, buf.data(), 1024), 1024);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()), 6), "part:1");
    uint8_t sec[512];
    // The second half of the buffer is compared with sector 2049 read directly from the simulator,
    // bypassing the loader.
    ASSERT_TRUE(bsim::disk_sector(0x80, 2049, sec));
    EXPECT_EQ(memcmp(buf.data() + 512, sec, 512), 0);
    // A relative seek by 0 reports the position: 2048 plus the two sectors read. The same query
    // after the refused read shows that the failure did not move it.
    EXPECT_EQ(ldr::lseek(fd, 0, 1), 2050 * 512);
    // Raw devices move whole sectors only.
    EXPECT_EQ(ldr::read(fd, buf.data(), 79), -1);
    EXPECT_EQ(ldr::err_no, 22);
    EXPECT_EQ(ldr::lseek(fd, 0, 1), 2050 * 512);
    EXPECT_EQ(ldr::close(fd), 0);
    EXPECT_EQ(ldr::read(fd, buf.data(), 512), -1);
    EXPECT_EQ(ldr::err_no, 9);
}

TEST_F(FileLayer, ReadAheadFills)
{
    int fd = ldr::open("disk0s2:/long", 0);
    ASSERT_GE(fd, 0);
    std::string want = pattern(2000);
    char buf[1000];
    ASSERT_EQ(ldr::read(fd, buf, 10), 10);
    // The 10-byte read already made the file system fill the buffer. These 600 bytes use up the
    // rest of it and need just one more call, hence two reads for 610 bytes.
    ASSERT_EQ(ldr::read(fd, buf + 10, 600), 600);
    EXPECT_EQ(tfs.reads, 2);
    EXPECT_EQ(std::string(buf, 610), want.substr(0, 610));
    // 512 or more goes straight to the file system, after the buffered bytes.
    ASSERT_EQ(ldr::read(fd, buf, 900), 900);
    EXPECT_EQ(tfs.reads, 3);
    EXPECT_EQ(std::string(buf, 900), want.substr(610, 900));
    // Offset 610 + 900 = 1510, so only 490 of the 2000 bytes remain. A short count marks the last
    // data and the next read returns 0, not an error.
    ASSERT_EQ(ldr::read(fd, buf, 1000), 490);
    EXPECT_EQ(ldr::read(fd, buf, 10), 0);
    ldr::close(fd);
}

TEST_F(FileLayer, SeeksInsideTheBufferCostNothing)
{
    int fd = ldr::open("disk0s2:/long", 0);
    std::string want = pattern(2000);
    char c;
    char buf[10];
    ASSERT_EQ(ldr::read(fd, buf, 10), 10);
    // Offset 100 is still ahead in the buffer, so the seek only skips bytes; the counter below is
    // 1 after the next seek, not 2.
    EXPECT_EQ(ldr::lseek(fd, 100, 0), 100);
    EXPECT_EQ(ldr::read(fd, &c, 1), 1);
    EXPECT_EQ(c, want[100]);
    EXPECT_EQ(ldr::lseek(fd, 0, 0), 0);  // consumed bytes: the file system seeks
    EXPECT_EQ(tfs.seeks_moving, 1);
    ASSERT_EQ(ldr::read(fd, buf, 10), 10);
    // Relative seeks count from the caller's position, 10, and not from where the file system
    // stands after filling the buffer.
    EXPECT_EQ(ldr::lseek(fd, 1, 1), 11);
    EXPECT_EQ(ldr::read(fd, &c, 1), 1);
    EXPECT_EQ(c, want[11]);
    EXPECT_EQ(tfs.seeks_moving, 1);
    // The position is 12 here, so 5 lies among bytes already consumed. The file system has to move
    // and the buffer is emptied, or the next read would return stale data.
    EXPECT_EQ(ldr::lseek(fd, 5, 0), 5);
    EXPECT_EQ(tfs.seeks_moving, 2);
    EXPECT_EQ(ldr::file_slots[fd].ra_len, 0u);
    ASSERT_EQ(ldr::read(fd, buf, 10), 10);
    // The target lies beyond the buffered bytes, so this forward seek also reaches the file system
    // and empties the buffer.
    EXPECT_EQ(ldr::lseek(fd, 600, 0), 600);
    EXPECT_EQ(tfs.seeks_moving, 3);
    EXPECT_EQ(ldr::file_slots[fd].ra_len, 0u);
    EXPECT_EQ(ldr::read(fd, &c, 1), 1);
    EXPECT_EQ(c, want[600]);
    ASSERT_EQ(ldr::read(fd, buf, 10), 10);
    EXPECT_EQ(ldr::lseek(fd, 0, 3), -1);
    EXPECT_EQ(ldr::err_no, 22);
    ldr::close(fd);
}

TEST_F(FileLayer, ReadErrorStillConsumesTheBuffer)
{
    int fd = ldr::open("disk0s2:/long", 0);
    char buf[600];
    ASSERT_EQ(ldr::read(fd, buf, 10), 10);
    tfs.fail_next_read = true;
    // The buffered bytes cover part of the request, yet the result is -1 and not a partial count,
    // and those bytes are gone from the buffer.
    EXPECT_EQ(ldr::read(fd, buf, 600), -1);
    EXPECT_EQ(ldr::err_no, 5);
    EXPECT_EQ(ldr::file_slots[fd].ra_len, 0u);
    ldr::close(fd);
}

TEST_F(FileLayer, ReadInToLoadMemory)
{
    // The target range, 0x400000 plus 2000 bytes, must lie below this ceiling.
    ldr::bios_mem.load_ceiling = 0x800000;
    int fd = ldr::open("disk0s2:/long", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ldr::loader_readin(fd, 0x400000, 2000), 2000);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bsim::ram() + 0x400000), 2000), pattern(2000));
    EXPECT_EQ(ldr::loader_readin(fd, 0x400000, 10), 0);  // at the end
    ldr::close(fd);
}

TEST_F(FileLayer, GetLine)
{
    int fd = ldr::open("disk0s2:/crlf", 0);
    ASSERT_GE(fd, 0);
    char buf[16];
    std::vector<std::string> got;
    // An empty line returns 0 and the end of the file -1, so the loop has to test for >= 0;
    // stopping at 0 would lose the "d" after the empty line.
    for (int n; (n = ldr::file_getline(buf, sizeof buf, fd)) >= 0;)
        got.push_back(std::string(buf, n));
    // CR and LF each end a line, so CR LF ends one line and then an empty one.
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "", "d"}));
    ldr::close(fd);
    fd = ldr::open("disk0s2:/empty", 0);
    EXPECT_EQ(ldr::file_getline(buf, sizeof buf, fd), -1);
    ldr::close(fd);
    fd = ldr::open("disk0s2:/long", 0);
    EXPECT_EQ(ldr::file_getline(buf, 5, fd), 4);  // at most size - 1
    EXPECT_STREQ(buf, "abcd");
    ldr::close(fd);
}

TEST_F(FileLayer, MoreFilePages)
{
    ldr::var_set("LINES", "10", 1);
    ldr::more_begin();
    bsim::queue_keys(" \\c");
    bsim::queue_keys("\\r\\c");
    bsim::queue_keys("q\\c");
    // A quit by the user returns 1, distinct from the -1 of a failure.
    EXPECT_EQ(ldr::more_file("disk0s2:/lines"), 1);
    ldr::more_end();
    auto out = ldrtest::split_lines(screen());
    // 9 lines, a page of 9 more, one more line, then the quit.
    ASSERT_GE(out.size(), 20u);
    EXPECT_EQ(out[0], "line 1");
    std::string all = screen();
    EXPECT_NE(all.find("line 19\n"), std::string::npos);
    EXPECT_EQ(all.find("line 20\n"), std::string::npos);
    // Quitting in the middle of the file must still close its descriptor.
    for (const auto &s : ldr::file_slots)
        EXPECT_EQ(s.flags, 0u);

    bsim::clear_transcripts();
    EXPECT_EQ(ldr::more_file("disk0s2:/nothing"), -1);
    EXPECT_EQ(screen(), "can't open 'disk0s2:/nothing': no such file or directory\n");
    // A raw device reads in 79-byte chunks: refused, not garbage.
    EXPECT_EQ(ldr::more_file("disk0:"), -1);
}

}  // namespace
