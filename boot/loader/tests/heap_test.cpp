// Guarded heap and pool: random sequences against a model, guard checks, statistics.
#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "fixture.h"
#include "stand/heap_raw.h"

namespace {

using ldrtest::LoaderTest;
using ldrtest::screen;

// Drives the loader's heap through random and hand-picked sequences and compares it with a model
// kept by the test. The model maps each live pointer to its requested size and fill byte, and
// after every random step check_pool walks the pool's free list and proves that live blocks and
// free chunks together account for the whole pool. Fixed cases then pin the block layout,
// duplicate release, exhaustion, the statistics text and pool growth. Cases that end in a panic
// run in child processes, so the parent's heap stays intact for the next expectation.
struct chunk {
    uint32_t off, size;
};

// Copies the free list by following its links. A chunk is named by its offset from the pool base;
// its first word holds the offset of the next chunk and the word 4 bytes on holds its size.
// POOL_NONE ends the list, so a full pool gives an empty vector.
std::vector<chunk> free_list()
{
    std::vector<chunk> out;
    for (uint32_t off = ldr::heap_pool.first; off != ldr::POOL_NONE;
         off = ldr::raw_load32(ldr::heap_pool.base + off)) {
        out.push_back({off, ldr::raw_load32(ldr::heap_pool.base + off + 4)});
        // A damaged list may loop, so the cap ends the walk and leaves the fault to the caller's
        // order checks.
        if (out.size() > 100000)
            break;
    }
    return out;
}

// size is the length asked for, before header, tail guard and rounding; fill is the byte stored in
// every payload position.
struct live_block {
    size_t size;
    uint8_t fill;
};

// The map must hold every outstanding block, or the used and live totals cannot match. A failed
// ASSERT returns from this function only, so the caller has to test for failure itself.
void check_pool(const std::map<uint8_t *, live_block> &live)
{
    auto list = free_list();
    uint64_t free_bytes = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].off % 8, 0u);
        EXPECT_EQ(list[i].size % 8, 0u);
        EXPECT_GT(list[i].size, 0u);
        if (i > 0) {
            // sorted and merged: strictly after the previous chunk, with a gap
            EXPECT_GT(list[i].off, list[i - 1].off + list[i - 1].size);
        }
        free_bytes += list[i].size;
    }
    EXPECT_EQ(ldr::heap_pool.used, ldr::heap_pool.total - free_bytes);
    // Live blocks and free chunks, both in address order, never overlap.
    uint64_t block_bytes = 0;
    size_t fi = 0;
    for (const auto &[p, b] : live) {
        ASSERT_EQ(std::count(p, p + b.size, b.fill), static_cast<std::ptrdiff_t>(b.size))
            << "block lost its contents";
        // A block starts 12 bytes before the pointer handed out; the free list counts from that
        // start.
        uint32_t off = static_cast<uint32_t>(p - 12 - ldr::heap_pool.base);
        // Header (12) and tail guard (1) are added, then the sum is rounded up to 8: 100 bytes
        // give 113, then 120.
        uint32_t size = static_cast<uint32_t>((b.size + 13 + 7) & ~size_t{7});
        // Skips chunks that end at or before this block. Both sequences rise in address, so fi
        // never has to go back, and the chunk it stops on must begin at or after the block's end.
        while (fi < list.size() && list[fi].off + list[fi].size <= off)
            ++fi;
        if (fi < list.size()) {
            ASSERT_LE(off + size, list[fi].off) << "live block overlaps a free chunk";
        }
        block_bytes += size;
    }
    // The same total was reached above from the free side. Agreement of both means no bytes are
    // lost between the two lists.
    EXPECT_EQ(ldr::heap_pool.used, block_bytes);
    EXPECT_EQ(ldr::heap_counters.live, static_cast<int>(live.size()));
}

