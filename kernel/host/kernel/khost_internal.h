#pragma once
// Internal interfaces between the stand-in's own files (not for kernel components).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include "linux/sched.h"
struct kmem_cache;
struct file;
struct mm_struct;
struct pci_dev;

struct khost_task {
  std::condition_variable cv;  // waits under khost_sched_mutex
  bool sleeping = false;
  bool sleeper_participant = false;
  unsigned long deadline = 0;  // jiffies, while sleeping with a timeout
  std::vector<int> inbox;      // delivered signals, oldest first
  struct fault {
    int sig, code;
    unsigned long addr;
  };
  std::vector<fault> faults;  // synchronous signals of user-mode accesses
  int bound = 0;              // host threads bound now
  bool auto_reap = false;     // no parent to wait for it: released at exit
};

namespace khost {

extern std::mutex sched_mutex;
extern bool virtual_time;
extern bool idle_advance;
extern thread_local bool participant;

// Participants are the threads whose sleeps count for idle advance: the harness thread and
// the helper threads of asynchronous calls. nr_running counts those not asleep.
void participant_enter();
void participant_leave();
// A helper thread about to start: counted as running from now, adopted by the thread.
void participant_reserve();
void participant_adopt();
// Component leak probes.
std::vector<std::pair<std::string, long (*)(void)>> leak_probes();
// The harness thread waits for something outside kernel code (a future): it counts as asleep.
void harness_wait_begin();
void harness_wait_end();

// Clock.
void clock_init(bool virt);
void clock_set_jiffies(unsigned long j);   // virtual time only
void time_changed();                       // wake due sleepers, raise TIMER when due
bool earliest_deadline(unsigned long *j);  // timers and sleepers
bool timers_earliest(unsigned long *j);
u64 clock_ns();
u64 clock_fine_ns();  // with the charged remainder below a jiffy (device models)
void advance(unsigned long ms);
void charge_ns(u64 ns);
bool lockstep_delay(u64 ns);              // a busy wait of a CPU of a crash, in lock step; false if not one
bool devices_idle();                      // device work and pending interrupts; true if any ran
bool devices_deadline(unsigned long *j);  // the earliest end of a device's busy period
// Board profiles: the command-line defaults a profile brings, and making its devices.
std::string board_cmdline(const std::string &board, const std::string &cmdline);
int board_boot(const std::string &board);  // virtual time: moves the clock by charged time, remainder kept
int board_ich9(void);                      // the ICH9 bridge, SPI controller and flash of the knobs
int board_ich9_gpio(struct pci_dev *lpc);  // its GPIO block with the power button
int board_amd_fch(void);                   // the AMD FCH of the knobs
void board_bmc(void);                      // the management controller (its interface joins at a late initcall)
// The interface-module functions of device id dev_id whose drvdata are the netdevs at these ifindexes.
int board_iom(u16 dev_id, const std::vector<int> &ifindexes);

// Work done when the kernel is idle (virtual time): pending work, softirqs, RCU callbacks.
bool run_idle_work();
bool run_pending_work(int cpu);  // -1: any CPU
bool work_pending_any();
bool wait_work_idle();  // waits for items running on other threads; true if there were any
void workqueue_init();
void workqueue_realtime_start();
void workqueue_realtime_stop();
void timer_init();
void softirq_init();

// Tasks.
struct task_struct *task_alloc(const char *comm, unsigned int flags);
void task_hash(struct task_struct *t);
std::vector<struct task_struct *> task_list();
void release_task(struct task_struct *t);
struct task_struct *idle_task(int cpu);
struct task_struct *kworker_task(int cpu);
void sched_init(int ncpus, const std::vector<int> &offline);
void deliver_signals(struct task_struct *t);

// Real-time mode service threads.
void realtime_start();
void realtime_stop();

// Memory accounting.
void mem_baseline();
void pci_baseline();  // PCI references held at the end of boot
std::vector<std::string> mem_leaks();

// Lockcheck internals.
void lockcheck_reset_context(struct khost_context *c);

// Processes and user memory.
struct task_struct *copy_process(struct task_struct *parent, bool thread, int *err);
struct kmem_cache *files_cache();
// A user-mode access by the harness: faults raise the signal (returned, with its code and
// address) as the hardware access would. Returns the bytes not copied.
unsigned long user_access(struct mm_struct *mm, unsigned long addr, void *buf, unsigned long n, bool to_user, int *sig,
                          int *code, unsigned long *fault_addr);
void page_alloc_init(unsigned long ram_bytes);
int ram_memfd();
void views_init(unsigned char *base);
size_t views_live();

// Filesystems.
void vfs_init();
struct file *path_open(const char *path, int flags, umode_t mode, int *err);

}  // namespace khost

namespace khost {
struct boot_params {
  std::string cmdline;
  int ncpus = 4;
  std::vector<int> offline_cpus;
  bool realtime = false;
  std::vector<std::string> initcalls_only;  // empty: all
  std::vector<std::string> initcalls_skip;
  std::string module_dir;
  int console_level = 7;
  unsigned long ram_mb = 128;
  std::string board;  // a board profile, instantiated before the initcalls
  int boot_cpu = 0;   // the CPU that runs kernel start
};
void boot(const boot_params &p);
void halt();
extern bool initcall_debug;
extern std::string saved_command_line;
extern std::string module_dir;
}  // namespace khost
