// The event queue's leak counters, read by the clean-kernel check: live knotes and armed
// timer callouts must be gone on a clean kernel.
#include "drivers/staging/tolva/kqueue/kqueue_internal.h"
#include "linux/khost.h"

namespace {

long live_knotes(void) { return atomic_read(&kn_alloc_count); }
long armed_callouts(void) { return atomic_read(&kq_ncallouts); }

struct Register {
  Register() {
    khost_register_leak_probe("kn_alloc_count", live_knotes);
    khost_register_leak_probe("kq_ncallouts", armed_callouts);
  }
} registered;

}  // namespace
