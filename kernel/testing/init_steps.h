#pragma once
// Init steps: what the image's init process (pid 1) runs at start, in registration order.
// A step returns "" when it went well, else why it failed; `say` prints a detail line.
#include <functional>
#include <string>
#include <vector>
#include "testing/harness.h"

namespace ktest {

using InitStepFn = std::function<std::string(Proc &init, const std::function<void(const std::string &)> &say)>;

struct InitStep {
  std::string name;
  InitStepFn run;
};

void register_init_step(const std::string &name, InitStepFn fn);
const std::vector<InitStep> &init_steps();

// Registers a step from a static initialiser: `static ktest::InitStepRegistrar r("name", fn);`
struct InitStepRegistrar {
  InitStepRegistrar(const char *name, InitStepFn fn) { register_init_step(name, std::move(fn)); }
};

// Ends every remaining user task (SIGKILL), letting init reap its children.
void end_remaining_tasks(Proc &init);

}  // namespace ktest
