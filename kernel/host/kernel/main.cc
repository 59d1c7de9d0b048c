// Kernel start: CPUs, clock, scheduler, softirqs, work queues, the command line and the
// initcalls level by level.
#include <cstring>
#include <sys/mman.h>
#include "kernel/khost_internal.h"
#include "linux/init.h"
#include "linux/khost.h"
#include "linux/interrupt.h"
#include "linux/kexec.h"
#include "linux/workqueue.h"
#include "linux/rcupdate.h"

// Boots the simulated kernel on the calling thread and later stops what a realtime boot started.
// boot() copies the settings from boot_params, brings up clock, memory and scheduler before
// anything that uses them, then parses the command line and walks the linker-collected initcall
// tables. The command line has to come before the initcalls, because it sets the flags and
// parameters they read. Two C-level entry points run a single initcall or exitcall by name from
// the same tables.
#define INITCALL_SECTION(n)                                                             \
  extern const struct khost_initcall __start_khost_initcall##n[] __attribute__((weak)); \
  extern const struct khost_initcall __stop_khost_initcall##n[] __attribute__((weak));
// The linker supplies these bounds for a section that exists; being weak, they are null for a
// level without initcalls, which is why the loops test the start pointer.
INITCALL_SECTION(1)
INITCALL_SECTION(2)
INITCALL_SECTION(3)
INITCALL_SECTION(4)
INITCALL_SECTION(5)
INITCALL_SECTION(6)
INITCALL_SECTION(7)
extern const struct khost_exitcall __start_khost_exitcall[] __attribute__((weak));
extern const struct khost_exitcall __stop_khost_exitcall[] __attribute__((weak));

namespace khost {
bool initcall_debug = false;
std::string saved_command_line;
std::string module_dir;
static bool booted_realtime = false;

void parse_command_line(const std::string &cmdline);

// The simulated user ranges are host address space that nothing may touch: a kernel
// dereference of a user address crashes at once. Host views of user frames live in a
// third reserved range.
static void *reserve(unsigned long start, unsigned long len) {
  void *m =
      mmap((void *)start, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  // Kernels that don't know MAP_FIXED_NOREPLACE treat the address as a hint, so the result must
  // also be compared with the address asked for.
  if (m == MAP_FAILED || m != (void *)start) {
    printk(KERN_WARNING "khost: cannot reserve %#lx-%#lx for user addresses\n", start, start + len);
    return nullptr;
  }
  return m;
}

static void reserve_user_ranges() {
  reserve(0x300000000000UL, 0x10000000000UL);
  reserve(0x40000000UL, 0x30000000UL);
  if (void *v = reserve(0x380000000000UL, 64UL << 30)) views_init((unsigned char *)v);
}

// The skip list wins over the only list: with only {a, b} and skip {b}, just a runs. An empty only
// list admits every name not skipped.
static bool wanted(const boot_params &p, const char *name) {
  for (auto &s : p.initcalls_skip)
    if (s == name) return false;
  if (p.initcalls_only.empty()) return true;
  for (auto &s : p.initcalls_only)
    if (s == name) return true;
  return false;
}

static const struct {
  const khost_initcall *start, *stop;
} initcall_levels[] = {
    {__start_khost_initcall1, __stop_khost_initcall1}, {__start_khost_initcall2, __stop_khost_initcall2},
    {__start_khost_initcall3, __stop_khost_initcall3}, {__start_khost_initcall4, __stop_khost_initcall4},
    {__start_khost_initcall5, __stop_khost_initcall5}, {__start_khost_initcall6, __stop_khost_initcall6},
    {__start_khost_initcall7, __stop_khost_initcall7},
};

static void do_initcalls(const boot_params &p) {
  for (auto &l : initcall_levels) {
    if (!l.start) continue;
    for (const khost_initcall *c = l.start; c < l.stop; c++) {
      if (!wanted(p, c->name)) continue;
      if (initcall_debug) printk(KERN_INFO "calling  %s+0x0/0x0 @ 1\n", c->name);
      int ret = c->fn();
      if (initcall_debug) printk(KERN_INFO "initcall %s+0x0/0x0 returned %d after 0 usecs\n", c->name, ret);
      // -ENODEV means the driver found no device and stays silent; other errors are logged, and
      // the boot goes on.
      if (ret && ret != -ENODEV) printk(KERN_WARNING "initcall %s returned with error code %d\n", c->name, ret);
    }
  }
}

void boot(const boot_params &p) {
  console_loglevel = p.console_level;
  module_dir = p.module_dir;
  clock_init(!p.realtime);
  page_alloc_init(p.ram_mb << 20);
  reserve_user_ranges();
  // Clamps the CPU count to 1..NR_CPUS, so 0 gives one CPU.
  sched_init(p.ncpus < 1 ? 1 : (p.ncpus > NR_CPUS ? NR_CPUS : p.ncpus), p.offline_cpus);
  // Kernel start runs on the boot CPU (CPU 0 unless the boot asks for another).
  struct khost_context boot_ctx;
  // boot_ctx lives on this stack frame, so it must be popped before boot() returns.
  khost_context_push(&boot_ctx, khost_current(), p.boot_cpu > 0 && p.boot_cpu < nr_cpu_ids ? p.boot_cpu : 0);
  /* zent: record the boot CPU right after the boot CPU's SMP preparation */
  kexec_record_boot_cpu();
  softirq_init();
  timer_init();
  workqueue_init();
  participant_enter();  // the booting (harness) thread
  printk(KERN_NOTICE "zent-kernel 3.10.0-zent host stand-in, %d CPUs, HZ %d\n", nr_cpu_ids, HZ);
  std::string cmdline = board_cmdline(p.board, p.cmdline);
  saved_command_line = cmdline;
  printk(KERN_NOTICE "Kernel command line: %s\n", cmdline.c_str());
  parse_command_line(cmdline);
  vfs_init();
  if (p.realtime) {
    booted_realtime = true;
    realtime_start();
    workqueue_realtime_start();
  }
  if (!p.board.empty() && board_boot(p.board)) panic("khost: cannot make board %s", p.board.c_str());
  do_initcalls(p);
  // Deferred work and RCU callbacks left by the initcalls finish before the baselines are taken.
  run_pending_work(-1);
  rcu_barrier();
  mem_baseline();
  pci_baseline();
  khost_context_pop(&boot_ctx);
}

void halt() {
  // Stops in the reverse order of the start; clearing the flag makes a second call do nothing.
  if (booted_realtime) {
    workqueue_realtime_stop();
    realtime_stop();
    booted_realtime = false;
  }
}

__attribute__((weak)) void vfs_init() {}
}  // namespace khost

// Ignores the skip and only lists and returns the initcall's own result.
int khost_run_initcall(const char *name) {
  for (auto &l : khost::initcall_levels)
    for (const khost_initcall *c = l.start; l.start && c < l.stop; c++)
      if (!strcmp(c->name, name)) return c->fn();
  return -ENOENT;
}

int khost_run_exitcall(const char *name) {
  for (const khost_exitcall *c = __start_khost_exitcall; c && c < __stop_khost_exitcall; c++)
    if (!strcmp(c->name, name)) {
      c->fn();
      return 0;
    }
  return -ENOENT;
}
