#pragma once
#include "linux/atomic.h"
// The crash path's CPU shootdown: every other CPU takes an NMI, runs the callback and stops.
struct pt_regs;
typedef void (*nmi_shootdown_cb)(int cpu, struct pt_regs *regs);
void nmi_shootdown_cpus(nmi_shootdown_cb callback);
extern int crashing_cpu;  // the CPU that runs the crash shutdown (-1 before a crash)
void machine_crash_shutdown(struct pt_regs *regs);
void native_machine_crash_shutdown(struct pt_regs *regs);

// Online CPUs - 1 at the crash; the crashing CPU lowers it once its registers are saved,
// before it halts and leaves the start to the boot CPU.
/* zent: CPUs whose crash shutdown has not ended */
extern atomic_t kexec_crash_cpus_left;
/* zent end */
