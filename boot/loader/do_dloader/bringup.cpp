// Stand-ins for the parts of the start-up sequence that are not here yet (CD and
// network devices), and a minimal command loop.
#include "bios/platform.h"
#include "common/bootstrap.h"
#include "common/devopen.h"
#include "common/loader.h"

namespace ldr {

namespace {

int no_device_strategy(void *, int, s64, usize, void *, usize *) { return E_NXIO; }
int no_device_open(file_slot *, dev_desc *) { return E_NXIO; }
int no_device_close(file_slot *) { return 0; }
void no_device_print(int) {}

int cd_boot_drive = -1;

}  // namespace

dev_switch cd_dev = {"cd", DEV_CD, nullptr, no_device_strategy, no_device_open, no_device_close, noioctl,
                     no_device_print, nullptr};
dev_switch pxe_dev = {"pxe", DEV_NET, nullptr, no_device_strategy, no_device_open, no_device_close, noioctl,
                      no_device_print, nullptr};

void pxe_set_structure(void *) {}
void bc_add(int bios_drive) { cd_boot_drive = bios_drive; }
int bc_bios_to_unit(int bios_drive) { return bios_drive == cd_boot_drive ? 0 : -1; }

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
