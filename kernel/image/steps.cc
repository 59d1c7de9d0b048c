// The init steps of the kernel itself.
#include "testing/init_steps.h"
#include "linux/syscalls.h"

namespace {

const char *native_state(int nr) { return sys_call_table[nr] == sys_ni_syscall ? "empty" : "claimed"; }

const char *compat_state(int nr) {
  sys_call_ptr_t e = ia32_sys_call_table[nr];
  if (e == sys_ni_syscall) return "empty";
  return e == ia32_standin_entry(nr) ? "stand-in" : "claimed";
}

// Reports the nine slots 315 to 323 and returns an empty string, which main takes as a pass
// whatever the slots hold.
ktest::InitStepRegistrar syscall_slots("syscall-slots", [](ktest::Proc &, const auto &say) {
  for (int nr = 315; nr <= 323; nr++)
    say("slot " + std::to_string(nr) + ": native " + native_state(nr) + ", 32-bit " + compat_state(nr));
  return std::string();
});

ktest::InitStepRegistrar fork_wait("fork-wait", [](ktest::Proc &init, const auto &say) -> std::string {
  ktest::Proc child = init.fork();
  if (child.pid() <= 0) return "fork failed";
  child.exit(7);
  int status = 0;
  long pid = init.wait(child.pid(), &status);
  if (pid != child.pid()) return "wait4 gave " + std::to_string(pid);
  // The wait status keeps the exit code in bits 8 to 15: exit(7) gives 0x0700, and the shift and
  // mask bring back 7.
  int code = (status >> 8) & 0xff;
  say("child " + std::to_string(pid) + " exited with " + std::to_string(code));
  if (code != 7) return "child exit status " + std::to_string(code) + ", expected 7";
  return std::string();
});

}  // namespace
