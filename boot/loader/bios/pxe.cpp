// The `pxe` device: files over the PXE firmware's UDP service. Until it is built the
// device opens nothing and the PXE structure the monitor hands over is ignored.
#include "common/bootstrap.h"
#include "common/devopen.h"
#include "common/loader.h"

namespace ldr {

namespace {

int pxe_strategy(void *, int, s64, usize, void *, usize *) { return E_NXIO; }
int pxe_open(file_slot *, dev_desc *) { return E_NXIO; }
int pxe_dev_close(file_slot *) { return 0; }
void pxe_dev_print(int) {}

}  // namespace

dev_switch pxe_dev = {"pxe",         DEV_NET, nullptr,       pxe_strategy, pxe_open,
                      pxe_dev_close, noioctl, pxe_dev_print, nullptr};

void pxe_set_structure(void *) {}

}  // namespace ldr