TEST_F(LoaderTest, RandomSequencesKeepThePoolConsistent)
{
    std::mt19937 rng(7);
    std::map<uint8_t *, live_block> live;
    uint8_t next_fill = 1;
    for (int step = 0; step < 3000; ++step) {
        // Half of the steps allocate, three in ten free and two in ten reallocate. The fixed seed
        // makes a failing sequence repeatable.
        int op = static_cast<int>(rng() % 10);
        // An empty model forces an allocation, which also keeps the modulo by live.size() below
        // from dividing by zero.
        if (op < 5 || live.empty()) {
            // About one request in four may reach 4999 bytes, the others stay below 100; zero is
            // possible in both.
            size_t n = rng() % 4 == 0 ? rng() % 5000 : rng() % 100;
            auto *p = static_cast<uint8_t *>(ldr::mem_alloc(n));
            ASSERT_NE(p, nullptr);
            uint8_t fill = next_fill++;
            ldr::memset(p, fill, n);
            live[p] = {n, fill};
        } else if (op < 8) {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            ldr::mem_free(it->first);
            live.erase(it);
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            size_t n = rng() % 300;
            auto *p = static_cast<uint8_t *>(ldr::mem_realloc(it->first, n));
            ASSERT_NE(p, nullptr);
            // Copied before the erase, which invalidates the iterator.
            live_block b = it->second;
            live.erase(it);
            // Only the shorter of the old and new lengths is preserved by a realloc, so nothing
            // beyond it is compared.
            for (size_t i = 0; i < std::min(n, b.size); ++i)
                ASSERT_EQ(p[i], b.fill);
            ldr::memset(p, b.fill, n);
            live[p] = {n, b.fill};
        }
        check_pool(live);
        // Stops at the first bad step, since later ones would only repeat the damage.
        if (HasFatalFailure() || HasFailure())
            return;
    }
    for (auto &[p, b] : live)
        ldr::mem_free(p);
    live.clear();
    check_pool(live);
    EXPECT_EQ(free_list().size(), 1u);  // everything merged back
}

// Zero bytes still need 12 + 0 + 1 = 13, stored in the first header word and rounded to 16 in the
// pool. With no payload the tail guard sits at p itself.
TEST_F(LoaderTest, AllocZeroTakesSixteenPoolBytes)
{
    uint32_t before = ldr::heap_pool.used;
    void *p = ldr::mem_alloc(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ldr::heap_pool.used - before, 16u);
    EXPECT_EQ(ldr::raw_load32(static_cast<uint8_t *>(p) - 12), 13u);
    EXPECT_EQ(ldr::raw_load32(static_cast<uint8_t *>(p) - 4), ldr::HEAP_GUARD_LIVE);
    EXPECT_EQ(ldr::raw_load8(static_cast<uint8_t *>(p)), ldr::HEAP_TAIL_LIVE);
}

TEST_F(LoaderTest, DuplicateFreeIsReportedAndHarmless)
{
    void *a = ldr::mem_alloc(40, "a.c", 1);
    // b stays live next to a, so a's freed chunk remains separate and the list has a distinct
    // entry to compare.
    void *b = ldr::mem_alloc(40, "b.c", 2);
    ldr::mem_free(a, "x.c", 10);
    // Taken after the first free: the second one must print its message and change neither the
    // list nor the totals.
    auto before = free_list();
    uint32_t used = ldr::heap_pool.used;
    ldr::mem_free(a, "x.c", 11);
    char want[128];
    std::snprintf(want, sizeof want, "free: duplicate free @ %p from x.c:11\n", a);
    EXPECT_EQ(screen(), want);
    auto after = free_list();
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(before[i].off, after[i].off);
        EXPECT_EQ(before[i].size, after[i].size);
    }
    EXPECT_EQ(ldr::heap_pool.used, used);
    EXPECT_EQ(ldr::heap_counters.live, 1);
    ldr::mem_free(b);
    ldr::mem_free(nullptr);  // nothing
}

