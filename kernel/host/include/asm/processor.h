#pragma once
// The CPU: CPUID (answered from the board's CPU profile, never by the host's instruction),
// halt, and leaving the virtualisation modes in an emergency.
#include "linux/types.h"

void cpuid(unsigned int op, unsigned int *eax, unsigned int *ebx, unsigned int *ecx, unsigned int *edx);
static inline int have_cpuid_p(void) { return 1; }  // every x86-64 CPU has it
#define X86_FEATURE_HYPERVISOR_BIT 31               // of CPUID leaf 1, ECX
// Stops this CPU for good (interrupts off): the calling thread never returns.
[[noreturn]] void cpu_halt_forever(void);
void cpu_crash_vmclear_loaded_vmcss(void);
void cpu_emergency_vmxoff(void);
void cpu_emergency_svm_disable(void);
