// The CPUs of the crash path: NMI handlers and a host thread per CPU that takes NMIs, the lock
// step of the CPUs' busy waits in virtual time, the event log of what each CPU does to its
// hardware, CPUID from the board's CPU profile, and machine_kexec, which ends the process.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>
#include "asm/apic.h"
#include "asm/nmi.h"
#include "asm/processor.h"
#include "kernel/khost_internal.h"
#include "linux/kexec.h"
#include "linux/khost_cpu.h"
#include "linux/smp.h"

namespace {
// Lock step (virtual time): members are the CPUs running crash code. The clock moves to the
// earliest end of a busy wait only when no member runs; a waiter released at that time counts
// as running again before the next step.
struct Lockstep {
  std::mutex m;
  std::condition_variable cv;
  int busy = 0;
  bool started = false;
  u64 now = 0;
  std::multiset<u64> waits;
};
Lockstep step;
thread_local bool member = false;

void start_locked() {
  if (!step.started) step.now = khost::clock_fine_ns();
  step.started = true;
}

void advance_locked() {
  if (step.busy || step.waits.empty()) return;
  u64 due = *step.waits.begin();
  if (due > step.now) khost::charge_ns(due - step.now);
  step.now = std::max(step.now, due);
  while (!step.waits.empty() && *step.waits.begin() <= step.now) {
    step.waits.erase(step.waits.begin());
    step.busy++;
  }
  step.cv.notify_all();
}

// A member stops running crash code: its NMI handler returned, or it halted. When no CPU of
// the crash can run any more, the machine hangs, and the process ends so that a test sees it.
void leave(bool halting) {
  if (!member) return;
  std::lock_guard lk(step.m);
  member = false;
  step.busy--;
  advance_locked();
  if (halting && !step.busy && step.waits.empty()) {
    fprintf(stderr, "khost: every CPU of the crash has halted\n");
    fflush(stdout);
    _Exit(99);
  }
  step.cv.notify_all();
}

// An NMI on its way counts its CPU as running from the moment it is sent.
void expect_member() {
  if (!khost::virtual_time) return;
  std::lock_guard lk(step.m);
  start_locked();
  step.busy++;
}

void join_self() {
  if (!khost::virtual_time || member) return;
  std::lock_guard lk(step.m);
  start_locked();
  step.busy++;
  member = true;
}

std::mutex log_mutex;
std::vector<khost_cpu_event_rec> events;

khost_cpu_profile profile = KHOST_CPU_BARE;
bool ignores_nmi[NR_CPUS];

struct Handler {
  nmi_handler_t fn;
  const char *name;
};
std::mutex nmi_mutex;
std::vector<Handler> nmi_handlers;

struct CpuThread {
  std::mutex m;
  std::condition_variable cv;
  int pending = 0;
};
CpuThread *cpu_threads[NR_CPUS];  // started at the CPU's first NMI, never stopped

void nmi_handle(int cpu) {
  struct khost_context ctx;
  khost_context_push(&ctx, khost::idle_task(cpu), cpu);
  member = khost::virtual_time;
  nmi_enter();
  std::vector<Handler> hs;
  {
    std::lock_guard lk(nmi_mutex);
    hs = nmi_handlers;
  }
  for (auto &h : hs) h.fn(NMI_LOCAL, nullptr);
  nmi_exit();
  leave(false);
  khost_context_pop(&ctx);
}

void cpu_loop(int cpu, CpuThread *t) {
  for (;;) {
    {
      std::unique_lock lk(t->m);
      t->cv.wait(lk, [t] { return t->pending > 0; });
      t->pending--;
    }
    nmi_handle(cpu);
  }
}

void send_nmi(int cpu) {
  if (ignores_nmi[cpu]) return;
  expect_member();
  static std::mutex start_mutex;
  CpuThread *t;
  {
    std::lock_guard lk(start_mutex);
    if (!cpu_threads[cpu]) {
      cpu_threads[cpu] = new CpuThread;
      std::thread(cpu_loop, cpu, cpu_threads[cpu]).detach();
    }
    t = cpu_threads[cpu];
  }
  std::lock_guard lk(t->m);
  t->pending++;
  t->cv.notify_all();
}
}  // namespace

namespace khost {
// A busy wait of a lock-step member: true when it was one (the wait has passed).
bool lockstep_delay(u64 ns) {
  if (!member) return false;
  std::unique_lock lk(step.m);
  u64 due = step.now + ns;
  step.waits.insert(due);
  step.busy--;
  advance_locked();
  step.cv.wait(lk, [due] { return step.now >= due; });
  return true;
}
}  // namespace khost