TEST_F(LoaderTest, ExhaustionGivesNoneWithError12)
{
    // Cleared before each attempt so that an earlier error cannot satisfy the check.
    ldr::err_no = 0;
    EXPECT_EQ(ldr::mem_alloc(0x200000), nullptr);
    EXPECT_EQ(ldr::err_no, ldr::E_NOMEM);
    ldr::err_no = 0;
    // The product is 2^32, which would become 0 if cut to 32 bits and then look like a request
    // that fits.
    EXPECT_EQ(ldr::mem_calloc(0x10000, 0x10000), nullptr);
    EXPECT_EQ(ldr::err_no, ldr::E_NOMEM);
    // A failed realloc leaves the old block as it was.
    auto *p = static_cast<char *>(ldr::mem_alloc(8));
    ldr::strcpy(p, "keep");
    EXPECT_EQ(ldr::mem_realloc(p, 0x200000), nullptr);
    EXPECT_STREQ(p, "keep");
    EXPECT_EQ(ldr::heap_grow(0x100001), nullptr);
    EXPECT_NE(ldr::heap_grow(0), nullptr);
}

TEST_F(LoaderTest, StatsText)
{
    void *a = ldr::mem_alloc(100);
    void *b = ldr::mem_alloc(100);
    void *c = ldr::mem_alloc(100);
    // The middle block has live neighbours on both sides, so its 120 bytes cannot merge with the
    // tail. The two left make 2 × 120 = 240.
    ldr::mem_free(b);
    ldr::mem_stats();
    // 3 blocks of 120 bytes; b's chunk is a fragment, the tail of the 4 KiB is not.
    EXPECT_EQ(screen(), "Active Allocations: 2/3\n"
                        "4096 bytes reserved 240 bytes allocated\n"
                        "1 fragments (120 bytes fragmented)\n");
    ldr::mem_free(a);
    ldr::mem_free(c);
}

TEST_F(LoaderTest, CallocZeroesAndStrdupCopies)
{
    // Leaves a freed 64-byte block full of 0xAA; if calloc gets the same memory for 8 × 8 bytes,
    // it has to clear it.
    auto *p = static_cast<uint8_t *>(ldr::mem_alloc(64));
    ldr::memset(p, 0xAA, 64);
    ldr::mem_free(p);
    auto *q = static_cast<uint8_t *>(ldr::mem_calloc(8, 8));
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(q[i], 0);
    char *s = ldr::strdup("text");
    EXPECT_STREQ(s, "text");
    EXPECT_EQ(ldr::strdup(nullptr), nullptr);
    ldr::mem_free(q);
    ldr::mem_free(s);
}

// Damage and wild releases stop the loader with their texts (the key lets the panic end).
class HeapDeathTest : public LoaderTest {
protected:
    void SetUp() override
    {
        // The threadsafe style runs each death statement in a freshly started copy of the test
        // program.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        LoaderTest::SetUp();
        bsim::queue_keys(" \\c");
    }
};

TEST_F(HeapDeathTest, GuardDamagePanics)
{
    auto *p = static_cast<uint8_t *>(ldr::mem_alloc(20));
    EXPECT_EXIT(
        {
            ldr::raw_store32(p - 4, 0x12345678);
            ldr::mem_free(p, "f.c", 3);
        },
        testing::ExitedWithCode(1), "panic: free: guard1 fail @ 0x[0-9a-f]+ from f.c:3");
    // The tail guard lies directly after the 20 payload bytes, at p + 20; the message gives the
    // size plus one.
    EXPECT_EXIT(
        {
            ldr::raw_store8(p + 20, 0);
            ldr::mem_free(p, "f.c", 4);
        },
        testing::ExitedWithCode(1), "panic: free: guard2 fail @ 0x[0-9a-f]+ \\+ 21 from f.c:4");
    // For p + 8 the guard word would be at p + 4, inside the payload.
    EXPECT_EXIT(ldr::mem_free(p + 8, "f.c", 5), testing::ExitedWithCode(1), "panic: free: guard1 fail");
    int on_stack = 0;
    EXPECT_EXIT(ldr::mem_free(&on_stack, nullptr, 6), testing::ExitedWithCode(1),
                "panic: free: guard1 fail @ 0x[0-9a-f]+ from unknown:6");
}

