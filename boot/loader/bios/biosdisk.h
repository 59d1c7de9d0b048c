// BIOS disks: the `disk` device, INT 13h transfers and the partition tables.
#pragma once

#include "common/devopen.h"

namespace ldr {

constexpr int BD_MAX_DISKS = 31;
// Disk flags, in the table entry and the open-disk record.
constexpr int BD_MODEEDD1 = 0x1, BD_MODEEDD3 = 0x2, BD_FLOPPY = 0x4, BD_LABELOK = 0x8, BD_PARTTABOK = 0x10,
              BD_GPTOK = 0x20;

struct bdinfo {
    int unit;  // BIOS unit
    int flags;
};
extern bdinfo bdinfo_table[BD_MAX_DISKS];
extern int nbdinfo;

struct gpt_part {
    int index;  // 1-based position in the on-disk table
    u8 type[16];
    u64 start;
    u64 end;
};

constexpr int BD_LABEL_COPY = 276;  // label header and its first 8 partitions
constexpr int BD_MAX_SLICES = 32;

struct open_disk {
    int disk;
    int unit;
    int cyl, hds, sec;
    u64 sectors;  // addressable sectors: C x H x S, or the EDD drive parameters' count
    s64 boff;
    int flags;
    // MBR view
    u8 label[BD_LABEL_COPY];
    int nslices;
    u8 slicetab[BD_MAX_SLICES * 16];
    // GPT view
    int nparts;
    gpt_part *parts;
};

// Transfer counters kept by bd_io for tests and the benchmark.
struct bd_counters {
    u64 bounce_copies;
};
extern bd_counters bd_stats;

int bd_init();
int bd_open(file_slot *f, dev_desc *dev);
int bd_close(file_slot *f);
int bd_strategy(void *devdata, int rw, s64 blk, usize size, void *buf, usize *rsize);
int bd_do_strategy(void *devdata, int rw, s64 blk, usize size, void *buf, usize *rsize);
void bd_print(int verbose);
int bd_bios_to_unit(int biosdev);

int bd_open_disk(dev_desc *dev);
void bd_close_disk(open_disk *od);
int bd_io(open_disk *od, s64 sector, int count, void *buf, bool write);
const char *format_size(u64 sectors);

}  // namespace ldr
