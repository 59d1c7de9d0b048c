/*
 * Turns saved registers into typed system calls for two gates, native and 32-bit. A SYSCALL_DEFINE
 * macro declares the real function, emits one thunk per gate and ends with the function's header,
 * to which the author's body attaches. The thunks share the signature of sys_call_ptr_t, so
 * functions with different arguments fit in one table. khost_syscall() enters by table and number,
 * while khost_run_as() runs a plain function with the same task binding and exit work.
 */
#pragma once
// System-call tables. Each entry is a typed thunk that unpacks the argument registers and
// calls the real function with its own types; sys_ni_syscall is the one empty entry.
#include <array>
#include "linux/types.h"
#include "linux/compat.h"

// One layout serves both gates, but a register's meaning depends on the gate: di is the first
// native argument and the fifth 32-bit one, and si is second or fourth. Just dx is third in both.
// The thunk macros below do not read ax.
struct pt_regs {
  unsigned long di, si, dx, r10, r8, r9;  // native argument registers
  unsigned long bx, cx, bp;               // 32-bit gate: bx, cx, dx, si, di, bp
  unsigned long ax;
};
typedef long (*sys_call_ptr_t)(const struct pt_regs *regs);

// Table sizes, not highest numbers: valid native numbers run from 0 to 323 and 32-bit ones from 0
// to 350. The two tables are numbered independently.
#define NR_syscalls 324
#define NR_ia32_syscalls 351
extern std::array<sys_call_ptr_t, NR_syscalls> sys_call_table;
extern std::array<sys_call_ptr_t, NR_ia32_syscalls> ia32_sys_call_table;
long sys_ni_syscall(const struct pt_regs *regs);
// The entry that stood in 32-bit slot nr at boot (a stand-in for the upstream 32-bit call).
sys_call_ptr_t ia32_standin_entry(int nr);

// Goes through unsigned long so that one cast serves both pointers and integers. A narrower type
// keeps the low bits: 0xffffffff read as an int is -1.
#define __SCN(t, r) ((t)(unsigned long)(r))
// Cuts the register to 32 bits first, so whatever its upper half holds never reaches the function.
// The value is then zero-extended: 0xffffffff becomes -1 as an int but 4294967295 as a long. A
// call that needs a sign-extended long must convert it itself, for example in a compat entry.
#define __SC32(t, r) ((t)(unsigned long)(u32)(r))

// The first line declares the function because the thunks call it before its definition, which
// starts on the last line. That line has no semicolon, so a body in braces must follow directly.
// The thunks are not static, so a table in another source file can refer to them.
#define SYSCALL_DEFINE0(name)                                             \
  long sys_##name(void);                                                  \
  long __x64_sys_##name(const struct pt_regs *) { return sys_##name(); }  \
  long __ia32_sys_##name(const struct pt_regs *) { return sys_##name(); } \
  long sys_##name(void)
// Type and name are separate arguments because the type is also needed alone for the cast. They
// are joined as "t1 a1", so a function pointer type has to be passed through a typedef.
#define SYSCALL_DEFINE1(name, t1, a1)                                                       \
  long sys_##name(t1 a1);                                                                   \
  long __x64_sys_##name(const struct pt_regs *r) { return sys_##name(__SCN(t1, r->di)); }   \
  long __ia32_sys_##name(const struct pt_regs *r) { return sys_##name(__SC32(t1, r->bx)); } \
  long sys_##name(t1 a1)
// The second argument comes from si natively and from cx through the 32-bit gate.
#define SYSCALL_DEFINE2(name, t1, a1, t2, a2)                                                                  \
  long sys_##name(t1 a1, t2 a2);                                                                               \
  long __x64_sys_##name(const struct pt_regs *r) { return sys_##name(__SCN(t1, r->di), __SCN(t2, r->si)); }    \
  long __ia32_sys_##name(const struct pt_regs *r) { return sys_##name(__SC32(t1, r->bx), __SC32(t2, r->cx)); } \
  long sys_##name(t1 a1, t2 a2)
