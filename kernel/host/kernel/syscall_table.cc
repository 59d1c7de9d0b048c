// The native (x86-64 numbers) and 32-bit (i386 numbers) tables. Every slot that this layer
// does not implement holds sys_ni_syscall; 32-bit slots 315-350, which hold 32-bit calls
// upstream, start with distinct stand-ins so that a test sees which ones were overwritten.
#include <utility>
#include "linux/syscalls.h"
#include "linux/errno.h"

// Builds both system call tables at compile time and supplies the default entry that fills their
// unused slots. Each builder first fills the whole array, then overwrites the slots it implements,
// so no slot is left null. All entries take a pt_regs pointer, which lets one function pointer
// type serve both tables.
long sys_ni_syscall(const struct pt_regs *) { return -ENOSYS; }

#define DECL(n)                               \
  long __x64_sys_##n(const struct pt_regs *); \
  long __ia32_sys_##n(const struct pt_regs *);
DECL(read)
DECL(write)
DECL(open)
DECL(close)
DECL(poll)
DECL(ioctl)
DECL(dup)
DECL(dup2)
DECL(getpid)
DECL(fork)
DECL(execve)
DECL(exit)
DECL(wait4)
DECL(kill)
DECL(fcntl)
DECL(dup3)
DECL(mmap)
DECL(mprotect)
DECL(munmap)
DECL(mremap)
#undef DECL
long __ia32_compat_sys_ioctl(const struct pt_regs *);

namespace {
constexpr int kStandinFirst = 315, kStandinLast = 350;
// Each N instantiates a separate function with its own address, so the slots can be told apart
// although all of them return the same error.
template <int N>
long ia32_standin(const struct pt_regs *) {
  return -ENOSYS;
}

template <int... I>
constexpr std::array<sys_call_ptr_t, sizeof...(I)> standins(std::integer_sequence<int, I...>) {
  // Expands to one instantiation per number, with index 0 for slot 315 and index 35 for slot 350.
  return {ia32_standin<kStandinFirst + I>...};
}
constexpr auto kStandins = standins(std::make_integer_sequence<int, kStandinLast - kStandinFirst + 1>{});

constexpr std::array<sys_call_ptr_t, NR_syscalls> native_table() {
  std::array<sys_call_ptr_t, NR_syscalls> t{};
  for (auto &e : t) e = sys_ni_syscall;
  t[__NR_read] = __x64_sys_read;
  t[__NR_write] = __x64_sys_write;
  t[__NR_open] = __x64_sys_open;
  t[__NR_close] = __x64_sys_close;
  t[__NR_poll] = __x64_sys_poll;
  t[__NR_ioctl] = __x64_sys_ioctl;
  t[__NR_dup] = __x64_sys_dup;
  t[__NR_dup2] = __x64_sys_dup2;
  t[__NR_getpid] = __x64_sys_getpid;
  t[__NR_fork] = __x64_sys_fork;
  t[__NR_execve] = __x64_sys_execve;
  t[__NR_exit] = __x64_sys_exit;
  t[__NR_wait4] = __x64_sys_wait4;
  t[__NR_kill] = __x64_sys_kill;
  t[__NR_fcntl] = __x64_sys_fcntl;
  t[__NR_dup3] = __x64_sys_dup3;
  t[__NR_mmap] = __x64_sys_mmap;
  t[__NR_mprotect] = __x64_sys_mprotect;
  t[__NR_munmap] = __x64_sys_munmap;
  t[__NR_mremap] = __x64_sys_mremap;
  return t;
}

constexpr std::array<sys_call_ptr_t, NR_ia32_syscalls> ia32_table() {
  std::array<sys_call_ptr_t, NR_ia32_syscalls> t{};
  for (auto &e : t) e = sys_ni_syscall;
  for (int nr = kStandinFirst; nr <= kStandinLast; nr++) t[nr] = kStandins[nr - kStandinFirst];
  t[__NR_ia32_exit] = __ia32_sys_exit;
  t[__NR_ia32_fork] = __ia32_sys_fork;
  t[__NR_ia32_read] = __ia32_sys_read;
  t[__NR_ia32_write] = __ia32_sys_write;
  t[__NR_ia32_open] = __ia32_sys_open;
  t[__NR_ia32_close] = __ia32_sys_close;
  t[__NR_ia32_execve] = __ia32_sys_execve;
  t[__NR_ia32_getpid] = __ia32_sys_getpid;
  t[__NR_ia32_kill] = __ia32_sys_kill;
  t[__NR_ia32_dup] = __ia32_sys_dup;
  // The only 32-bit slot here that uses a compat entry point instead of the plain ia32 one.
  t[__NR_ia32_ioctl] = __ia32_compat_sys_ioctl;
  t[__NR_ia32_fcntl] = __ia32_sys_fcntl;
  // Both 32-bit fcntl numbers lead to the same handler.
  t[__NR_ia32_fcntl64] = __ia32_sys_fcntl;
  t[__NR_ia32_dup2] = __ia32_sys_dup2;
  t[__NR_ia32_wait4] = __ia32_sys_wait4;
  t[__NR_ia32_poll] = __ia32_sys_poll;
  t[__NR_ia32_dup3] = __ia32_sys_dup3;
  return t;
}
}  // namespace

// Constant-initialised, so that a slot written before boot keeps its value.
constinit std::array<sys_call_ptr_t, NR_syscalls> sys_call_table = native_table();
constinit std::array<sys_call_ptr_t, NR_ia32_syscalls> ia32_sys_call_table = ia32_table();

sys_call_ptr_t ia32_standin_entry(int nr) {
  if (nr < kStandinFirst || nr > kStandinLast) return nullptr;
  return kStandins[nr - kStandinFirst];
}
