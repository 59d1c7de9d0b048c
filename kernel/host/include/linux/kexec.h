#pragma once
// kexec: what the board support adds to it, the record of the CPU that ran kernel start.

/* zent: the boot CPU, recorded during kernel start */
extern int kexec_boot_cpu;
void kexec_record_boot_cpu(void);
/* zent end */
