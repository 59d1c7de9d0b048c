#pragma once
// kexec: the crash image and the crash path that starts it (crash_kexec, run by panic), and
// what the board support adds: the record of the CPU that ran kernel start, the flag that
// hands the start to that CPU, and a notifier chain called when a crash begins.
#include "linux/mutex.h"
#include "linux/notifier.h"

struct pt_regs;
struct kimage {
  int type;  // the stand-in's images hold nothing to start
};
extern struct kimage *kexec_crash_image;
extern struct mutex kexec_mutex;
void crash_kexec(struct pt_regs *regs);
void crash_save_cpu(struct pt_regs *regs, int cpu);
void crash_save_vmcoreinfo(void);
[[noreturn]] void machine_kexec(struct kimage *image);

/* zent: the boot CPU, the start on it, and the crash notifier chain */
extern int kexec_boot_cpu;
extern int kexec_cpu_flag;
void kexec_record_boot_cpu(void);
int register_kexec_crash_notifier(struct notifier_block *nb);
int unregister_kexec_crash_notifier(struct notifier_block *nb);
/* zent end */
