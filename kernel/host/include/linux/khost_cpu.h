#pragma once
// The CPUs of the crash path, as tests drive and inspect them; no platform kernel has it.
// Every CPU but the caller's has a host thread that takes NMIs. In virtual time the busy waits
// of the CPUs that take part in a crash run in lock step: the clock moves only when each of
// them waits or has halted, so a scenario's times do not depend on host scheduling. What the
// CPUs do to their hardware is an event log in virtual time; machine_kexec prints it ("kexec:
// cpu N at T ms", then one line per event) and ends the process with status 100 + N.
#include <string>
#include <vector>
#include "linux/types.h"

// The CPU profiles of the boards: CPUID leaf 1 ECX bit 31 and the signature of leaf 0x40000000.
enum khost_cpu_profile { KHOST_CPU_BARE, KHOST_CPU_KVM_GUEST, KHOST_CPU_OTHER_VM_GUEST };
void khost_cpu_set_profile(enum khost_cpu_profile p);  // the board sets it at boot
enum khost_cpu_profile khost_cpu_get_profile(void);

void khost_cpu_ignore_nmi(int cpu, bool ignore);  // NMIs to the CPU are lost
void khost_load_crash_image(void);                // kexec_crash_image, as a kexec load would

struct khost_cpu_event_rec {
  u64 ns;  // virtual time
  int cpu;
  std::string what;  // "registers saved", "VMCSs cleared", "VMX off", "SVM off",
                     // "local APIC disabled", "local APIC shut down", "EOI",
                     // "IO-APIC disabled", "HPET disabled", "NMIs sent", "halted",
                     // "crash kernel started"
};
void khost_cpu_event(int cpu, const char *what);
std::vector<khost_cpu_event_rec> khost_cpu_events(void);
