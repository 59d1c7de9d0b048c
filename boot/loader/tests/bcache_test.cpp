// The block cache over a counting fake device, with the clock set explicitly.
#include <vector>

#include "disk_fixture.h"

namespace {

using ldrtest::screen;

// One record per call that reaches the device, with size in bytes. The tests count these records
// to tell a device read from a cache hit.
struct fake_call {
    int rw;
    int64_t blk;
    size_t size;
};
std::vector<fake_call> calls;
// Makes reads fail with 5 and leave the buffer untouched. Writes still succeed.
bool fail_reads;
// Block b reads as bytes (b & 0xFF); writes are kept.
std::vector<std::pair<int64_t, uint8_t>> written;

int fake(void *, int rw, int64_t blk, size_t size, void *buf, size_t *rsize)
{
    // Recorded before the failure check, so failed reads are counted too.
    calls.push_back({rw, blk, size});
    if (rw == ldr::F_READ && fail_reads)
        return 5;
    auto *p = static_cast<uint8_t *>(buf);
    for (size_t i = 0; i < size / 512; ++i) {
        // The pattern depends on the block number alone, so a wrongly placed block shows up: block
        // 200 fills with 0xC8, block 5000 (0x1388) with 0x88. For a write only the first byte of
        // each block is kept.
        if (rw == ldr::F_READ)
            memset(p + i * 512, static_cast<int>((blk + static_cast<int64_t>(i)) & 0xFF), 512);
        else
            written.emplace_back(blk + static_cast<int64_t>(i), p[i * 512]);
    }
    if (rsize)
        *rsize = size;
    return 0;
}

class Bcache : public ::testing::Test {
protected:
    // Room for 17 blocks, one more than the largest request that the cache still handles.
    std::vector<uint8_t> buf = std::vector<uint8_t>(17 * 512);
    void SetUp() override
    {
        ldrtest::fresh_machine();
        // The cache state is global and outlives a test, so it is wiped before the new setup.
        // Allocation failure is switched off next, or a limit left by an earlier test could break
        // bcache_init.
        ldr::bcache = ldr::bcache_state{0, 0, nullptr, nullptr, nullptr, 0, -1, 0, {}};
        ldr::mem_fail_after = -1;
        ASSERT_EQ(ldr::bcache_init(128, 512), 0);
        calls.clear();
        written.clear();
        fail_reads = false;
        // Noon, 43200 s, which is 0xA8C0 and fits the four-digit stamp that the listing prints.
        at(12 * 3600);
    }
    void at(uint64_t seconds) { bsim::set_clock_us(seconds * 1000000); }
    // Reads n blocks into buf and returns the strategy's error. The transferred size is checked
    // only on success, since it means nothing after a failure.
    int rd(int64_t blk, int n, int unit = 0)
    {
        size_t got = 0;
        int err =
            ldr::bcache_strategy(fake, nullptr, unit, ldr::F_READ, blk, size_t(n) * 512, buf.data(), &got);
        if (!err) {
            EXPECT_EQ(got, size_t(n) * 512);
        }
        return err;
    }
};

TEST_F(Bcache, LargeRequestsBypass)
{
    ASSERT_EQ(rd(200, 17), 0);
    // The 17 blocks go to the device as one call, not split into pieces that the cache could hold.
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(ldr::bcache.st.bypasses, 1u);
    ASSERT_EQ(rd(200, 16), 0);  // not served by the bypassed read
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].size, 16u * 512);
    ASSERT_EQ(rd(200, 16), 0);
    EXPECT_EQ(calls.size(), 2u);
    // Hits are counted per block, not per request, so one fully cached request adds 16.
    EXPECT_EQ(ldr::bcache.st.hits, 16u);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(buf[i * 512], (200 + i) & 0xFF);
}

