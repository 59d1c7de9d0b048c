// sendsocket's leak counters: live pair records and completion records.
#include "drivers/staging/tolva/kqueue/sendsocket_internal.h"
#include "linux/khost.h"

namespace {

long live_pairs(void) { return atomic_read(&ss_live_pairs); }
long live_completions(void) { return atomic_read(&ss_live_completions); }

struct Register {
  Register() {
    khost_register_leak_probe("sendsocket pair records", live_pairs);
    khost_register_leak_probe("sendsocket completion records", live_completions);
  }
} registered;

}  // namespace
