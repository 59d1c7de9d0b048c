// The BIOS memory map kept for the `smap` command, and the loader's clock.
#include "bios/biosmem.h"
#include "bios/firmware.h"
#include "bios/platform.h"
#include "common/loader.h"

namespace ldr {

// Asks the BIOS for its memory map one descriptor per call, gathers the replies in a temporary
// list and copies them into the arrays in smap, which command_smap prints. The rest turns the BIOS
// real-time clock into a count of seconds that carries on over midnight, with loader_clock holding
// the last reading and the day count between calls. Both parts pass registers through the shared
// bios_regs, so results must be read before the next BIOS call.
smap_copy smap;

namespace {

struct smap_reply {
    smap_entry entry;
    u32 attr;
    smap_reply *next;
};

u8 *smap_buffer24;  // 24 bytes below 1 MiB

}  // namespace

void smap_probe()
{
    if (!smap_buffer24)
        smap_buffer24 = static_cast<u8 *>(lowmem_alloc(24, 16));
    // tail points at the link to fill next, so replies stay in BIOS order without a walk of the
    // list.
    smap_reply *head = nullptr, **tail = &head;
    int count = 0;
    bool all_attrs = true;
    u32 cont = 0;
    do {
        segoff so = real_segoff_of(smap_buffer24, 24);
        bios_regs.ctl = V86_FLAGS;
        bios_regs.addr = 0x15;
        bios_regs.eax = 0xE820;
        bios_regs.ebx = cont;
        bios_regs.ecx = 24;
        bios_regs.edx = SMAP_SIG;
        bios_regs.es = so.seg;
        bios_regs.edi = so.off;
        bios_call(&bios_regs);
        u32 len = bios_regs.ecx;
        // A carry, a missing signature or an odd length ends the scan, but the entries gathered so
        // far are kept.
        if ((bios_regs.eflags & EFL_CF) || bios_regs.eax != SMAP_SIG || len < 20 || len > 24)
            break;
        auto *r = static_cast<smap_reply *>(mem_alloc(sizeof(smap_reply)));
        if (!r)
            break;
        memcpy(&r->entry.base, smap_buffer24, 8);
        memcpy(&r->entry.length, smap_buffer24 + 8, 8);
        memcpy(&r->entry.type, smap_buffer24 + 16, 4);
        r->attr = 0;
        // A 20-byte reply carries no attribute word, and one such reply drops the attribute array
        // for the whole map.
        if (len == 24)
            memcpy(&r->attr, smap_buffer24 + 20, 4);
        else
            all_attrs = false;
        r->next = nullptr;
        *tail = r;
        tail = &r->next;
        ++count;
        cont = bios_regs.ebx;
    } while (cont != 0);

    if (count) {
        smap.entries = static_cast<smap_entry *>(mem_alloc(sizeof(smap_entry) * static_cast<usize>(count)));
        smap.attrs = (smap.entries && all_attrs)
                         ? static_cast<u32 *>(mem_alloc(sizeof(u32) * static_cast<usize>(count)))
                         : nullptr;
        // If the entry array can't be allocated the count stays 0, and command_smap then returns
        // 1.
        smap.count = smap.entries ? count : 0;
        int i = 0;
        for (smap_reply *r = head; r && smap.entries; r = r->next, ++i) {
            smap.entries[i] = r->entry;
            if (smap.attrs)
                smap.attrs[i] = r->attr;
        }
    }
    while (head) {
        smap_reply *next = head->next;
        mem_free(head);
        head = next;
    }
}

int command_smap(int, char *[])
{
    if (smap.count == 0 || !smap.entries)
        return 1;
    for (int i = 0; i < smap.count; ++i) {
        const smap_entry &e = smap.entries[i];
        if (smap.attrs)
            printf("SMAP type=%02x base=%016llx len=%016llx attr=%02x\n", e.type,
                   static_cast<unsigned long long>(e.base), static_cast<unsigned long long>(e.length),
                   smap.attrs[i]);
        else
            printf("SMAP type=%02x base=%016llx len=%016llx\n", e.type,
                   static_cast<unsigned long long>(e.base), static_cast<unsigned long long>(e.length));
    }
    return 0;
}

namespace {

// Two packed decimal digits: 0x59 gives 5 * 10 + 9 = 59.
int bcd(u32 v) { return static_cast<int>(((v >> 4) & 0xF) * 10 + (v & 0xF)); }

int rtc_seconds()
{
    bios_regs.ctl = V86_FLAGS;
    bios_regs.addr = 0x1A;
    bios_regs.eax = 0x0200;
    bios_call(&bios_regs);
    // Hours are in CH, minutes in CL and seconds in DH: 23:59:59 gives 82800 + 3540 + 59 = 86399.
    return bcd((bios_regs.ecx >> 8) & 0xFF) * 3600 + bcd(bios_regs.ecx & 0xFF) * 60 +
           bcd((bios_regs.edx >> 8) & 0xFF);
}

}  // namespace

clock_state loader_clock = {-1, 0};

int loader_time(int *out)
{
    int v = rtc_seconds();
    // Reads until two readings in a row agree, so a clock update between registers is not taken
    // for a time; the bound keeps a bad clock from hanging the loader.
    for (int i = 0; i < 1000; ++i) {
        int again = rtc_seconds();
        if (again == v)
            break;
        v = again;
    }
    // A day counter, so that time keeps growing across any number of midnights.
    if (loader_clock.last_of_day >= 0 && v < loader_clock.last_of_day)
        ++loader_clock.days;
    loader_clock.last_of_day = v;
    // After a last reading of 86399, a reading of 5 makes days 1 and the result 86405.
    int t = v + loader_clock.days * 86400;
    if (out)
        *out = t;
    return t;
}

}  // namespace ldr