// Here the gates agree for once: the third argument is in dx for both, though still cut to 32 bits
// in the second thunk.
#define SYSCALL_DEFINE3(name, t1, a1, t2, a2, t3, a3)                           \
  long sys_##name(t1 a1, t2 a2, t3 a3);                                         \
  long __x64_sys_##name(const struct pt_regs *r) {                              \
    return sys_##name(__SCN(t1, r->di), __SCN(t2, r->si), __SCN(t3, r->dx));    \
  }                                                                             \
  long __ia32_sys_##name(const struct pt_regs *r) {                             \
    return sys_##name(__SC32(t1, r->bx), __SC32(t2, r->cx), __SC32(t3, r->dx)); \
  }                                                                             \
  long sys_##name(t1 a1, t2 a2, t3 a3)
// The fourth native argument is in r10, not in cx as in an ordinary function call, because the
// syscall instruction overwrites rcx with the return address. The 32-bit gate uses si, which holds
// the second argument natively.
#define SYSCALL_DEFINE4(name, t1, a1, t2, a2, t3, a3, t4, a4)                                      \
  long sys_##name(t1 a1, t2 a2, t3 a3, t4 a4);                                                     \
  long __x64_sys_##name(const struct pt_regs *r) {                                                 \
    return sys_##name(__SCN(t1, r->di), __SCN(t2, r->si), __SCN(t3, r->dx), __SCN(t4, r->r10));    \
  }                                                                                                \
  long __ia32_sys_##name(const struct pt_regs *r) {                                                \
    return sys_##name(__SC32(t1, r->bx), __SC32(t2, r->cx), __SC32(t3, r->dx), __SC32(t4, r->si)); \
  }                                                                                                \
  long sys_##name(t1 a1, t2 a2, t3 a3, t4 a4)
// The fifth argument is r8 natively and di through the 32-bit gate. Swapping the two thunks in a
// table would therefore pass the first native argument as the fifth.
#define SYSCALL_DEFINE5(name, t1, a1, t2, a2, t3, a3, t4, a4, t5, a5)                                                 \
  long sys_##name(t1 a1, t2 a2, t3 a3, t4 a4, t5 a5);                                                                 \
  long __x64_sys_##name(const struct pt_regs *r) {                                                                    \
    return sys_##name(__SCN(t1, r->di), __SCN(t2, r->si), __SCN(t3, r->dx), __SCN(t4, r->r10), __SCN(t5, r->r8));     \
  }                                                                                                                   \
  long __ia32_sys_##name(const struct pt_regs *r) {                                                                   \
    return sys_##name(__SC32(t1, r->bx), __SC32(t2, r->cx), __SC32(t3, r->dx), __SC32(t4, r->si), __SC32(t5, r->di)); \
  }                                                                                                                   \
  long sys_##name(t1 a1, t2 a2, t3 a3, t4 a4, t5 a5)
// Uses up the argument registers of both gates, ending with r9 and bp. A call that needs more has
// to pass a pointer to a block of arguments.
#define SYSCALL_DEFINE6(name, t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6)                                        \
  long sys_##name(t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6);                                                         \
  long __x64_sys_##name(const struct pt_regs *r) {                                                                   \
    return sys_##name(__SCN(t1, r->di), __SCN(t2, r->si), __SCN(t3, r->dx), __SCN(t4, r->r10), __SCN(t5, r->r8),     \
                      __SCN(t6, r->r9));                                                                             \
  }                                                                                                                  \
  long __ia32_sys_##name(const struct pt_regs *r) {                                                                  \
    return sys_##name(__SC32(t1, r->bx), __SC32(t2, r->cx), __SC32(t3, r->dx), __SC32(t4, r->si), __SC32(t5, r->di), \
                      __SC32(t6, r->bp));                                                                            \
  }                                                                                                                  \
  long sys_##name(t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6)