// Block numbers that a request would carry past the largest (or that are negative) are
// handed to the device unchanged, never looked up or cached.
TEST_F(Bcache, BlockNumbersOutOfRangeBypass)
{
    fail_reads = true;  // the fake then touches no block number
    // Four blocks from INT64_MAX - 2 would end one past the largest number. From INT64_MAX - 3 the
    // last block is exactly INT64_MAX, which the check after the loop covers.
    for (int64_t blk : {INT64_MAX - 2, INT64_MAX, int64_t{-1}}) {
        SCOPED_TRACE(blk);
        calls.clear();
        ldr::bcache.st = {};
        EXPECT_EQ(rd(blk, 4), 5);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].blk, blk);
        EXPECT_EQ(calls[0].size, 4u * 512);
        EXPECT_EQ(ldr::bcache.st.bypasses, 1u);
        EXPECT_EQ(ldr::bcache.st.misses, 0u);
    }
    EXPECT_EQ(rd(INT64_MAX - 3, 4), 5);  // the last four blocks still fit
    // The loop's last pass left misses at 0, so all four come from this request, although its
    // device read failed.
    EXPECT_EQ(ldr::bcache.st.misses, 4u);
}

TEST_F(Bcache, MissRunsAroundAHit)
{
    // Puts block 101 in the cache so that it splits the next request: 100 is missing, 101 is
    // there, 102 and 103 are missing.
    ASSERT_EQ(rd(101, 1), 0);
    calls.clear();
    ldr::bcache.st = {};
    ASSERT_EQ(rd(100, 4), 0);
    // Neighbouring misses are joined, so three missing blocks cost two calls: one block at 100 and
    // two at 102.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].blk, 100);
    EXPECT_EQ(calls[0].size, 512u);
    EXPECT_EQ(calls[1].blk, 102);
    EXPECT_EQ(calls[1].size, 1024u);
    EXPECT_EQ(ldr::bcache.st.hits, 1u);
    EXPECT_EQ(ldr::bcache.st.misses, 3u);
    // Device data and the cached block must end up in request order, which the per-block pattern
    // shows.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(buf[i * 512], 100 + i);
}

TEST_F(Bcache, ExpiryAndPinnedBlocks)
{
    const uint64_t t = 12 * 3600;
    // Block 20 stands for the pinned low blocks and block 5000 for those that expire.
    ASSERT_EQ(rd(20, 1), 0);
    ASSERT_EQ(rd(5000, 1), 0);
    calls.clear();
    at(t + 30);
    ASSERT_EQ(rd(5000, 1), 0);  // 30 s old still counts
    EXPECT_EQ(calls.size(), 0u);
    ASSERT_EQ(rd(5001, 1), 0);
    calls.clear();
    // The hit at T+30 did not refresh the stamp: 31 s after the insert it is gone.
    at(t + 31);
    ASSERT_EQ(rd(5000, 1), 0);
    EXPECT_EQ(calls.size(), 1u);
    calls.clear();
    at(t + 3600);
    // An hour is far beyond the 30 s limit, yet the low block is still served without a device
    // call.
    ASSERT_EQ(rd(20, 1), 0);
    EXPECT_EQ(calls.size(), 0u);
}

