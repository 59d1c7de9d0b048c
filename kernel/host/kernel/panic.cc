// Failure lines: panic and BUG end the kernel (through the crash image when one is loaded);
// WARN, dump_stack and ASSERT are counted.
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <execinfo.h>
#include "linux/kernel.h"
#include "linux/kexec.h"
#include "linux/khost.h"

static std::atomic<unsigned long> nr_asserts{0}, nr_warns{0}, nr_dumps{0};

unsigned long khost_assert_count(void) { return nr_asserts.load(); }
unsigned long khost_warn_count(void) { return nr_warns.load(); }
unsigned long khost_dump_stack_count(void) { return nr_dumps.load(); }

void panic(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);
  // A loaded crash image takes over from here (the process ends there).
  crash_kexec(nullptr);
  fflush(stdout);
  fprintf(stderr, "Kernel panic - not syncing: %s\n", buf);
  abort();
}

void dump_stack(void) {
  nr_dumps++;
  printk(KERN_DEFAULT "Call Trace:\n");
  void *frames[32];
  int n = backtrace(frames, 32);
  char **syms = backtrace_symbols(frames, n);
  for (int i = 1; i < n; i++) printk(KERN_DEFAULT " [<%p>] %s\n", frames[i], syms ? syms[i] : "?");
  free(syms);
}

void khost_bug(const char *file, int line) {
  printk(KERN_CRIT "kernel BUG at %s:%d!\n", file, line);
  dump_stack();
  panic("Fatal exception");
}

void khost_warn(const char *file, int line, const char *func) {
  nr_warns++;
  printk(KERN_WARNING "WARNING: at %s:%d %s()\n", file, line, func);
  dump_stack();
}

void khost_assert_fail(const char *func, int line, const char *cond) {
  nr_asserts++;
  printk("ASSERT %s:%d: %s\n", func, line, cond);
}

// Taint flags: recorded and testable. Lock debugging is not switched off by a taint here:
// the lock checker keeps watching a tainted kernel.
static std::atomic<unsigned long> tainted_mask{0};

void add_taint(unsigned flag, enum lockdep_ok) { tainted_mask |= 1UL << flag; }
int test_taint(unsigned flag) { return (tainted_mask.load() >> flag) & 1; }
unsigned long get_taint(void) { return tainted_mask.load(); }
