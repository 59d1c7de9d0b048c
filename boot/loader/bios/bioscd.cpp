// The `cd` device: the boot CD of a no-emulation CD boot. Until its reads are built it
// only remembers the boot drive, so that the loader core can name the boot device.
#include "common/bootstrap.h"
#include "common/devopen.h"
#include "common/loader.h"

namespace ldr {

namespace {

int bc_strategy(void *, int, s64, usize, void *, usize *) { return E_NXIO; }
int bc_open(file_slot *, dev_desc *) { return E_NXIO; }
int bc_close(file_slot *) { return 0; }
void bc_print(int) {}

int cd_boot_drive = -1;

}  // namespace

dev_switch cd_dev = {"cd", DEV_CD, nullptr, bc_strategy, bc_open, bc_close, noioctl, bc_print, nullptr};

void bc_add(int bios_drive) { cd_boot_drive = bios_drive; }
int bc_bios_to_unit(int bios_drive) { return bios_drive == cd_boot_drive ? 0 : -1; }

}  // namespace ldr
