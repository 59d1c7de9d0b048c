// The capture archive writer: headers, padding, room, sticky errors, and
// archives that GNU tar and Python's tarfile read.
#include "capture/cfd.h"

#include "core/alloc.h"
#include "run_tool.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Builds small archives in a memory buffer and checks them first byte by byte against the tar
// layout, then by listing and reading them with real tools. A context goes from qrmCfdStart
// through entries opened by qrmCfdSubfile and filled by qrmCfdWrite or qrmCfdPrintf, and ends in
// exactly one qrmCfdFinish or qrmCfdCancel. Finish returns the archive's length, or -1 if an
// earlier step ran out of room.
std::string field(const std::vector<uint8_t>& a, size_t at, size_t length)
{
    return std::string(reinterpret_cast<const char*>(a.data() + at), length);
}

// Tar sums the header with its own checksum field read as eight spaces. The header is taken by
// value because that field is overwritten here.
unsigned checksum(std::vector<uint8_t> header)
{
    std::memset(header.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i)
        sum += header[i];
    return sum;
}

TEST(CfdTest, HeadersPaddingAndEnd)
{
    // Filled with 0xEE so that the zeros checked at the end must have been written by the archive
    // writer.
    std::vector<uint8_t> buffer(8192, 0xEE);
    CfdContext* cfd = qrmCfdStart(buffer.data(), static_cast<int32_t>(buffer.size()));
    ASSERT_NE(cfd, nullptr);
    ASSERT_EQ(qrmCfdSubfile(cfd, "Exact"), 0);
    std::vector<uint8_t> block(512, 'x');
    EXPECT_EQ(qrmCfdWrite(cfd, block.data(), 512), 512);
    ASSERT_EQ(qrmCfdSubfile(cfd, "Text"), 0);
    EXPECT_EQ(qrmCfdPrintf(cfd, "n = %d\n", 42), 7);
    int length = qrmCfdFinish(cfd);
    // Directory, header + 512, header + 7 padded to 512, and the end.
    ASSERT_EQ(length, 512 * 5 + 1024);
    buffer.resize(static_cast<size_t>(length));

    std::vector<uint8_t> dir(buffer.begin(), buffer.begin() + 512);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dir.data())), "CaptureDir/");
    // The length is given because the field holds a NUL: six octal digits, a space and the NUL
    // make up the 8 bytes.
    EXPECT_EQ(field(dir, 100, 8), std::string("000777 \0", 8));
    EXPECT_EQ(field(dir, 108, 8), std::string("000000 \0", 8));
    EXPECT_EQ(field(dir, 116, 8), std::string("000000 \0", 8));
    EXPECT_EQ(field(dir, 124, 12), "00000000000 ");
    EXPECT_EQ(field(dir, 136, 12), "15311676122 "); // 1797749842, FakePlatform's clock
    EXPECT_EQ(dir[156], '5');

    std::vector<uint8_t> exact(buffer.begin() + 512, buffer.begin() + 1024);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(exact.data())), "CaptureDir/Exact");
    EXPECT_EQ(field(exact, 100, 8), std::string("000666 \0", 8));
    EXPECT_EQ(field(exact, 124, 12), "00000001000 ");
    EXPECT_EQ(exact[156], '0');
    // The entry is followed at once by the next header: no zero fill.
    EXPECT_EQ(buffer[1024 + 511], 'x');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data() + 1536)), "CaptureDir/Text");

    for (size_t at : {0, 512, 1536}) {
        std::vector<uint8_t> h(buffer.begin() + static_cast<long>(at), buffer.begin() + static_cast<long>(at) + 512);
        char expected[8];
        // The checksum field ends the other way round from the mode: six octal digits, then the
        // NUL, then the space.
        std::snprintf(expected, sizeof expected, "%06o", checksum(h));
        EXPECT_EQ(field(h, 148, 8), std::string(expected, 6) + std::string("\0 ", 2)) << at;
    }
    EXPECT_EQ(field(buffer, 2048, 7), "n = 42\n");
    // Covers the 505 bytes that pad the 7-byte text to a block and the 1024 zero bytes that end
    // the archive.
    for (size_t i = 2048 + 7; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], 0) << i;
}

