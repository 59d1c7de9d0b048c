// Restart and the crash shootdown. The emergency restart writes the warm-reset word for the
// firmware, then tries the restart methods in order; the board's reset ends the host process
// with one line that shows the word, so that a death test sees what the firmware would.
#include "linux/reboot.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include "asm/apic.h"
#include "asm/nmi.h"
#include "asm/processor.h"
#include "asm/reboot.h"
#include "linux/delay.h"
#include "linux/init.h"
#include "linux/kexec.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/printk.h"
#include "linux/smp.h"

enum reboot_mode reboot_mode = REBOOT_COLD;

// "reboot=" with a list of letters: w warm, c cold (the last one wins); others are ignored.
static int __init reboot_setup(char *str) {
  for (; *str; str++) {
    if (*str == 'w') reboot_mode = REBOOT_WARM;
    if (*str == 'c') reboot_mode = REBOOT_COLD;
  }
  return 1;
}
__setup("reboot=", reboot_setup);

/* zent: the platform flags and their boot options */
int platform_is_azure;
int platform_is_pelto;
int platform_is_sm;
EXPORT_SYMBOL(platform_is_pelto);
EXPORT_SYMBOL(platform_is_sm);

static int __init azure_platform(char *) {
  platform_is_azure = 1;
  pr_info("reboot: Azure platform found..\n");
  return 1;
}
__setup("azure", azure_platform);

// The last "plat=" decides Pelto; sm stays set once set.
static int __init pelto_setup(char *str) {
  if (!strcmp(str, "pelto")) {
    platform_is_pelto = 1;
    reboot_mode = REBOOT_COLD;
  } else if (!strcmp(str, "sm")) {
    platform_is_pelto = 0;
    platform_is_sm = 1;
  } else {
    platform_is_pelto = 0;
  }
  return 1;
}
__setup("plat=", pelto_setup);
/* zent end */

static std::mutex methods_mutex;
static std::vector<std::string> methods;

std::vector<std::string> khost_restart_methods(void) {
  std::lock_guard lk(methods_mutex);
  return methods;
}

// The board's reset: the process ends here, as the machine would.
[[noreturn]] static void board_reset(void) {
  u16 word = *(volatile u16 *)__va(0x472);
  fprintf(stderr, "reboot: board reset, warm-reset word 0x%04x\n", word);
  fflush(stdout);
  fflush(stderr);
  _Exit(0);
}

// The keyboard controller's pulse, then a triple fault: on the board both reach its reset.
static void try_restart(const char *how) {
  std::lock_guard lk(methods_mutex);
  methods.push_back(how);
}

[[noreturn]] static void native_machine_emergency_restart(void) {
  /* zent: no warm-reset word on Pelto, whose reboot mode is cold */
  if (!platform_is_pelto) *(volatile u16 *)__va(0x472) = reboot_mode == REBOOT_WARM ? 0x1234 : 0;
  try_restart("kbd");
  board_reset();
}

void machine_emergency_restart(void) { native_machine_emergency_restart(); }

// The crash path's shootdown: every other CPU takes an NMI, runs the callback, checks in and
// halts; the crashing CPU waits at most a second for them.
int crashing_cpu = -1;
static nmi_shootdown_cb shootdown_callback;
static atomic_t waiting_for_crash_ipi;

/* zent: a KVM guest, by CPUID: a hypervisor whose leaf 0x40000000 says "KVMKVMKVM" */
static int kexec_kvm_guest(void) {
  unsigned int eax, ebx, ecx, edx;
  if (!have_cpuid_p()) return 0;
  cpuid(1, &eax, &ebx, &ecx, &edx);
  if (!(ecx & (1u << X86_FEATURE_HYPERVISOR_BIT))) return 0;
  char sig[12];
  cpuid(0x40000000, &eax, &ebx, &ecx, &edx);
  memcpy(sig, &ebx, 4);
  memcpy(sig + 4, &ecx, 4);
  memcpy(sig + 8, &edx, 4);
  return !memcmp(sig, "KVMKVMKVM\0\0\0", 12);
}
/* zent end */

static int crash_nmi_callback(unsigned int, struct pt_regs *regs) {
  int cpu = smp_processor_id();
  if (cpu == crashing_cpu) return NMI_HANDLED;
  local_irq_disable();
  shootdown_callback(cpu, regs);
  /* zent: on Azure and KVM guests the boot CPU starts the crash kernel */
  kexec_cpu_flag = platform_is_azure || kexec_kvm_guest();
  if (kexec_cpu_flag && cpu == kexec_boot_cpu) {
    // Checked in, it waits until the crashing CPU has saved its registers and lowered its
    // count, longer than that CPU waits for the others.
    atomic_dec(&waiting_for_crash_ipi);
    for (unsigned long msecs = 2000; atomic_read(&kexec_crash_cpus_left) >= num_online_cpus() - 1 && msecs; msecs--)
      mdelay(1);
    ack_APIC_irq();
    disable_local_APIC();
    disable_IO_APIC();
    machine_kexec(kexec_crash_image);
  }
  /* zent end */
  atomic_dec(&waiting_for_crash_ipi);
  cpu_halt_forever();
}

void nmi_shootdown_cpus(nmi_shootdown_cb callback) {
  local_irq_disable();
  crashing_cpu = smp_processor_id();
  shootdown_callback = callback;
  atomic_set(&waiting_for_crash_ipi, num_online_cpus() - 1);
  if (register_nmi_handler(NMI_LOCAL, crash_nmi_callback, NMI_FLAG_FIRST, "crash")) return;
  smp_mb();
  smp_send_nmi_allbutself();
  for (unsigned long msecs = 1000; atomic_read(&waiting_for_crash_ipi) > 0 && msecs; msecs--) mdelay(1);
}

void machine_crash_shutdown(struct pt_regs *regs) { native_machine_crash_shutdown(regs); }
