// A fresh stand-in machine, heap and loader state, for the tests and the fuzz targets.
#pragma once

#include <string>

#include "bios/biosdisk.h"
#include "bios/firmware.h"
#include "bios/platform.h"
#include "common/bcache.h"
#include "common/console.h"
#include "common/interp.h"
#include "common/loader.h"
#include "common/pnp.h"
#include "fs/file.h"
#include "sim.h"

namespace ldrtest {

// Machine from config text; the heap spans 1 MiB at physical 0x200000. False with a
// message when the configuration is refused.
inline bool reset_machine(const std::string &config, bool with_heap, std::string *err)
{
    if (!bsim::reset(config, err))
        return false;
    ldr::env_list = nullptr;
    ldr::opt = ldr::opt_state{1, 0, 0, nullptr, 1, ""};
    ldr::pager = ldr::pager_state{-1, 0};
    ldr::memset(&ldr::bios_regs, 0, sizeof ldr::bios_regs);
    ldr::bios_regs.eflags = ldr::EFL_INITIAL;
    // The video console active, as after a probe without the `console` variable.
    ldr::vidconsole.flags = ldr::C_PRESENTIN | ldr::C_PRESENTOUT | ldr::C_ACTIVEIN | ldr::C_ACTIVEOUT;
    ldr::comconsole.flags = 0;
    ldr::vidc_started = 1;
    ldr::comc = ldr::comconsole_state{0, 0};
    ldr::loader_clock = ldr::clock_state{-1, 0};
    ldr::interp_reset();
    ldr::pnp_devices = nullptr;  // records of an earlier heap
    ldr::isapnp_readport = 0;
    ldr::pnpbios_low = nullptr;  // the arena starts over
    if (with_heap) {
        // 1 MiB at 0x200000, or inside the image range on a machine without that much.
        bool big = bsim::ram_size() >= 0x300000;
        ldr::heap_bottom = ldr::ptr_of(big ? 0x200000 : 0x30000);
        ldr::heap_top = ldr::ptr_of(big ? 0x300000 : 0x60000);
        ldr::heap_set(ldr::heap_bottom, ldr::heap_top);
    }
    return true;
}

// On a fresh machine: no open files, a cache of 128 x 512 and the disks probed.
inline bool reset_disks()
{
    ldr::bcache = ldr::bcache_state{0, 0, nullptr, nullptr, nullptr, 0, -1, 0, {}};
    for (auto &s : ldr::file_slots)
        s = ldr::file_slot{};
    ldr::bd_stats = {};
    ldr::mem_fail_after = -1;
    if (ldr::bcache_init(128, 512) != 0)
        return false;
    ldr::bd_init();
    bsim::clear_transcripts();
    return true;
}

}  // namespace ldrtest