TEST(CfdTest, CapacitiesRoomAndStickyErrors)
{
    // One byte more than the largest capacity, so that 8388609 is refused for its value and not
    // for lack of memory behind it.
    std::vector<uint8_t> buffer(QRM_CFD_MAX_CAPACITY + 1);
    struct {
        int32_t capacity;
        bool starts;
    } capacities[] = {{4095, false}, {4096, true}, {8388608, true}, {8388609, false}};
    for (auto c : capacities) {
        CfdContext* cfd = qrmCfdStart(buffer.data(), c.capacity);
        EXPECT_EQ(cfd != nullptr, c.starts) << c.capacity;
        if (cfd)
            qrmCfdCancel(cfd);
    }
    EXPECT_EQ(qrmCfdStart(nullptr, 4096), nullptr);

    struct {
        const char* text;
        int appended;
    } room[] = {{"0123456789", 10}, {"0123456789ab", -1}};
    for (auto r : room) {
        CfdContext* cfd = qrmCfdStart(buffer.data(), 4096);
        ASSERT_EQ(qrmCfdSubfile(cfd, "E"), 0);
        // The directory header and the entry's header take 1024 bytes, so this fill ends at 4086
        // of 4096 and leaves exactly 10.
        std::vector<uint8_t> fill(4096 - 1024 - 10, 'f');
        ASSERT_EQ(qrmCfdWrite(cfd, fill.data(), static_cast<int>(fill.size())), static_cast<int>(fill.size()));
        EXPECT_EQ(qrmCfdAvailable(cfd), 10);
        // Ten characters fit the last ten bytes with no room needed for a terminating NUL; twelve
        // do not, and nothing is reported as appended.
        EXPECT_EQ(qrmCfdPrintf(cfd, "%s", r.text), r.appended) << r.text;
        if (r.appended < 0) {
            // Once room has run out, even an empty text is refused, and so is everything after it,
            // up to the finish.
            EXPECT_EQ(qrmCfdPrintf(cfd, "%s", ""), -1);
            EXPECT_EQ(qrmCfdWrite(cfd, "a", 1), -1);
            EXPECT_EQ(qrmCfdSubfile(cfd, "Next"), -1);
            EXPECT_EQ(qrmCfdFinish(cfd), -1);
        } else {
            qrmCfdCancel(cfd);
        }
    }
}

TEST(CfdTest, EmptyEntryTextOutsideEntriesAndAllocationFailure)
{
    std::vector<uint8_t> buffer(4096);
    CfdContext* cfd = qrmCfdStart(buffer.data(), 4096);
    ASSERT_NE(cfd, nullptr);
    // Before the first entry: refused, but no error.
    EXPECT_EQ(qrmCfdPrintf(cfd, "early"), -1);
    EXPECT_EQ(qrmCfdWrite(cfd, "early", 5), -1);
    EXPECT_EQ(qrmCfdWrite(cfd, "x", -1), -1);
    // The refused calls above left no lasting error, so an entry can still be opened.
    EXPECT_EQ(qrmCfdSubfile(cfd, "Empty"), 0);
    // Two 512-byte headers and the 1024-byte end: an empty entry adds no data block.
    EXPECT_EQ(qrmCfdFinish(cfd), 2048);

    qrmAllocFailNth(1);
    EXPECT_EQ(qrmCfdStart(buffer.data(), 4096), nullptr);
    // Switches the forced failure off again, so that it cannot reach allocations made by later
    // tests.
    qrmAllocFailNth(0);
}

TEST(CfdTest, TarAndPythonReadTheArchive)
{
    TempDir dir;
    std::vector<uint8_t> buffer(16384);
    CfdContext* cfd = qrmCfdStart(buffer.data(), static_cast<int32_t>(buffer.size()));
    ASSERT_NE(cfd, nullptr);
    std::vector<uint8_t> raw(512);
    // The factor 7 is odd, so each run of 256 bytes holds every byte value once, zeros and
    // newlines included.
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<uint8_t>(i * 7);
    qrmCfdSubfile(cfd, "Text");
    qrmCfdPrintf(cfd, "line %s\n", "one");
    qrmCfdSubfile(cfd, "Raw");
    qrmCfdWrite(cfd, raw.data(), 512);
    qrmCfdSubfile(cfd, "Empty");
    int length = qrmCfdFinish(cfd);
    ASSERT_GT(length, 0);
    std::string archive = dir.file("a.tar");
    std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(buffer.data()), length);
    std::ofstream(dir.file("raw.bin"), std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), 512);

    int status = -1;
    // The header stores an instant and tar prints it in local time; TZ=UTC keeps the listing the
    // same on every machine.
    std::string listing = runTool("TZ=UTC tar --numeric-owner -tvf " + archive + " 2>&1", &status);
    EXPECT_EQ(status, 0) << listing;
    EXPECT_EQ(listing, "drwxrwxrwx 0/0               0 2026-12-20 06:57 CaptureDir/\n"
                       "-rw-rw-rw- 0/0               9 2026-12-20 06:57 CaptureDir/Text\n"
                       "-rw-rw-rw- 0/0             512 2026-12-20 06:57 CaptureDir/Raw\n"
                       "-rw-rw-rw- 0/0               0 2026-12-20 06:57 CaptureDir/Empty\n");

    // Mode 'r:' accepts only an uncompressed archive. The directory is looked up without its
    // trailing slash, which tarfile strips from the name.
    std::string script = "import tarfile,sys\n"
                         "t = tarfile.open(sys.argv[1], mode='r:')\n"
                         "raw = open(sys.argv[2], 'rb').read()\n"
                         "m = {i.name: (i.type, t.extractfile(i).read() if i.isfile() else None) for i in t}\n"
                         "assert m['CaptureDir'][0] == tarfile.DIRTYPE\n"
                         "assert m['CaptureDir/Text'][1] == b'line one\\n'\n"
                         "assert m['CaptureDir/Raw'][1] == raw\n"
                         "assert m['CaptureDir/Empty'][1] == b''\n"
                         "print('ok', len(m))\n";
    std::ofstream(dir.file("read.py")) << script;
    EXPECT_EQ(runTool("python3 " + dir.file("read.py") + " " + archive + " " + dir.file("raw.bin") + " 2>&1"),
              "ok 4\n");
}

} // namespace
