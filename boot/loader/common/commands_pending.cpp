// Rows of the command table whose commands are not built yet.
#include "common/interp.h"

namespace ldr {

static int not_yet(int, char *[])
{
    cmd_error_set("not available yet");
    return 1;
}

int command_boot(int argc, char *argv[]) { return not_yet(argc, argv); }
int command_autoboot(int argc, char *argv[]) { return not_yet(argc, argv); }
int command_load(int argc, char *argv[]) { return not_yet(argc, argv); }
int command_unload(int argc, char *argv[]) { return not_yet(argc, argv); }
int command_lsmod(int argc, char *argv[]) { return not_yet(argc, argv); }

// Automatic boot, once the boot commands exist.
void autoboot_once() {}

}  // namespace ldr
