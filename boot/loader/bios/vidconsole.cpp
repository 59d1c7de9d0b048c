// Video console: BIOS teletype output and the BIOS keyboard.
#include "bios/platform.h"
#include "common/console.h"

namespace ldr {

// Prints characters through the BIOS teletype call and reads keys through the BIOS keyboard
// service, offering both to the generic console code through vidconsole.
int vidc_started;

namespace {

void vidc_probe(console *cp) { cp->flags |= C_PRESENTIN | C_PRESENTOUT; }

void vidc_rawputchar(int ch)
{
    bios_regs.ctl = 0;
    bios_regs.addr = 0x10;
    bios_regs.eax = 0x0E00 | (ch & 0xFF);
    bios_regs.ebx = 7;
    bios_call(&bios_regs);
}

void vidc_output(int ch)
{
    // A tab becomes eight blanks whatever the cursor column is.
    if (ch == '\t') {
        for (int i = 0; i < 8; ++i)
            vidc_rawputchar(' ');
        return;
    }
    vidc_rawputchar(ch);
}

int vidc_ready()
{
    bios_regs.ctl = V86_FLAGS;
    bios_regs.addr = 0x16;
    bios_regs.eax = 0x0100;
    bios_call(&bios_regs);
    // The BIOS sets the zero flag when no key is waiting; the key itself stays queued.
    return (bios_regs.eflags & EFL_ZF) ? 0 : 1;
}

int vidc_input()
{
    // The read call below waits for a key, so this check is what keeps input from blocking.
    if (!vidc_ready())
        return -1;
    bios_regs.ctl = 0;
    bios_regs.addr = 0x16;
    bios_regs.eax = 0x0000;
    bios_call(&bios_regs);
    return static_cast<int>(bios_regs.eax & 0xFF);
}

int vidc_init(int arg)
{
    // A repeated init with 0 returns here, so activating the console again does not discard typed
    // keys.
    if (vidc_started && !arg)
        return 0;
    vidc_started = 1;
    // Drops at most ten stale keys, so a held key can't keep the loop going.
    for (int i = 0; i < 10 && vidc_ready(); ++i)
        vidc_input();
    return 0;
}

}  // namespace

console vidconsole = {
    "vidconsole", "internal video/keyboard", 0, vidc_probe, vidc_init, vidc_output, vidc_input, vidc_ready};

}  // namespace ldr
