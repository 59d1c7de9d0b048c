// kexec's crash path: a crash starts the loaded crash image after the crash shutdown has
// stopped the other CPUs. The stand-in's image is a record a test loads
// (khost_load_crash_image); starting it ends the process (machine_kexec).
#include "linux/kexec.h"
#include "asm/reboot.h"
#include "linux/khost_cpu.h"
#include "linux/module.h"
#include "linux/printk.h"
#include "linux/smp.h"

struct kimage *kexec_crash_image;
DEFINE_MUTEX(kexec_mutex);

static struct kimage crash_image_record;
void khost_load_crash_image(void) { kexec_crash_image = &crash_image_record; }

void crash_save_cpu(struct pt_regs *, int cpu) { khost_cpu_event(cpu, "registers saved"); }
void crash_save_vmcoreinfo(void) {}

/* zent: the CPU that ran kernel start, for the crash path to start the crash kernel on */
int kexec_boot_cpu;

void kexec_record_boot_cpu(void) {
  kexec_boot_cpu = smp_processor_id();
  pr_crit("kexec records boot cpu as CPU %d\n", kexec_boot_cpu);
}
/* zent end */

/* zent: the start on the boot CPU, and the chain called when a crash begins */
int kexec_cpu_flag;
static RAW_NOTIFIER_HEAD(kexec_crash_notifier_list);
static DEFINE_MUTEX(crash_notifier_mutex);

int register_kexec_crash_notifier(struct notifier_block *nb) {
  mutex_lock(&crash_notifier_mutex);
  int ret = raw_notifier_chain_register(&kexec_crash_notifier_list, nb);
  mutex_unlock(&crash_notifier_mutex);
  return ret;
}
EXPORT_SYMBOL(register_kexec_crash_notifier);

int unregister_kexec_crash_notifier(struct notifier_block *nb) {
  mutex_lock(&crash_notifier_mutex);
  int ret = raw_notifier_chain_unregister(&kexec_crash_notifier_list, nb);
  mutex_unlock(&crash_notifier_mutex);
  return ret;
}
EXPORT_SYMBOL(unregister_kexec_crash_notifier);
/* zent end */

void crash_kexec(struct pt_regs *regs) {
  // One crash at a time; a second one (a crash inside the crash path) returns.
  if (!mutex_trylock(&kexec_mutex)) return;
  if (kexec_crash_image) {
    crash_save_vmcoreinfo();
    /* zent: tell the chain that a crash begins; it runs without its mutex, which may sleep */
    raw_notifier_call_chain(&kexec_crash_notifier_list, 0, nullptr);
    machine_crash_shutdown(regs);
    machine_kexec(kexec_crash_image);
  }
  mutex_unlock(&kexec_mutex);
}