// A 32-bit-only entry with its own argument handling.
#define COMPAT_SYSCALL_DEFINE1(name, t1, a1)                                                              \
  long compat_sys_##name(t1 a1);                                                                          \
  long __ia32_compat_sys_##name(const struct pt_regs *r) { return compat_sys_##name(__SC32(t1, r->bx)); } \
  long compat_sys_##name(t1 a1)
// Emits no native thunk, so such a function can be placed in the 32-bit table alone. The compat_
// prefix keeps its symbols apart from those of SYSCALL_DEFINE3, so one name may have both forms,
// and the table entry decides which one 32-bit callers reach.
#define COMPAT_SYSCALL_DEFINE3(name, t1, a1, t2, a2, t3, a3)                           \
  long compat_sys_##name(t1 a1, t2 a2, t3 a3);                                         \
  long __ia32_compat_sys_##name(const struct pt_regs *r) {                             \
    return compat_sys_##name(__SC32(t1, r->bx), __SC32(t2, r->cx), __SC32(t3, r->dx)); \
  }                                                                                    \
  long compat_sys_##name(t1 a1, t2 a2, t3 a3)
// The fourth argument is in si, as in the 32-bit thunk of SYSCALL_DEFINE4; each value is still
// zero-extended from 32 bits before the cast.
#define COMPAT_SYSCALL_DEFINE4(name, t1, a1, t2, a2, t3, a3, t4, a4)                                      \
  long compat_sys_##name(t1 a1, t2 a2, t3 a3, t4 a4);                                                     \
  long __ia32_compat_sys_##name(const struct pt_regs *r) {                                                \
    return compat_sys_##name(__SC32(t1, r->bx), __SC32(t2, r->cx), __SC32(t3, r->dx), __SC32(t4, r->si)); \
  }                                                                                                       \
  long compat_sys_##name(t1 a1, t2 a2, t3 a3, t4 a4)

// Numbers of the upstream calls this layer provides.
#define __NR_read 0
// A number has meaning just together with its table: 1 is write here but exit in the 32-bit list
// below. The compat argument of khost_syscall() must therefore match the list that nr was taken
// from.
#define __NR_write 1
#define __NR_open 2
#define __NR_close 3
#define __NR_poll 7
#define __NR_mmap 9
#define __NR_mprotect 10
#define __NR_munmap 11
#define __NR_mremap 25
#define __NR_ioctl 16
#define __NR_dup 32
#define __NR_dup2 33
#define __NR_getpid 39
#define __NR_fork 57
#define __NR_execve 59
#define __NR_exit 60
#define __NR_wait4 61
#define __NR_kill 62
#define __NR_fcntl 72
#define __NR_dup3 292

#define __NR_ia32_exit 1
#define __NR_ia32_fork 2
#define __NR_ia32_read 3
#define __NR_ia32_write 4
#define __NR_ia32_open 5
#define __NR_ia32_close 6
#define __NR_ia32_execve 11
#define __NR_ia32_getpid 20
#define __NR_ia32_kill 37
#define __NR_ia32_dup 41
#define __NR_ia32_ioctl 54
#define __NR_ia32_fcntl 55
#define __NR_ia32_dup2 63
#define __NR_ia32_wait4 114
#define __NR_ia32_poll 168
#define __NR_ia32_fcntl64 221
#define __NR_ia32_dup3 330

struct task_struct;
// Enters the kernel as task t: binds the calling host thread, runs entry nr of the native or
// 32-bit table, then the return-to-user checks (lockcheck, RCU quiescent point, signals).
long khost_syscall(struct task_struct *t, bool compat, unsigned int nr, const unsigned long args[6]);
// Runs fn(arg) as task t the same way, with the same return-to-user work.
long khost_run_as(struct task_struct *t, long (*fn)(void *), void *arg, const char *what);
