#pragma once
// The process harness: boots a kernel in this host process and plays user processes that
// enter it through the system-call tables. Used by the tests and by zent-kernel.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct task_struct;

namespace ktest {

enum class TimeMode { Virtual, Real };

struct BootConfig {
  std::string cmdline;
  int ncpus = 4;
  TimeMode time = TimeMode::Virtual;
  std::vector<std::string> initcalls_only;  // run only these initcalls (empty: all)
  std::vector<std::string> initcalls_skip;  // and never these
  std::string module_dir;
  int console_level = 7;
  bool idle_advance = true;
  unsigned long ram_mb = 128;          // physical RAM
  std::string board = "";              // a board profile ("nic-lab"); empty: no board devices
  int boot_cpu = 0;                    // the CPU that runs kernel start
  std::vector<int> offline_cpus = {};  // possible but offline from boot (never CPU 0)
};

struct Fault {
  int sig;
  int code;
  uint64_t addr;
  bool operator==(const Fault &) const = default;
};

struct LogLine {
  uint64_t seq;
  uint64_t ts_ns;
  int level;
  std::string text;
};

struct CleanReport {
  bool clean = true;
  std::vector<std::string> problems;
  std::string text() const;
};

class Kernel {
 public:
  static void boot(const BootConfig &cfg = {});
  static void halt();  // stops real-time threads
  static void advance(unsigned long ms);
  static bool run_pending(int cpu = -1);  // work items of one CPU or all; true if any ran
  static void set_idle_advance(bool on);
  static unsigned long jiffies();
  // Log.
  static std::vector<LogLine> log();
  static bool logged(const std::string &substring, int level = -1);
  static int count(const std::string &substring, int level = -1);
  static std::vector<std::string> error_lines();  // level <= KERN_ERR
  static void quiet_console(bool quiet);
  static void console_to_stderr();
  // Fault injection (see linux/khost.h for kinds).
  static void fail_nth(const std::string &kind, unsigned long nth, size_t min_size = 0);
  static void fail_clear();
  static bool injected();
  // Report counters; a test that provokes reports says how many it expects.
  static unsigned long lockcheck_reports();
  static unsigned long asserts();
  static void expect_reports(unsigned long lockcheck, unsigned long asserts = 0);
  static void expect_bad_pages(unsigned long n);
  static void expect_dma_reports(unsigned long n);  // bad device accesses (linux/khost_dma.h)
  // The clean-kernel check: processes reaped, work and RCU run, allocations back at their
  // boot baseline, no unexpected report, every leak probe at zero.
  static CleanReport check_clean();
};

class Proc;

// A blocking call made on a helper thread; get() waits for it (the waiting counts as idle).
class Async {
 public:
  Async(Async &&) noexcept;
  ~Async();
  long get();
  bool ready() const;

 private:
  friend class Proc;
  struct State;
  explicit Async(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

class Proc {
 public:
  static Proc spawn(const std::string &comm);
  Proc() = default;
  Proc(Proc &&o) noexcept;
  Proc &operator=(Proc &&o) noexcept;
  Proc(const Proc &) = delete;
  ~Proc();

  struct task_struct *task() const {
    return t_;
  }
  int pid() const;
  bool exited() const;

  long syscall(unsigned nr, unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0, unsigned long a3 = 0,
               unsigned long a4 = 0, unsigned long a5 = 0);
  long syscall32(unsigned nr, unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0, unsigned long a3 = 0,
                 unsigned long a4 = 0, unsigned long a5 = 0);

  // Typed wrappers of the upstream calls.
  long read(int fd, uint64_t buf, size_t n);
  long write(int fd, uint64_t buf, size_t n);
  long close(int fd);
  long dup(int fd);
  long dup2(int oldfd, int newfd);
  long dup3(int oldfd, int newfd, int flags);
  long ioctl(int fd, unsigned cmd, unsigned long arg);
  long fcntl(int fd, unsigned cmd, unsigned long arg = 0);
  long poll(uint64_t fds, unsigned nfds, int timeout_ms);
  long open(const std::string &path, int flags);
  long getpid();
  long kill(int pid, int sig);
  Proc fork();
  long exec(const std::string &path);
  long exit(int code);
  long wait(int pid, int *status = nullptr, int options = 0);
  Proc spawn_thread();

  void set_cpu(int cpu);
  void drop_caps();
  // Lays the address space out as a 32-bit task's: mappings placed by the kernel stay below
  // 4 GiB (the process still enters through either gate).
  void set_compat();
  void set_ids(unsigned uid, unsigned gid);
  void set_nofile(unsigned long limit);
  void signal(int sig);                       // sent by the kernel
  std::vector<int> signals();                 // delivered so far
  std::vector<Fault> faults();                // signals raised by user-mode accesses, with code and address
  long run(const std::function<long()> &fn);  // kernel code in this task's context
  Async async(std::function<long(Proc &)> fn);

  // User memory.
  uint64_t alloc(size_t n, bool below_4g = false);  // anonymous read-write memory via mmap
  long mmap(uint64_t addr, size_t len, int prot, int flags, int fd = -1, uint64_t off = 0);
  long munmap(uint64_t addr, size_t len);
  long mprotect(uint64_t addr, size_t len, int prot);
  long mremap(uint64_t addr, size_t old_len, size_t new_len, int flags, uint64_t new_addr = 0);
  bool touch(uint64_t addr, bool write);  // a user-mode access of one byte
  uint64_t alloc_str(const std::string &s, bool below_4g = false);
  // User-mode stores and loads: a fault raises its signal into the inbox and stops there.
  bool write_mem(uint64_t addr, const void *src, size_t n);
  bool read_mem(uint64_t addr, void *dst, size_t n);
  template <typename T>
  T get(uint64_t addr) {
    T v{};
    read_mem(addr, &v, sizeof(v));
    return v;
  }
  template <typename T>
  bool put(uint64_t addr, const T &v) {
    return write_mem(addr, &v, sizeof(v));
  }

 private:
  explicit Proc(struct task_struct *t);
  long enter(bool compat, unsigned nr, const unsigned long a[6]);
  bool user_access(uint64_t addr, void *buf, size_t n, bool write);
  struct task_struct *t_ = nullptr;
};

}  // namespace ktest
