// Start-up sequence: size memory, place the heap, bring every part up in order, then
// hand over to the interactive loop.
#include "bios/biosdisk.h"
#include "bios/biosmem.h"
#include "bios/platform.h"
#include "common/bcache.h"
#include "common/bootstrap.h"
#include "common/devopen.h"
#include "common/interp.h"
#include "common/loader.h"
#include "do_dloader/build_info.h"

namespace ldr {

// Turns the start-up words in args into a running loader: memory and heap first, then consoles,
// block cache, devices and the current device, and last the prompt loop. loader_main drives the
// whole sequence, and its order matters because later steps use what earlier ones set up. The boot
// device is settled in two stages: guess_boot_device only decodes the words, and currdev_set, run
// after devices_init, turns the guess into a unit and publishes it as currdev and loaddev. The
// heap bounds and the archsw hooks are global.
arch_switch archsw;
void *heap_bottom;
void *heap_top;

namespace {

void store32(u8 *p, u32 v) { memcpy(p, &v, 4); }

}  // namespace

// BF_MULTIPLE is tested first, so it wins over the other two, and BF_SERIAL then only decides
// which console is named first. BF_SERIAL in turn wins over BF_MUTE. A null result means none of
// the three is set, and loader_main then does not touch the console variable.
const char *console_from_flags(u32 flags)
{
    if (flags & BF_MULTIPLE)
        return (flags & BF_SERIAL) ? "comconsole vidconsole" : "vidconsole comconsole";
    if (flags & BF_SERIAL)
        return "comconsole";
    if (flags & BF_MUTE)
        return "nullconsole";
    return nullptr;
}

boot_dev_guess guess_boot_device(u32 bootdev, u32 boot_kind, const u8 *bootinfo)
{
    boot_dev_guess g{boot_dev_kind::disk, 0, -1, -1, 0};
    if (!bootinfo) {
        if (boot_kind & 1) {
            g.kind = boot_dev_kind::cd;
            g.unit_word = static_cast<int>(bootdev);
        } else if (boot_kind & 2) {
            g.kind = boot_dev_kind::pxe;
        }
        return g;
    }
    // The word is decoded only when its top four bits are 0xA. For example 0xA0210000 has slice
    // field 2, giving slice 1, and partition 0; if byte 53 of bootinfo is zero, unit field 1 makes
    // the drive 0x81.
    if ((bootdev >> 28) == 0xA) {
        g.slice = static_cast<int>((bootdev >> 20) & 0xFF) - 1;
        g.partition = static_cast<int>((bootdev >> 8) & 0xFF);
        g.drive = bootinfo[53];
        if (g.drive == 0 && (bootdev & 0xFF) != 2)
            g.drive = 0x80 + static_cast<int>((bootdev >> 16) & 0xF);
    }
    return g;
}

void devices_init()
{
    for (int i = 0; dev_switch_table[i]; ++i)
        if (dev_switch_table[i]->init)
            dev_switch_table[i]->init();
}

void devices_cleanup()
{
    for (int i = 0; dev_switch_table[i]; ++i)
        if (dev_switch_table[i]->cleanup)
            dev_switch_table[i]->cleanup();
}

void currdev_set(const boot_dev_guess &g)
{
    dev_desc d{&bios_disk, DEV_DISK, 0, nullptr, g.slice, g.partition};
    if (g.kind == boot_dev_kind::cd) {
        d = dev_desc{&cd_dev, DEV_CD, bc_bios_to_unit(g.unit_word), nullptr, -1, -1};
    } else if (g.kind == boot_dev_kind::pxe) {
        d = dev_desc{&pxe_dev, DEV_NET, 0, nullptr, -1, -1};
    } else {
        // The unit lookup depends on the disks already probed, so this must run after
        // devices_init. A negative answer falls back to unit 0 to leave currdev with a usable
        // name.
        d.unit = bd_bios_to_unit(g.drive);
        if (d.unit < 0) {
            printf("Can't work out which disk we are booting from.\n"
                   "Guessed BIOS device 0x%x not found by probes, defaulting to disk0:\n",
                   static_cast<unsigned>(g.drive));
            d.unit = 0;
        }
    }
    const char *name = dev_format(&d);
    var_store("currdev", ENV_VOLATILE, name, currdev_hook, var_refuse);
    var_store("loaddev", ENV_VOLATILE, name, var_refuse, var_refuse);
}

int loader_main(const u32 *args)
{
    // 1. start-up information
    u32 flags = args[0];
    u32 bootdev = args[1];
    u32 boot_kind = args[2];
    u32 pxe = args[3];
    u8 *bootinfo = args[5] ? static_cast<u8 *>(ptr_of(args[5])) : nullptr;

    // 2. monitor register block
    memset(&bios_regs, 0, sizeof bios_regs);
    bios_regs.eflags = EFL_INITIAL;

    // 3-4. memory and heap
    mem_probe();
    // With a high heap, load_ceiling is pulled down to the heap's base to keep the two apart.
    // Without one, the heap runs from the end of the image to the top of base memory.
    if (bios_mem.high_heap_size) {
        heap_bottom = ptr_of(bios_mem.high_heap_base);
        heap_top = static_cast<u8 *>(heap_bottom) + bios_mem.high_heap_size;
        if (bios_mem.high_heap_base < bios_mem.load_ceiling)
            bios_mem.load_ceiling = bios_mem.high_heap_base;
    } else {
        heap_bottom = image_end();
        heap_top = ptr_of(bios_mem.basemem);
    }
    heap_set(heap_bottom, heap_top);

    // 5-7. boot flags and consoles
    flags_to_vars(flags);
    if (const char *cons = console_from_flags(flags))
        var_set("console", cons, 1);
    cons_probe();

    // 8-11. block cache, boot devices, hooks, device inits
    bcache_init(128, 512);
    // Done before devices_init, so that the PXE structure or the CD's BIOS number is in place when
    // the device init routines run.
    if (!bootinfo) {
        if (boot_kind & 2)
            pxe_set_structure(pxe ? ptr_of(pxe) : nullptr);
        else if (boot_kind & 1)
            bc_add(static_cast<int>(bootdev));
    }
    archsw.autoload_hook = autoload_hook;
    archsw.get_dev = get_dev;
    archsw.loader_copyin = loader_copyin;
    archsw.loader_copyout = loader_copyout;
    archsw.loader_readin = loader_readin;
    archsw.port_in8 = port_in8;
    archsw.port_out8 = port_out8;
    devices_init();

    // 12. memory report
    u32 base_kb = bios_mem.basemem / 1024, ext_kb = bios_mem.extmem / 1024;
    printf("BIOS %ukB/%ukB available memory\n", base_kb, ext_kb);
    if (bootinfo) {
        store32(bootinfo + 56, base_kb);
        store32(bootinfo + 60, ext_kb);
    }

    // 13-14. firmware tables and banner
    acpi_probe();
    smbios_probe();
    printf("\n");
    printf("%s, Revision %s\n", "Tolva/x86 bootstrap loader", "1.1");
    printf("(%s, %s)\n", build_who, build_date);

    // 15-17. current device, pager size, memory map
    currdev_set(guess_boot_device(bootdev, boot_kind, bootinfo));
    var_set("LINES", "24", 1);
    smap_probe();

    // 18.
    prompt_loop();
}

}  // namespace ldr
