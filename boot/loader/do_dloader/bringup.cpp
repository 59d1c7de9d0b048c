// Stand-ins for the parts of the start-up sequence that are not here yet, and a minimal
// command loop. Each does the least its caller needs and prints nothing.
#include "bios/platform.h"
#include "common/bootstrap.h"
#include "common/loader.h"

namespace ldr {

void flags_to_vars(u32) {}
void cons_probe() {}
void bcache_init(int, int) {}
void pxe_set_structure(void *) {}
void bc_add(int) {}
void devices_init() {}
void devices_cleanup() {}
void acpi_probe() {}
void smbios_probe() {}
void smap_probe() {}
void currdev_set(const boot_dev_guess &) {}

// Console stand-ins: the same BIOS calls the video console makes.
int putchar(int ch)
{
    if (ch == '\n')
        putchar('\r');
    bios_regs.ctl = 0;
    bios_regs.addr = 0x10;
    bios_regs.eax = 0x0E00 | (ch & 0xFF);
    bios_regs.ebx = 7;
    bios_call(&bios_regs);
    return ch;
}

int ischar()
{
    bios_regs.ctl = V86_FLAGS;
    bios_regs.addr = 0x16;
    bios_regs.eax = 0x0100;
    bios_call(&bios_regs);
    return (bios_regs.eflags & EFL_ZF) ? 0 : 1;
}

int getchar()
{
    while (!ischar()) {
    }
    bios_regs.ctl = 0;
    bios_regs.addr = 0x16;
    bios_regs.eax = 0x0000;
    bios_call(&bios_regs);
    return static_cast<int>(bios_regs.eax & 0xFF);
}

void interact()
{
    static char line[256];
    static char *argv[21];
    for (;;) {
        console_getline(line, sizeof line);
        int argc = 0;
        for (char *p = line; *p && argc < 20;) {
            while (*p == ' ' || *p == '\t')
                *p++ = '\0';
            if (!*p)
                break;
            argv[argc++] = p;
            while (*p && *p != ' ' && *p != '\t')
                ++p;
        }
        argv[argc] = nullptr;
        if (argc == 0)
            continue;
        const command_def *cmd = command_find(argv[0]);
        if (!cmd) {
            printf("unknown command\n");
            continue;
        }
        cmd->handler(argc, argv);
    }
}

}  // namespace ldr