void khost_cpu_set_profile(enum khost_cpu_profile p) { profile = p; }
enum khost_cpu_profile khost_cpu_get_profile(void) { return profile; }
void khost_cpu_ignore_nmi(int cpu, bool ignore) {
  if (cpu >= 0 && cpu < NR_CPUS) ignores_nmi[cpu] = ignore;
}

void khost_cpu_event(int cpu, const char *what) {
  std::lock_guard lk(log_mutex);
  events.push_back({khost::clock_fine_ns(), cpu, what});
}

std::vector<khost_cpu_event_rec> khost_cpu_events(void) {
  std::lock_guard lk(log_mutex);
  return events;
}

int register_nmi_handler(unsigned int type, nmi_handler_t handler, unsigned long flags, const char *name) {
  if (type != NMI_LOCAL || !handler) return -EINVAL;
  std::lock_guard lk(nmi_mutex);
  nmi_handlers.insert(flags & NMI_FLAG_FIRST ? nmi_handlers.begin() : nmi_handlers.end(), {handler, name});
  return 0;
}

void unregister_nmi_handler(unsigned int, const char *name) {
  std::lock_guard lk(nmi_mutex);
  std::erase_if(nmi_handlers, [name](const Handler &h) { return !strcmp(h.name, name); });
}

void smp_send_nmi_allbutself(void) {
  int self = smp_processor_id();
  if (num_online_cpus() < 2) return;  // nobody to send to
  khost_cpu_event(self, "NMIs sent");
  join_self();
  for (int cpu = 0; cpu < nr_cpu_ids; cpu++)
    if (cpu != self && cpu_online(cpu)) send_nmi(cpu);
}

static void event(const char *what) { khost_cpu_event(smp_processor_id(), what); }
void disable_local_APIC(void) { event("local APIC disabled"); }
void lapic_shutdown(void) { event("local APIC shut down"); }
void ack_APIC_irq(void) { event("EOI"); }
void disable_IO_APIC(void) { event("IO-APIC disabled"); }
void hpet_disable(void) { event("HPET disabled"); }
void cpu_crash_vmclear_loaded_vmcss(void) { event("VMCSs cleared"); }
void cpu_emergency_vmxoff(void) { event("VMX off"); }
void cpu_emergency_svm_disable(void) { event("SVM off"); }

void cpu_halt_forever(void) {
  event("halted");
  leave(true);
  for (;;) pause();
}

void cpuid(unsigned int op, unsigned int *eax, unsigned int *ebx, unsigned int *ecx, unsigned int *edx) {
  *eax = *ebx = *ecx = *edx = 0;
  auto sig = [&](const char s[12]) {
    memcpy(ebx, s, 4);
    memcpy(ecx, s + 4, 4);
    memcpy(edx, s + 8, 4);
  };
  if (op == 0) {
    *eax = 0xd;
    memcpy(ebx, "Genu", 4);
    memcpy(edx, "ineI", 4);
    memcpy(ecx, "ntel", 4);
  } else if (op == 1) {
    *eax = 0x000306a9;
    if (profile != KHOST_CPU_BARE) *ecx |= 1u << X86_FEATURE_HYPERVISOR_BIT;
  } else if (op == 0x40000000 && profile != KHOST_CPU_BARE) {
    *eax = 0x40000001;
    sig(profile == KHOST_CPU_KVM_GUEST ? "KVMKVMKVM\0\0\0" : "Microsoft Hv");
  }
}

// Starting the crash image: once every other CPU of the crash waits or has halted, the CPU,
// the time and the event log go to standard error and the process ends with 100 + the CPU.
void machine_kexec(struct kimage *) {
  event("crash kernel started");
  if (member) {
    std::unique_lock lk(step.m);
    step.cv.wait(lk, [] { return step.busy <= 1; });
  }
  int cpu = smp_processor_id();
  u64 ns = khost::clock_fine_ns();
  fflush(stdout);
  auto ms = [](u64 t) { return (unsigned long long)t / 1000000; };
  auto us = [](u64 t) { return (unsigned long long)t / 1000 % 1000; };
  fprintf(stderr, "kexec: cpu %d at %llu.%03llu ms\n", cpu, ms(ns), us(ns));
  for (auto &e : khost_cpu_events())
    fprintf(stderr, "kexec: event %llu.%03llu ms cpu %d %s\n", ms(e.ns), us(e.ns), e.cpu, e.what.c_str());
  fflush(stderr);
  _Exit(100 + cpu);
}
