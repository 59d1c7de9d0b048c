// kexec. The stand-in has no crash image yet; it holds the board support's record of the boot
// CPU.
#include "linux/kexec.h"
#include "linux/printk.h"
#include "linux/smp.h"

/* zent: the CPU that ran kernel start, for the crash path to start the crash kernel on */
int kexec_boot_cpu;

void kexec_record_boot_cpu(void) {
  kexec_boot_cpu = smp_processor_id();
  pr_crit("kexec records boot cpu as CPU %d\n", kexec_boot_cpu);
}
/* zent end */
