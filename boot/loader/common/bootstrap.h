// Routines the start-up sequence calls, in the order it calls them.
#pragma once

#include "bios/firmware.h"
#include "common/boot_flags.h"
#include "common/console.h"
#include "stand/types.h"

namespace ldr {

void pxe_set_structure(void *pxe);
int bc_add(int bios_drive);  // 0, or -1 when the table is full or the BIOS refuses
int bc_bios_to_unit(int bios_drive);
void devices_init();
void devices_cleanup();

// Boot device as the start-up information describes it.
enum class boot_dev_kind { disk, cd, pxe };
struct boot_dev_guess {
    boot_dev_kind kind;
    int unit_word;  // cd: the boot device word (BIOS drive); pxe: 0
    int drive;      // disk: BIOS drive, -1 when unknown
    int slice;      // -1 when none
    int partition;
};
boot_dev_guess guess_boot_device(u32 bootdev, u32 boot_kind, const u8 *bootinfo);
void currdev_set(const boot_dev_guess &guess);

// Console choice from the boot flags; none leaves `console` unchanged.
const char *console_from_flags(u32 flags);

}  // namespace ldr
