// The crash shutdown: the other CPUs stop through the NMI shootdown, then this CPU leaves the
// virtualisation modes, turns off its interrupt controllers and saves its registers for the
// crash kernel, which crash_kexec starts next.
#include "asm/apic.h"
#include "asm/processor.h"
#include "asm/reboot.h"
#include "linux/interrupt.h"
#include "linux/kexec.h"
#include "linux/smp.h"

int in_crash_kexec;

static void kdump_nmi_callback(int cpu, struct pt_regs *regs) {
  crash_save_cpu(regs, cpu);
  cpu_crash_vmclear_loaded_vmcss();
  cpu_emergency_vmxoff();
  cpu_emergency_svm_disable();
  disable_local_APIC();
}

/* zent: CPUs whose crash shutdown has not ended */
atomic_t kexec_crash_cpus_left;

void native_machine_crash_shutdown(struct pt_regs *regs) {
  local_irq_disable();
  int cpu = smp_processor_id();
  /* zent: note the crash before the shootdown, with the count the boot CPU waits on */
  crashing_cpu = cpu;
  in_crash_kexec = 1;
  atomic_set(&kexec_crash_cpus_left, num_online_cpus() - 1);
  /* zent end */
  nmi_shootdown_cpus(kdump_nmi_callback);
  /* zent: the local APIC off before the VMCSs are cleared */
  disable_local_APIC();
  cpu_crash_vmclear_loaded_vmcss();
  cpu_emergency_vmxoff();
  cpu_emergency_svm_disable();
  lapic_shutdown();
  // When the boot CPU starts the crash kernel, that CPU disables the IO-APIC; this one halts
  // once its registers are saved.
  /* zent: leave the start to the boot CPU */
  bool boot_cpu_starts = kexec_cpu_flag && cpu != kexec_boot_cpu;
  if (!boot_cpu_starts) disable_IO_APIC();
  crash_save_cpu(regs, cpu);
  if (boot_cpu_starts) {
    atomic_dec(&kexec_crash_cpus_left);
    cpu_halt_forever();
  }
  /* zent end */
  hpet_disable();
}
