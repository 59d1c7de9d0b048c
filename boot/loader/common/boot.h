// Boot and autoboot: the kernel search over `bootfile` and the countdown.
#pragma once

namespace ldr {

int kernel_search(int argc, char *argv[]);  // 1 when a kernel was loaded
int autoboot_countdown(int delay, const char *prompt);
void boot_reset();  // test hook: forgets the automatic-boot mark

}  // namespace ldr
