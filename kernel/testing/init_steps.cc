/*
 * Collects named start-up steps in one shared list, and at the end kills leftover user tasks and
 * reaps init's children.
 */
#include "testing/init_steps.h"
#include "kernel/khost_internal.h"
#include "linux/sched.h"
#include "linux/syscalls.h"

namespace ktest {

// Built on first call, so static registrars in other files can append before main whatever their
// initialisation order.
static std::vector<InitStep> &steps() {
  static std::vector<InitStep> s;
  return s;
}

void register_init_step(const std::string &name, InitStepFn fn) { steps().push_back({name, std::move(fn)}); }
const std::vector<InitStep> &init_steps() { return steps(); }

void end_remaining_tasks(Proc &init) {
  for (auto *t : khost::task_list()) {
    if ((t->flags & PF_KTHREAD) || t == init.task() || t->exit_state) continue;
    // Keeps t valid through its own exit.
    get_task_struct(t);
    send_sig(SIGKILL, t, 1);
    khost_run_as(
        t, [](void *) { return 0L; }, nullptr, "halt");  // delivers SIGKILL: the task exits
    put_task_struct(t);
  }
  while (init.wait(-1, nullptr, 1 /* WNOHANG */) > 0) {
  }
}

}  // namespace ktest
