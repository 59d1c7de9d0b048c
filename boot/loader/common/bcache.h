// Write-through cache of disk blocks between a device's strategy and its transfers.
#pragma once

#include "common/devopen.h"

namespace ldr {

struct bcache_ctl {
    s64 block;  // -1 empty
    u32 stamp;  // seconds, or BC_NEVER
    s32 use;    // -1 empty; lowest is least recently used
};
constexpr u32 BC_NEVER = 0x7FFFFFFF;
constexpr s64 BC_PINNED_LAST = 33;  // blocks 0-33 never expire
constexpr u32 BC_LIFETIME = 30;     // seconds
constexpr int BC_MAX_BLOCKS = 16;   // larger requests bypass the cache

struct bcache_stats {
    u32 ops, bypasses, hits, misses, flushes;
};

struct bcache_state {
    int nblks;
    int blksz;
    u8 *data;
    bcache_ctl *ctl;
    u8 *miss;
    usize miss_bytes;
    int unit;
    u32 next_use;
    bcache_stats st;
};
extern bcache_state bcache;

int bcache_init(int nblks, int blksz);
int bcache_strategy(strategy_fn below, void *devdata, int unit, int rw, s64 blk, usize size, void *buf,
                    usize *rsize);
void bcache_flush();
int command_bcachestat(int argc, char *argv[]);

}  // namespace ldr
