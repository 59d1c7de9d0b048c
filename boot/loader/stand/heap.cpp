// Break-style heap region, first-fit pool allocator and the guarded block allocator.
#include "bios/platform.h"
#include "common/loader.h"
#include "stand/heap_raw.h"
#include "stand/stand.h"

namespace ldr {

// Memory is handed out in layers over one fixed region. heap_set fixes the bounds and must come
// first, as allocations fail until it has run. heap_grow advances the break, the pool keeps free
// chunks in an address-ordered list threaded through the chunks themselves, and the mem_ calls
// wrap each block in a header and a tail guard. When no chunk fits, mem_alloc grows the break,
// adds the area to the pool, frees it into the list and retries. Freed blocks go back to the pool,
// not to the break.
heap_region heap;
mem_pool heap_pool;
alloc_counters heap_counters;

namespace {

constexpr u32 round8(usize n) { return static_cast<u32>((n + 7) & ~usize{7}); }

// Block data sits 12 bytes into an 8-aligned chunk. Where pointers need 8-byte
// alignment (the host build), the heap starts 4 bytes past its 16-byte boundary so
// that the data of every block is 8-aligned; the i386 image needs no skew.
constexpr usize HEAP_SKEW = alignof(void *) > 4 ? 4 : 0;

// Free-chunk record: {next offset, size}.
u32 rec_next(const mem_pool *pool, u32 off) { return raw_load32(pool->base + off); }
u32 rec_size(const mem_pool *pool, u32 off) { return raw_load32(pool->base + off + 4); }
void rec_set(mem_pool *pool, u32 off, u32 next, u32 size)
{
    raw_store32(pool->base + off, next);
    raw_store32(pool->base + off + 4, size);
}
void rec_set_next(mem_pool *pool, u32 off, u32 next) { raw_store32(pool->base + off, next); }
void rec_set_size(mem_pool *pool, u32 off, u32 size) { raw_store32(pool->base + off + 4, size); }

}  // namespace

void heap_set(void *base, void *top)
{
    usize bv = ptr_value(base);
    usize tv = ptr_value(top);
    // Distance to the next 16-byte boundary: a base ending in hex 4 skips 12 bytes, an aligned one
    // skips none.
    usize skip = (16 - (bv & 15)) & 15;
    skip += HEAP_SKEW;
    heap.base = static_cast<u8 *>(base) + skip;
    heap.limit = (tv > bv + skip) ? tv - (bv + skip) : 0;
    heap.used = 0;
    heap_pool = mem_pool{nullptr, nullptr, POOL_NONE, 0, 0};
    heap_counters = alloc_counters{0, 0};
    heap_poison(heap.base, heap.limit);
}

void *heap_grow(usize n)
{
    // used never exceeds limit, so the subtraction cannot wrap, whereas used + n could.
    if (n > heap.limit - heap.used) {
        err_no = E_NOMEM;
        return nullptr;
    }
    u8 *p = heap.base + heap.used;
    heap_unpoison(p, n);
    memset(p, 0, n);
    heap.used += n;
    return p;
}

void pool_extend(mem_pool *pool, void *area, usize n)
{
    auto *a = static_cast<u8 *>(area);
    if (!pool->base) {
        pool->base = a;
        pool->end = a + n;
        pool->first = POOL_NONE;
        // A new area is counted as used and is not on the free list. The caller must pass it to
        // pool_free before pool_alloc can hand it out.
        pool->total = pool->used = static_cast<u32>(n);
        return;
    }
    if (ptr_value(a) < ptr_value(pool->base)) {
        // Offsets are relative to the base: shift every link by the distance moved.
        u32 shift = static_cast<u32>(pool->base - a);
        pool->base = a;
        if (pool->first != POOL_NONE) {
            pool->first += shift;
            // off is already relative to the new base, while the stored links still hold old
            // offsets, so each link is read before it is shifted. If the base moves down by 4096,
            // a chunk at offset 64 is found at 4160.
            for (u32 off = pool->first; off != POOL_NONE;) {
                u32 next = rec_next(pool, off);
                if (next != POOL_NONE)
                    rec_set_next(pool, off, next + shift);
                off = next == POOL_NONE ? POOL_NONE : next + shift;
            }
        }
    }
    if (ptr_value(a + n) > ptr_value(pool->end))
        pool->end = a + n;
    pool->total += static_cast<u32>(n);
    pool->used += static_cast<u32>(n);
}

void *pool_alloc(mem_pool *pool, usize bytes)
{
    u32 n = round8(bytes);
    if (n == 0 || !pool->base || n > pool->total - pool->used)
        return nullptr;
    u32 prev = POOL_NONE;
    for (u32 off = pool->first; off != POOL_NONE; prev = off, off = rec_next(pool, off)) {
        u32 size = rec_size(pool, off);
        if (size < n)
            continue;
        u32 replacement = rec_next(pool, off);
        // The front of the chunk is taken and the rest stays in its place in the list. A request
        // for 20 bytes rounds to 24, so a 64-byte chunk at offset 0 leaves 40 bytes at 24. Sizes
        // are multiples of 8, so a remainder has room for its record.
        if (size > n) {
            replacement = off + n;
            rec_set(pool, replacement, rec_next(pool, off), size - n);
        }
        if (prev == POOL_NONE)
            pool->first = replacement;
        else
            rec_set_next(pool, prev, replacement);
        pool->used += n;
        u8 *p = pool->base + off;
        heap_unpoison(p, n);
        return p;
    }
    return nullptr;
}

// bytes must be the size given to pool_alloc, since the pool records no size for used blocks. The
// walk finds the neighbours in address order and panics if the range overlaps a free chunk.
void pool_free(mem_pool *pool, void *ptr, usize bytes)
{
    u32 n = round8(bytes);
    if (n == 0)
        return;
    usize pv = ptr_value(ptr), bv = ptr_value(pool->base), ev = ptr_value(pool->end);
    if (!pool->base || pv < bv || pv > ev || n > ev - pv || ((pv - bv) & 7))
        loader_panic("zfree(%p,%d): wild pointer", ptr, static_cast<int>(n));
    u32 p = static_cast<u32>(pv - bv);
    u32 prev = POOL_NONE, off = pool->first;
    while (off != POOL_NONE) {
        u32 size = rec_size(pool, off);
        if (p >= off && p < off + size)
            loader_panic("zfree(%p,%d): corrupt memlist2", ptr, static_cast<int>(n));
        if (off >= p) {
            if (off < p + n)
                loader_panic("zfree(%p,%d): corrupt memlist1", ptr, static_cast<int>(n));
            break;
        }
        prev = off;
        off = rec_next(pool, off);
    }
    pool->used -= n;

    // The following chunk is absorbed first, so that a merge with the preceding one then takes in
    // all three.
    u32 next = off, size = n;
    if (off != POOL_NONE && off == p + n) {
        size += rec_size(pool, off);
        next = rec_next(pool, off);
    }
    u32 merged;
    if (prev != POOL_NONE && prev + rec_size(pool, prev) == p) {
        rec_set_size(pool, prev, rec_size(pool, prev) + size);
        rec_set_next(pool, prev, next);
        merged = prev;
    } else {
        rec_set(pool, p, next, size);
        if (prev == POOL_NONE)
            pool->first = p;
        else
            rec_set_next(pool, prev, p);
        merged = p;
    }
    heap_poison(pool->base + merged, rec_size(pool, merged));
}

void pool_stats(mem_pool *pool)
{
    u32 free_total = 0, frag_count = 0, frag_bytes = 0;
    for (u32 off = pool->base ? pool->first : POOL_NONE; off != POOL_NONE; off = rec_next(pool, off)) {
        u32 size = rec_size(pool, off);
        free_total += size;
        // A free chunk that touches the end of the pool is not counted as a fragment.
        if (pool->base + off + size != pool->end) {
            ++frag_count;
            frag_bytes += size;
        }
    }
    printf("%d bytes reserved", static_cast<int>(pool->total));
    printf(" %d bytes allocated\n%d fragments (%d bytes fragmented)\n",
           static_cast<int>(pool->total - free_total), static_cast<int>(frag_count),
           static_cast<int>(frag_bytes));
}

namespace {

// True when data could be the data of a block: inside the grown heap, past a header.
bool in_heap(const void *data)
{
    usize v = ptr_value(data), b = ptr_value(heap.base);
    return heap.base && v >= b + 12 && v < b + heap.used;
}

}  // namespace

#ifndef LDR_FREESTANDING
int mem_fail_after = -1;
#endif

void *mem_alloc(usize n, const char *, int)
{
#ifndef LDR_FREESTANDING
    // With 2, two calls succeed and the third fails; the counter is then -1, which switches the
    // hook off.
    if (mem_fail_after >= 0 && mem_fail_after-- == 0) {
        err_no = E_NOMEM;
        return nullptr;
    }
#endif
    if (n > 0x7FFFFFFFu) {
        err_no = E_NOMEM;
        return nullptr;
    }
    u32 size = static_cast<u32>(n) + HEAP_OVERHEAD;
    u8 *blk;
    while (!(blk = static_cast<u8 *>(pool_alloc(&heap_pool, size)))) {
        // Growth is in 4096-byte steps: 5000 bytes plus overhead is 5013, which takes 8192. The
        // freed area may also merge with a free chunk just below it.
        usize grow = (usize{size} + 4095) & ~usize{4095};
        void *area = heap_grow(grow);
        if (!area)
            return nullptr;
        pool_extend(&heap_pool, area, grow);
        pool_free(&heap_pool, area, grow);
    }
    if (++heap_counters.live > heap_counters.max)
        heap_counters.max = heap_counters.live;
    // The header holds the size, a zero word and the guard; the data follows at 12. For 100 bytes,
    // size is 113, the tail guard sits at offset 112 and the pool takes 120. A request for 0 still
    // gets a block of its own.
    raw_store32(blk, size);
    raw_store32(blk + 4, 0);
    raw_store32(blk + 8, HEAP_GUARD_LIVE);
    raw_store8(blk + size - 1, HEAP_TAIL_LIVE);
    heap_poison(blk, 12);
    heap_poison(blk + size - 1, round8(size) - (size - 1));
    return blk + 12;
}

void mem_free(void *data, const char *file, int line)
{
    if (!data)
        return;
    if (!file)
        file = "unknown";
    // A pointer outside the heap has no header to read: it fails the first guard check.
    if (!in_heap(data))
        loader_panic("free: guard1 fail @ %p from %s:%d", data, file, line);
    u8 *blk = static_cast<u8 *>(data) - 12;
    // The guard lies beyond the 8 bytes a free-chunk record overwrites, so a second free still
    // finds the freed mark as long as the memory has not been reused.
    u32 guard = raw_load32(blk + 8);
    if (guard == HEAP_GUARD_FREED) {
        printf("free: duplicate free @ %p from %s:%d\n", data, file, line);
        return;
    }
    if (guard != HEAP_GUARD_LIVE)
        loader_panic("free: guard1 fail @ %p from %s:%d", data, file, line);
    raw_store32(blk + 8, HEAP_GUARD_FREED);
    u32 size = raw_load32(blk);
    // The size word is checked against the break before it is used to locate the tail byte.
    usize room = ptr_value(heap.base) + heap.used - ptr_value(blk);
    if (size < HEAP_OVERHEAD || size > room)
        loader_panic("free: guard2 fail @ %p + %d from %s:%d", data, static_cast<int>(size - 12), file, line);
    u8 tail = raw_load8(blk + size - 1);
    if (tail == HEAP_TAIL_FREED) {
        printf("free: duplicate2 free @ %p from %s:%d\n", data, file, line);
        return;
    }
    if (tail != HEAP_TAIL_LIVE)
        loader_panic("free: guard2 fail @ %p + %d from %s:%d", data, static_cast<int>(size - 12), file, line);
    raw_store8(blk + size - 1, HEAP_TAIL_FREED);
    pool_free(&heap_pool, blk, size);
    --heap_counters.live;
}

void *mem_calloc(usize count, usize size, const char *file, int line)
{
    // Dividing first keeps the product from wrapping; a size of 0 skips the division.
    if (size && count > 0x7FFFFFFFu / size) {
        err_no = E_NOMEM;
        return nullptr;
    }
    void *p = mem_alloc(count * size, file, line);
    // Only fresh memory from heap_grow is zeroed; a recycled chunk still holds old contents.
    if (p)
        memset(p, 0, count * size);
    return p;
}

void *mem_realloc(void *data, usize n, const char *file, int line)
{
    // A new block is taken even when shrinking, so both exist for a moment. On failure the old
    // block stays valid and still belongs to the caller.
    void *fresh = mem_alloc(n, file, line);
    if (!fresh)
        return nullptr;
    if (data) {
        if (in_heap(data) && raw_load32(static_cast<u8 *>(data) - 4) == HEAP_GUARD_LIVE) {
            // The stored size includes the overhead. Going from 100 bytes to 40 copies 40.
            usize old = raw_load32(static_cast<u8 *>(data) - 12) - HEAP_OVERHEAD;
            memcpy(fresh, data, old < n ? old : n);
        }
        mem_free(data, file, line);
    }
    return fresh;
}

void mem_stats()
{
    printf("Active Allocations: %d/%d\n", heap_counters.live, heap_counters.max);
    pool_stats(&heap_pool);
}

// The copy comes from the guarded heap and must be released with mem_free.
char *strdup(const char *s, const char *file, int line)
{
    if (!s)
        return nullptr;
    usize n = strlen(s) + 1;
    auto *p = static_cast<char *>(mem_alloc(n, file, line));
    if (p)
        memcpy(p, s, n);
    return p;
}

namespace {
int spinner_counter;
}

void spinner_step()
{
    putchar("|/-\\"[spinner_counter % 4]);
    ++spinner_counter;
    // The backspace puts the cursor back on the character, so the next step overwrites it.
    putchar('\b');
}

}  // namespace ldr
