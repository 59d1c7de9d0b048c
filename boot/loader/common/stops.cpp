// The loader's fatal stop and its exit to the monitor.
#include "bios/platform.h"
#include "common/loader.h"

namespace ldr {

void loader_exit(int code) { monitor_exit(code); }

void loader_panic(const char *fmt, ...)
{
    printf("panic: ");
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    printf("\n");
    printf("--> Press a key on the console to reboot <--\n");
    getchar();
    printf("Rebooting...\n");
    loader_exit(1);
}

}  // namespace ldr
