// The datamover's leak counters, read by the clean-kernel check: areas, containers, maps,
// pages, kernel chunks and their bytes must all be gone on a clean kernel.
#include "drivers/staging/tolva/kqueue/datamover_internal.h"
#include "linux/khost.h"

namespace {

template <int Idx>
long stat(void) {
  return (long)dm_stat_read(Idx);
}

struct Register {
  Register() {
    khost_register_leak_probe("datamover areas", stat<DM_STAT_AREAS>);
    khost_register_leak_probe("datamover maps", stat<DM_STAT_MAPS>);
    khost_register_leak_probe("datamover containers", stat<DM_STAT_CONTAINERS>);
    khost_register_leak_probe("datamover pages", stat<DM_STAT_PAGES>);
    khost_register_leak_probe("datamover kernel chunks", stat<DM_STAT_KCHUNKS>);
    khost_register_leak_probe("datamover kernel chunk bytes", stat<DM_STAT_KCHUNK_BYTES>);
  }
} registered;

}  // namespace
