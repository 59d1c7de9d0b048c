// The command table and the core's own commands.
#include "bios/biosmem.h"
#include "common/bcache.h"
#include "common/bootstrap.h"
#include "common/loader.h"

namespace ldr {

const command_def command_table[] = {
    {"reboot", "reboot the system", command_reboot, 0},
    {"heap", "show heap usage", command_heap, 0},
    {"smap", "show BIOS SMAP", command_smap, 0},
    {"bcachestat", "get disk block cache stats", command_bcachestat, 0},
};
const int command_count = sizeof command_table / sizeof command_table[0];

const command_def *command_find(const char *name)
{
    for (const command_def &c : command_table)
        if (strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

int command_reboot(int, char *[])
{
    devices_cleanup();
    printf("Rebooting...\n");
    delay(1000000);
    loader_exit(0);
}

int command_heap(int, char *[])
{
    mem_stats();
    printf("heap base at %p, top at %p, upper limit at %p\n", heap_bottom, heap_grow(0), heap_top);
    return 0;
}

}  // namespace ldr