TEST_F(HeapDeathTest, PoolChecksPanic)
{
    void *p = ldr::mem_alloc(100);
    EXPECT_EXIT(ldr::pool_free(&ldr::heap_pool, static_cast<uint8_t *>(p) + 1, 16),
                testing::ExitedWithCode(1), "panic: zfree\\(0x[0-9a-f]+,16\\): wild pointer");
    EXPECT_EXIT(ldr::pool_free(&ldr::heap_pool, ldr::heap_pool.end, 8), testing::ExitedWithCode(1),
                "wild pointer");
    // A chunk that is already free, and one that runs into the next free chunk.
    uint8_t *blk = static_cast<uint8_t *>(p) - 12;
    // 100 bytes take 120 in the pool, so the remaining free chunk starts right here.
    uint8_t *free_start = blk + 120;
    EXPECT_EXIT(ldr::pool_free(&ldr::heap_pool, free_start + 8, 8), testing::ExitedWithCode(1),
                "corrupt memlist2");
    // These 16 bytes end at blk + 128, 8 bytes inside the free chunk; the case before lies wholly
    // within it.
    EXPECT_EXIT(ldr::pool_free(&ldr::heap_pool, blk + 112, 16), testing::ExitedWithCode(1),
                "corrupt memlist1");
}

TEST_F(HeapDeathTest, PanicPrintsThreeLinesAndWaitsForAKey)
{
    EXPECT_EXIT(ldr::loader_panic("bad %d", 7), testing::ExitedWithCode(1),
                "panic: bad 7\r\n--> Press a key on the console to reboot <--\r\nRebooting...\r\n");
}

TEST(HeapPanicNoKey, PanicWithoutAKeyEndsWithInputExhausted)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ldrtest::fresh_machine();
    EXPECT_EXIT(ldr::loader_panic("stop"), testing::ExitedWithCode(bsim::EXIT_INPUT_EXHAUSTED),
                "panic: stop");
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer sees the simulated heap: guard bytes and free chunks are poisoned.
TEST_F(HeapDeathTest, SanitizerSeesOverrunsAndStaleUse)
{
    // volatile keeps the compiler from dropping accesses whose results are unused.
    auto *p = static_cast<volatile uint8_t *>(ldr::mem_alloc(20));
    EXPECT_DEATH(p[20] = 1, "use-after-poison");
    auto *q = static_cast<volatile uint8_t *>(ldr::mem_alloc(40));
    ldr::mem_free(const_cast<uint8_t *>(q));
    EXPECT_DEATH((void)q[0], "use-after-poison");
}
#endif

// Links are offsets from the base, so when the base drops by 2048 they must all grow by 2048: the
// free chunk at offset 64 becomes 2112.
TEST_F(LoaderTest, PoolExtendBelowTheBaseKeepsLinks)
{
    // A pool whose base moves down keeps its free list valid.
    static uint8_t area_buf[4096] __attribute__((aligned(16)));
    ldr::mem_pool pool{nullptr, nullptr, ldr::POOL_NONE, 0, 0};
    ldr::pool_extend(&pool, area_buf + 2048, 2048);
    // Freeing the new range is what puts it on the free list.
    ldr::pool_free(&pool, area_buf + 2048, 2048);
    void *a = ldr::pool_alloc(&pool, 64);
    EXPECT_EQ(a, area_buf + 2048);
    ldr::pool_extend(&pool, area_buf, 2048);
    ldr::pool_free(&pool, area_buf, 2048);
    EXPECT_EQ(pool.total, 4096u);
    EXPECT_EQ(pool.used, 64u);
    // The 64 live bytes separate the halves, so 2048 fits only the lower one, and 2048 - 64 = 1984
    // then uses up the rest.
    void *b = ldr::pool_alloc(&pool, 2048);
    EXPECT_EQ(b, area_buf);
    void *c = ldr::pool_alloc(&pool, 1984);
    EXPECT_EQ(c, area_buf + 2048 + 64);
    EXPECT_EQ(ldr::pool_alloc(&pool, 8), nullptr);
    ldr::heap_unpoison(area_buf, sizeof area_buf);
}

}  // namespace
