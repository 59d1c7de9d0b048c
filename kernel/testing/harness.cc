// The harness side of the stand-in: boot, processes, user memory and the clean check.
#include "testing/harness.h"
#include <condition_variable>
#include <mutex>
#include "kernel/khost_internal.h"
#include "kernel/khost_log.h"
#include "linux/fdtable.h"
#include "linux/interrupt.h"
#include "linux/khost.h"
#include "linux/khost_dma.h"
#include "linux/mm.h"
#include "linux/mman.h"
#include "linux/rcupdate.h"
#include "linux/syscalls.h"
#include "linux/slab.h"

namespace ktest {

namespace {
// What the test has announced it will provoke. check_clean compares these for equality, so an
// announced report that never comes is a problem too.
unsigned long expected_lockcheck = 0, expected_asserts = 0, expected_bad_pages = 0, expected_dma_reports = 0;
}

std::string CleanReport::text() const {
  std::string s;
  for (auto &p : problems) s += p + "\n";
  return s;
}

// Copies the configuration field by field into the boot parameters. idle_advance is a global and
// not a parameter, so it is set before the boot starts.
void Kernel::boot(const BootConfig &cfg) {
  khost::boot_params p;
  p.cmdline = cfg.cmdline;
  p.ncpus = cfg.ncpus;
  p.offline_cpus = cfg.offline_cpus;
  p.realtime = cfg.time == TimeMode::Real;
  p.initcalls_only = cfg.initcalls_only;
  p.initcalls_skip = cfg.initcalls_skip;
  p.module_dir = cfg.module_dir;
  p.console_level = cfg.console_level;
  p.ram_mb = cfg.ram_mb;
  p.board = cfg.board;
  p.boot_cpu = cfg.boot_cpu;
  khost::idle_advance = cfg.idle_advance;
  khost::boot(p);
}

void Kernel::halt() { khost::halt(); }
void Kernel::advance(unsigned long ms) { khost::advance(ms); }

// Work needs a current task, so CPU 0's idle task is pushed as the context for the duration. The
// push and pop must stay paired around the call.
bool Kernel::run_pending(int cpu) {
  struct khost_context ctx;
  khost_context_push(&ctx, khost::idle_task(0), 0);
  bool ran = khost::run_pending_work(cpu);
  khost_context_pop(&ctx);
  return ran;
}

void Kernel::set_idle_advance(bool on) { khost::idle_advance = on; }
unsigned long Kernel::jiffies() { return ::jiffies; }

std::vector<LogLine> Kernel::log() {
  std::vector<LogLine> out;
  for (auto &r : khost::log_snapshot()) out.push_back({r.seq, r.ts_ns, r.level, r.text});
  return out;
}

// A negative level matches lines of every level; otherwise the level must be equal, not merely as
// severe.
int Kernel::count(const std::string &substring, int level) {
  int n = 0;
  for (auto &r : khost::log_snapshot())
    if ((level < 0 || r.level == level) && r.text.find(substring) != std::string::npos) n++;
  return n;
}

bool Kernel::logged(const std::string &substring, int level) { return count(substring, level) > 0; }

std::vector<std::string> Kernel::error_lines() {
  std::vector<std::string> out;
  // Levels 0 to 3 are KERN_EMERG to KERN_ERR; warnings start at 4.
  for (auto &r : khost::log_snapshot())
    if (r.level <= 3) out.push_back(r.text);
  return out;
}

void Kernel::quiet_console(bool quiet) {
  if (quiet)
    khost::set_console([](const std::string &) {});
  else
    khost::set_console(nullptr);
}

void Kernel::console_to_stderr() {
  khost::set_console([](const std::string &line) { fprintf(stderr, "%s\n", line.c_str()); });
}

void Kernel::fail_nth(const std::string &kind, unsigned long nth, size_t min_size) {
  khost_fail_nth(kind.c_str(), nth, min_size);
}
void Kernel::fail_clear() { khost_fail_clear(); }
bool Kernel::injected() { return khost_injected(); }
unsigned long Kernel::lockcheck_reports() { return ::lockcheck_reports(); }
unsigned long Kernel::asserts() { return khost_assert_count(); }

void Kernel::expect_reports(unsigned long lockcheck, unsigned long asserts) {
  expected_lockcheck = lockcheck;
  expected_asserts = asserts;
}

void Kernel::expect_bad_pages(unsigned long n) { expected_bad_pages = n; }
void Kernel::expect_dma_reports(unsigned long n) { expected_dma_reports = n; }

// Gathers every problem instead of stopping at the first. The order matters: user tasks are looked
// at first, then deferred work is drained, and only then are leaks and report counts read, since
// pending work may still hold memory or free it.
CleanReport Kernel::check_clean() {
  CleanReport r;
  auto problem = [&](const std::string &s) {
    r.clean = false;
    r.problems.push_back(s);
  };
  for (auto *t : khost::task_list()) {
    // Kernel threads live as long as the kernel, so only user tasks are expected to be gone.
    if (t->flags & PF_KTHREAD) continue;
    char buf[96];
    snprintf(buf, sizeof(buf), "task %d (%s) %s", t->pid, t->comm,
             t->exit_state == EXIT_ZOMBIE ? "exited but was never reaped" : "has not exited");
    problem(buf);
  }
  {
    struct khost_context ctx;
    khost_context_push(&ctx, khost::idle_task(0), 0);
    // An injection still armed by the test could otherwise make the clean-up work itself fail.
    khost_fail_clear();
    // One kind of work can queue another, for example an RCU callback that schedules work, so the
    // sources are polled until a round finds nothing. Eight rounds bound the loop if work keeps
    // requeueing itself.
    for (int round = 0; round < 8; round++) {
      // Kworkers and the softirq thread keep running in real time: wait for what they
      // have in hand as well as running what is still queued.
      bool did = khost::run_pending_work(-1);
      // The |= form does not short-circuit, so this source and the next are run even when the
      // first already found work.
      did |= khost::wait_work_idle();
      did |= khost_do_softirq();
      if (rcu_pending_callbacks()) {
        rcu_barrier();
        did = true;
      }
      if (!did) break;
    }
    khost_context_pop(&ctx);
  }
  for (auto &l : khost::mem_leaks()) problem("leak: " + l);
  if (khost::views_live()) problem(std::to_string(khost::views_live()) + " host views of user memory still made");
  if (khost_bad_pages() != expected_bad_pages)
    problem("bad page reports: " + std::to_string(khost_bad_pages()) + ", expected " +
            std::to_string(expected_bad_pages));
  if (khost_dma_reports() != expected_dma_reports)
    problem("DMA reports: " + std::to_string(khost_dma_reports()) + ", expected " +
            std::to_string(expected_dma_reports));
  if (::lockcheck_reports() != expected_lockcheck)
    problem("lockcheck: " + std::to_string(::lockcheck_reports()) + " reports, expected " +
            std::to_string(expected_lockcheck));
  if (khost_assert_count() != expected_asserts)
    problem("ASSERT lines: " + std::to_string(khost_assert_count()) + ", expected " + std::to_string(expected_asserts));
  // Each probe returns a count of things still held; anything but zero is reported under the
  // probe's name.
  for (auto &[name, fn] : khost::leak_probes()) {
    long n = fn();
    if (n) problem("leak probe " + name + ": " + std::to_string(n));
  }
  return r;
}

// Shared by the Async handle and its thread through a shared_ptr, so it outlives whichever
// finishes first. done and result are written together under m, and cv announces them.
struct Async::State {
  std::thread th;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  long result = 0;
};

Async::Async(std::shared_ptr<State> s) : s_(std::move(s)) {}
Async::Async(Async &&o) noexcept = default;

// Waits for the thread if nobody has, because destroying a joinable std::thread ends the process.
// A moved-from handle has no state and is skipped.
Async::~Async() {
  if (s_ && s_->th.joinable()) get();
}

// Tells the harness that this thread is waiting for as long as it blocks. done stays set and the
// join happens once, so a later call returns the same result at once.
long Async::get() {
  khost::harness_wait_begin();
  {
    std::unique_lock lk(s_->m);
    s_->cv.wait(lk, [&] { return s_->done; });
  }
  khost::harness_wait_end();
  if (s_->th.joinable()) s_->th.join();
  return s_->result;
}

bool Async::ready() const {
  std::lock_guard lk(s_->m);
  return s_->done;
}

// Takes its own reference, which the destructor or a move assignment gives back; a null task makes
// an empty handle.
Proc::Proc(struct task_struct *t) : t_(t) {
  if (t_) get_task_struct(t_);
}

// The reference moves with the pointer, so the count stays as it is and the source is left empty.
Proc::Proc(Proc &&o) noexcept : t_(o.t_) { o.t_ = nullptr; }

Proc &Proc::operator=(Proc &&o) noexcept {
  // Without this test a self-move would drop the reference and then clear the pointer.
  if (this != &o) {
    if (t_) put_task_struct(t_);
    t_ = o.t_;
    o.t_ = nullptr;
  }
  return *this;
}

Proc::~Proc() {
  if (t_) put_task_struct(t_);
}

// The files and memory are attached before task_hash makes the task findable, so nobody can look
// up a half-built one.
Proc Proc::spawn(const std::string &comm) {
  struct task_struct *t = khost::task_alloc(comm.c_str(), 0);
  t->files = files_alloc();
  t->mm = mm_alloc();
  t->host->auto_reap = true;
  khost::task_hash(t);
  return Proc(t);  // the task list keeps the first reference until the task is released
}

int Proc::pid() const { return t_ ? t_->pid : -1; }
bool Proc::exited() const { return !t_ || t_->exit_state != 0; }

// The common way in for both syscall forms. An empty handle or an exited task gets -ESRCH and the
// kernel is not entered.
long Proc::enter(bool compat, unsigned nr, const unsigned long a[6]) {
  if (!t_ || t_->exit_state) return -ESRCH;
  return khost_syscall(t_, compat, nr, a);
}

long Proc::syscall(unsigned nr, unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3,
                   unsigned long a4, unsigned long a5) {
  const unsigned long a[6] = {a0, a1, a2, a3, a4, a5};
  return enter(false, nr, a);
}

long Proc::syscall32(unsigned nr, unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3,
                     unsigned long a4, unsigned long a5) {
  const unsigned long a[6] = {a0, a1, a2, a3, a4, a5};
  return enter(true, nr, a);
}

long Proc::read(int fd, uint64_t buf, size_t n) { return syscall(__NR_read, fd, buf, n); }
long Proc::write(int fd, uint64_t buf, size_t n) { return syscall(__NR_write, fd, buf, n); }
long Proc::close(int fd) { return syscall(__NR_close, fd); }
long Proc::dup(int fd) { return syscall(__NR_dup, fd); }
long Proc::dup2(int oldfd, int newfd) { return syscall(__NR_dup2, oldfd, newfd); }
long Proc::dup3(int oldfd, int newfd, int flags) { return syscall(__NR_dup3, oldfd, newfd, flags); }
long Proc::ioctl(int fd, unsigned cmd, unsigned long arg) { return syscall(__NR_ioctl, fd, cmd, arg); }
long Proc::fcntl(int fd, unsigned cmd, unsigned long arg) { return syscall(__NR_fcntl, fd, cmd, arg); }
// The timeout is sign-extended, so -1 arrives as a negative value, which for poll means no limit,
// and not as 4294967295.
long Proc::poll(uint64_t fds, unsigned nfds, int timeout_ms) {
  return syscall(__NR_poll, fds, nfds, (unsigned long)(long)timeout_ms);
}
// The path is first copied into p's own memory, since the syscall takes a user address. Each call
// maps a new string and leaves it mapped.
long Proc::open(const std::string &path, int flags) { return syscall(__NR_open, alloc_str(path), flags, 0); }
long Proc::getpid() { return syscall(__NR_getpid); }
long Proc::kill(int pid, int sig) { return syscall(__NR_kill, pid, sig); }
long Proc::exec(const std::string &path) { return syscall(__NR_execve, alloc_str(path), 0, 0); }
long Proc::exit(int code) { return syscall(__NR_exit, code); }

// The child is looked up by the pid that the syscall returned and gets a reference of its own. A
// failed fork gives an empty handle.
Proc Proc::fork() {
  long pid = syscall(__NR_fork);
  if (pid < 0) return Proc();
  return Proc(find_task_by_vpid(pid));
}

// The status is read back only when a child was reaped. A result of 0, as with WNOHANG and no
// child ready, or an error leaves the caller's variable alone.
long Proc::wait(int pid, int *status, int options) {
  uint64_t st = alloc(4);
  long r = syscall(__NR_wait4, pid, st, options, 0);
  if (r > 0 && status) *status = get<int>(st);
  return r;
}

// Runs in p's context because copy_process is given current as the task to copy. The error code is
// not passed on; a child that stays null gives an empty handle.
Proc Proc::spawn_thread() {
  struct task_struct *child = nullptr;
  run([&] {
    int err = 0;
    child = khost::copy_process(current, true, &err);
    return (long)err;
  });
  return Proc(child);
}

void Proc::set_cpu(int cpu) { t_->cpu = cpu; }

// Edits a private copy and swaps it in, because a cred can be shared by several tasks and editing
// it in place would change them all. The old one is released after the pointer has moved off it.
static void replace_cred(struct task_struct *t, const std::function<void(struct cred *)> &edit) {
  struct cred *c = (struct cred *)kmalloc(sizeof(*c), GFP_KERNEL);
  *c = *t->cred;
  // The structure copy brought along the old cred's count, but the new one has a single holder.
  atomic_set(&c->usage, 1);
  edit(c);
  const struct cred *old = t->cred;
  t->cred = c;
  put_cred(old);
}

void Proc::set_compat() { t_->mm->addr32 = true; }
void Proc::drop_caps() {
  replace_cred(t_, [](struct cred *c) { c->cap_effective.cap = 0; });
}

// Sets the real, effective, saved and filesystem ids together. Capabilities are not touched, so a
// test that wants an unprivileged user calls drop_caps too.
void Proc::set_ids(unsigned uid, unsigned gid) {
  replace_cred(t_, [&](struct cred *c) {
    c->uid = c->euid = c->suid = c->fsuid = uid;
    c->gid = c->egid = c->sgid = c->fsgid = gid;
  });
}

void Proc::set_nofile(unsigned long limit) { t_->rlim_nofile = limit; }

// Queues the signal and, if no thread is bound to the task, enters the kernel once with an empty
// call so that the return path delivers it. A bound task is left to reach that path by itself.
void Proc::signal(int sig) {
  send_sig(sig, t_, 1);
  bool idle;
  {
    // The lock covers only the look at bound and is released before run enters the kernel.
    std::lock_guard lk(khost::sched_mutex);
    idle = t_->host->bound == 0;
  }
  if (idle && !t_->exit_state) run([] { return 0L; });  // its next return to user space delivers it
}

std::vector<int> Proc::signals() { return t_->host->inbox; }

// Runs fn with p as the current task and returns its result. The function travels by address
// through the void pointer, and the lambda captures nothing so that it converts to a plain
// function pointer.
long Proc::run(const std::function<long()> &fn) {
  if (!t_ || t_->exit_state) return -ESRCH;
  return khost_run_as(
      t_, [](void *arg) { return (*(const std::function<long()> *)arg)(); }, (void *)&fn, "harness call");
}

// The thread keeps a plain pointer to this Proc, so the Proc must be neither moved nor destroyed
// until the Async has finished. The state is held by shared_ptr and needs no such care.
Async Proc::async(std::function<long(Proc &)> fn) {
  auto s = std::make_shared<Async::State>();
  // Reserved here and adopted in the new thread, so the harness already counts the participant
  // before the thread gets to run.
  khost::participant_reserve();
  s->th = std::thread([s, fn = std::move(fn), this] {
    khost::participant_adopt();
    long r = fn(*this);
    {
      // Both fields change under the lock, so a waiter that sees done also sees the result.
      std::lock_guard lk(s->m);
      s->result = r;
      s->done = true;
    }
    s->cv.notify_all();
    khost::participant_leave();
  });
  return Async(s);
}

// Returns 0 on failure instead of a negative error. A zero size is raised to 1, because mmap
// rejects an empty length.
uint64_t Proc::alloc(size_t n, bool below_4g) {
  long a = mmap(0, n ? n : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | (below_4g ? MAP_32BIT : 0));
  return a < 0 ? 0 : (uint64_t)a;
}

long Proc::mmap(uint64_t addr, size_t len, int prot, int flags, int fd, uint64_t off) {
  return syscall(__NR_mmap, addr, len, prot, flags, (unsigned long)(long)fd, off);
}
long Proc::munmap(uint64_t addr, size_t len) { return syscall(__NR_munmap, addr, len); }
long Proc::mprotect(uint64_t addr, size_t len, int prot) { return syscall(__NR_mprotect, addr, len, prot); }
long Proc::mremap(uint64_t addr, size_t old_len, size_t new_len, int flags, uint64_t new_addr) {
  return syscall(__NR_mremap, addr, old_len, new_len, flags, new_addr);
}

// Performs the access as p. A failing one is recorded in the fault list with its signal, code and
// address, the signal number goes into the inbox, and the caller gets false.
bool Proc::user_access(uint64_t addr, void *buf, size_t n, bool write) {
  if (!t_ || !t_->mm) return false;
  bool ok = true;
  run([&] {
    int sig = 0, code = 0;
    unsigned long fa = 0;
    if (khost::user_access(current->mm, addr, buf, n, write, &sig, &code, &fa)) {
      ok = false;
      current->host->faults.push_back({sig, code, fa});
      current->host->inbox.push_back(sig);
    }
    return 0L;
  });
  return ok;
}

// A write touch reads the byte first and stores the same value back, so it tests the access
// without changing the contents. If the read fails, no write is tried.
bool Proc::touch(uint64_t addr, bool write) {
  unsigned char b = 0;
  if (write && !user_access(addr, &b, 1, false)) return false;
  return user_access(addr, &b, 1, write);
}

std::vector<Fault> Proc::faults() {
  std::vector<Fault> out;
  for (auto &f : t_->host->faults) out.push_back({f.sig, f.code, f.addr});
  return out;
}

// The extra byte is the terminating NUL, so an empty string still takes one byte.
uint64_t Proc::alloc_str(const std::string &s, bool below_4g) {
  uint64_t a = alloc(s.size() + 1, below_4g);
  write_mem(a, s.c_str(), s.size() + 1);
  return a;
}

bool Proc::write_mem(uint64_t addr, const void *src, size_t n) {
  // The helper has one buffer type for both directions; when writing to user memory it only reads
  // from this buffer, so the const_cast changes nothing for the caller.
  return user_access(addr, const_cast<void *>(src), n, true);
}
bool Proc::read_mem(uint64_t addr, void *dst, size_t n) { return user_access(addr, dst, n, false); }

}  // namespace ktest