TEST_F(Bcache, UnitSwitchFlushes)
{
    ASSERT_EQ(rd(40, 1, 0x80), 0);
    // Taken after the first read because that read may flush as well; only the change caused by
    // the new unit is checked.
    uint32_t flushes = ldr::bcache.st.flushes;
    ASSERT_EQ(rd(40, 1, 0x81), 0);
    EXPECT_EQ(ldr::bcache.st.flushes, flushes + 1);
    // The same block number on another unit must be read again, or one disk's data would be
    // returned for the other.
    EXPECT_EQ(calls.size(), 2u);
    ASSERT_EQ(rd(40, 1, 0x81), 0);
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(Bcache, FailedRunInsertsNothing)
{
    fail_reads = true;
    EXPECT_EQ(rd(60, 3), 5);
    fail_reads = false;
    calls.clear();
    ASSERT_EQ(rd(60, 3), 0);
    // One call for all three blocks shows that none was kept from the failed run. A leftover block
    // would shorten or split it.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].size, 3u * 512);
}

TEST_F(Bcache, WriteThroughThenServedFromCache)
{
    ASSERT_EQ(rd(7, 1), 0);
    // 0x5A differs from the 7 that the fake returns for this block, so the later check can tell
    // written data from device data.
    memset(buf.data(), 0x5A, 512);
    size_t got = 0;
    ASSERT_EQ(ldr::bcache_strategy(fake, nullptr, 0, ldr::F_WRITE, 7, 512, buf.data(), &got), 0);
    ASSERT_EQ(written.size(), 1u);
    // Clears the caller's buffer, so the 0x5A found below must have been copied out of the cache.
    memset(buf.data(), 0, 512);
    calls.clear();
    ASSERT_EQ(rd(7, 1), 0);
    EXPECT_EQ(calls.size(), 0u);
    EXPECT_EQ(buf[0], 0x5A);
    // An rw value of 3 is refused with -1.
    EXPECT_EQ(ldr::bcache_strategy(fake, nullptr, 0, 3, 7, 512, buf.data(), &got), -1);
}

TEST_F(Bcache, LeastRecentlyUsedSlotIsReplaced)
{
    // Shrinks the cache to four slots, so that the four reads below fill it and the fifth must
    // replace one.
    ASSERT_EQ(ldr::bcache_init(4, 512), 0);
    for (int b = 100; b < 104; ++b)
        ASSERT_EQ(rd(b, 1), 0);
    ASSERT_EQ(rd(100, 1), 0);  // 100 is now the most recent; 101 the oldest
    ASSERT_EQ(rd(104, 1), 0);
    calls.clear();
    // Checked before 101, because reading 101 inserts it again and replaces another slot.
    ASSERT_EQ(rd(100, 1), 0);
    EXPECT_EQ(calls.size(), 0u);
    ASSERT_EQ(rd(101, 1), 0);
    EXPECT_EQ(calls.size(), 1u);
    // A 16-block request on a 4-slot cache still fits its miss map.
    ASSERT_EQ(rd(300, 16), 0);
}

TEST_F(Bcache, StatListing)
{
    ASSERT_EQ(ldr::bcache_init(8, 512), 0);
    ASSERT_EQ(rd(5, 2), 0);
    bsim::clear_transcripts();
    ASSERT_EQ(ldr::command_find("bcachestat")->handler(1, nullptr), 0);
    char stamp[8];
    snprintf(stamp, sizeof stamp, "%04x", (12 * 3600) & 0xFFFF);
    // Four slots per row: block, stamp, use counter. Empty slots show all f's as the block, and
    // pinned blocks carry the stamp ffff. The totals count one operation per request but two
    // misses for its two blocks.
    EXPECT_EQ(screen(), std::string("00000005 ffff 0000|00000006 ffff 0001|ffffffffffffffff 0000 ffff|"
                                    "ffffffffffffffff 0000 ffff|\n"
                                    "ffffffffffffffff 0000 ffff|ffffffffffffffff 0000 ffff|"
                                    "ffffffffffffffff 0000 ffff|ffffffffffffffff 0000 ffff|\n"
                                    "\n1 ops  0 bypasses  0 hits  2 misses  1 flushes\n"));
    // Block 5000 (0x1388) is not pinned, so its entry shows the clock stamp a8c0, with the next
    // counter value 0002.
    ASSERT_EQ(rd(5000, 1), 0);
    bsim::clear_transcripts();
    ldr::command_find("bcachestat")->handler(1, nullptr);
    EXPECT_NE(screen().find(std::string("00001388 ") + stamp + " 0002|"), std::string::npos) << screen();
}

TEST_F(Bcache, AllocationFailureTurnsTheCacheOff)
{
    ldr::mem_fail_after = 1;  // the control array
    EXPECT_EQ(ldr::bcache_init(128, 512), 12);
    ldr::bcache.st = {};
    ASSERT_EQ(rd(3, 1), 0);
    ASSERT_EQ(rd(3, 1), 0);
    // Reading the same block twice costs two device calls. A cache without memory still passes
    // requests through and does not fail them.
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(ldr::bcache.st.bypasses, 2u);
    bsim::clear_transcripts();
    ldr::command_find("bcachestat")->handler(1, nullptr);
    // No slot rows are printed, only the totals. The statistics were zeroed after the failed
    // setup, so the one flush happened during the reads.
    EXPECT_EQ(screen(), "\n2 ops  2 bypasses  0 hits  0 misses  1 flushes\n");
}

}  // namespace
