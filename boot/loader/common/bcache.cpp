// Block cache: N slots of B bytes, one unit at a time, with lazy expiry.
#include "common/bcache.h"

#include "bios/firmware.h"

namespace ldr {

// Keeps recently used disk blocks in memory so that repeated small requests need no transfer.
// bcache_strategy is the way in: it hands requests it can't cache to the strategy below, and
// otherwise copies hits from the slots, fetches the misses and stores them. Until bcache_init has
// succeeded, requests go straight down. Slots are tagged by block number alone, so a change of
// unit has to empty them, and next_use numbers each use so that the oldest slot can be found.
bcache_state bcache{0, 0, nullptr, nullptr, nullptr, 0, -1, 0, {}};

namespace {

void release()
{
    mem_free(bcache.data);
    mem_free(bcache.ctl);
    mem_free(bcache.miss);
    bcache.data = nullptr;
    bcache.ctl = nullptr;
    bcache.miss = nullptr;
    bcache.nblks = 0;
}

bool cache_on() { return bcache.data != nullptr; }

// Block i of the request has bit i & 7 of byte i >> 3: block 10 is bit 2 of byte 1.
void set_miss(int i, bool on)
{
    u8 bit = static_cast<u8>(1u << (i & 7));
    if (on)
        bcache.miss[i >> 3] |= bit;
    else
        bcache.miss[i >> 3] &= static_cast<u8>(~bit);
}

bool is_miss(int i) { return bcache.miss[i >> 3] & (1u << (i & 7)); }

// Copies the block to dest and renews its use number; an expired copy counts as absent and stays
// in its slot until it is overwritten.
int lookup(s64 blk, u8 *dest)
{
    int now = loader_time(nullptr);
    for (int i = 0; i < bcache.nblks; ++i) {
        bcache_ctl &c = bcache.ctl[i];
        if (c.block != blk)
            continue;
        // The sum is done in 64 bits so it can't wrap. A block stamped at 100 is still served at
        // 130 and is fetched again at 131.
        if (c.stamp == BC_NEVER || s64{c.stamp} + BC_LIFETIME >= now) {
            memcpy(dest, bcache.data + usize(i) * bcache.blksz, bcache.blksz);
            c.use = static_cast<s32>(bcache.next_use++);
            return 0;
        }
    }
    return E_NOENT;
}

void insert(const u8 *src, s64 blk)
{
    int now = loader_time(nullptr);
    int cand = 0;
    // Empty slots have use -1, below the numbers counted up from 0, so they are filled before a
    // cached block is displaced.
    s32 lowest = bcache.ctl[0].use;
    for (int i = 1; i < bcache.nblks; ++i) {
        if (bcache.ctl[i].block == blk) {
            cand = i;
            break;
        }
        if (bcache.ctl[i].use < lowest) {
            lowest = bcache.ctl[i].use;
            cand = i;
        }
    }
    memcpy(bcache.data + usize(cand) * bcache.blksz, src, bcache.blksz);
    bcache.ctl[cand].block = blk;
    // Pinning only switches off the age test in lookup: block 33 does not expire, yet its slot can
    // still be reused for another block.
    bcache.ctl[cand].stamp = blk <= BC_PINNED_LAST ? BC_NEVER : static_cast<u32>(now);
    bcache.ctl[cand].use = static_cast<s32>(bcache.next_use++);
}

void invalidate(s64 blk)
{
    for (int i = 0; i < bcache.nblks; ++i)
        if (bcache.ctl[i].block == blk) {
            bcache.ctl[i].block = -1;
            bcache.ctl[i].use = -1;
            return;
        }
}

}  // namespace

int bcache_init(int nblks, int blksz)
{
    // The old cache goes first, so after a failed init data is null and requests bypass the cache.
    release();
    if (nblks <= 0 || blksz <= 0)
        return E_NOMEM;
    // One bit per block of a request; a request is never more than BC_MAX_BLOCKS.
    usize miss_bytes = usize((nblks + 1) / 2 + 7) / 8;
    // With 8 slots the formula gives 1 byte, but a 16-block request needs 2 whatever the slot
    // count.
    if (miss_bytes < (BC_MAX_BLOCKS + 7) / 8)
        miss_bytes = (BC_MAX_BLOCKS + 7) / 8;
    bcache.data = static_cast<u8 *>(mem_alloc(usize(nblks) * blksz));
    bcache.ctl = static_cast<bcache_ctl *>(mem_alloc(usize(nblks) * sizeof(bcache_ctl)));
    bcache.miss = static_cast<u8 *>(mem_alloc(miss_bytes));
    if (!bcache.data || !bcache.ctl || !bcache.miss) {
        release();
        return E_NOMEM;
    }
    memset(bcache.miss, 0, miss_bytes);
    bcache.miss_bytes = miss_bytes;
    bcache.nblks = nblks;
    bcache.blksz = blksz;
    for (int i = 0; i < nblks; ++i)
        bcache.ctl[i] = bcache_ctl{-1, 0, -1};
    return 0;
}

void bcache_flush()
{
    ++bcache.st.flushes;
    // Clearing the tags is enough: requests with negative block numbers are bypassed, so -1
    // matches none.
    for (int i = 0; i < bcache.nblks; ++i) {
        bcache.ctl[i].block = -1;
        bcache.ctl[i].use = -1;
    }
}

int bcache_strategy(strategy_fn below, void *devdata, int unit, int rw, s64 blk, usize size, void *buf,
                    usize *rsize)
{
    ++bcache.st.ops;
    if (unit != bcache.unit) {
        bcache_flush();
        bcache.unit = unit;
    }
    // A request whose block numbers would not fit goes to the step below, which refuses it.
    usize whole = cache_on() ? size / bcache.blksz : 0;
    if (!cache_on() || whole > BC_MAX_BLOCKS || blk < 0 || (whole && blk > INT64_MAX - s64(whole - 1))) {
        ++bcache.st.bypasses;
        return below(devdata, rw, blk, size, buf, rsize);
    }
    auto *out = static_cast<u8 *>(buf);
    int nblk = static_cast<int>(whole);
    usize bs = bcache.blksz;
    if (rw == F_READ) {
        // All hits are copied out before anything is inserted, since an insert may evict a block
        // this request still wants.
        for (int i = 0; i < nblk; ++i) {
            bool miss = lookup(blk + i, out + i * bs) != 0;
            set_miss(i, miss);
            if (miss)
                ++bcache.st.misses;
            else
                ++bcache.st.hits;
        }
        int run = -1;
        // The extra pass at i == nblk closes a run that reaches the end. With blocks 1 and 2 of
        // four missing, one transfer of two blocks starts at blk + 1.
        for (int i = 0; i <= nblk; ++i) {
            if (i < nblk && is_miss(i)) {
                if (run < 0)
                    run = i;
                continue;
            }
            if (run < 0)
                continue;
            // On an error, runs fetched earlier stay cached and *rsize is left untouched.
            int err = below(devdata, F_READ, blk + run, usize(i - run) * bs, out + run * bs, nullptr);
            if (err)
                return err;
            for (int j = run; j < i; ++j)
                insert(out + j * bs, blk + j);
            run = -1;
        }
        if (rsize)
            *rsize = size;
        return 0;
    }
    if (rw == F_WRITE) {
        // Old copies are dropped before the transfer, because after a failed write the disk
        // contents are uncertain; the new data is stored only on success.
        for (int i = 0; i < nblk; ++i)
            invalidate(blk + i);
        int err = below(devdata, F_WRITE, blk, size, buf, rsize);
        if (err)
            return err;
        for (int i = 0; i < nblk; ++i)
            insert(out + i * bs, blk + i);
        return 0;
    }
    return -1;
}

int command_bcachestat(int, char *[])
{
    for (int i = 0; i < bcache.nblks && cache_on(); ++i) {
        const bcache_ctl &c = bcache.ctl[i];
        // Only the low 16 bits of stamp and use are shown, so a pinned block has stamp ffff and an
        // empty slot has use ffff.
        printf("%08jx %04x %04x|", static_cast<intmax_t>(c.block), c.stamp & 0xFFFF,
               static_cast<u32>(c.use) & 0xFFFF);
        if ((i + 1) % 4 == 0)
            printf("\n");
    }
    printf("\n%d ops  %d bypasses  %d hits  %d misses  %d flushes\n", static_cast<int>(bcache.st.ops),
           static_cast<int>(bcache.st.bypasses), static_cast<int>(bcache.st.hits),
           static_cast<int>(bcache.st.misses), static_cast<int>(bcache.st.flushes));
    return 0;
}

}  // namespace ldr
