// Demonstration of the event queue on the stand-in kernel: a process makes a queue, watches
// a kernel event source and a 1000 ms timer, and collects what they report.
#include <cstdio>

#include "kqueue_abi.h"
#include "kqueue_probe.h"

using namespace kqt;

static void show(const char *what, const Result &r) {
  printf("%s: kevent returned %ld\n", what, r.ret);
  for (auto &e : r.events)
    printf("  ident %llu filter %d flags 0x%x fflags 0x%x data %lld udata 0x%llx\n", (unsigned long long)e.ident,
           e.filter, e.flags, e.fflags, (long long)e.data, (unsigned long long)e.udata);
}

int main() {
  ktest::BootConfig cfg;
  cfg.console_level = 7;
  ktest::Kernel::boot(cfg);
  ktest::Proc p = ktest::Proc::spawn("demo");
  // The filter behind KQT_FILTER is registered in the kernel before the first change that names
  // it.
  p.run([] {
    kqt_src_register();
    return 0L;
  });

  int kq = (int)kqueue(p);
  printf("kqueue() = %d\n", kq);
  show("EV_ADD source 3 (level-triggered)", change(p, kq, kev(3, KQT_FILTER, EV_ADD, 0, 0, 0xabc)));
  p.run([] {
    kqt_src_set(3, 5);
    return 0L;
  });
  show("collect after the source reached level 5", collect(p, kq));
  // Back to level 0 before the timer part: a level-triggered source left at 5 could be reported
  // again by the later collects.
  p.run([] {
    kqt_src_set(3, 0);
    return 0L;
  });

  show("EV_ADD timer 7, period 1000 ms", change(p, kq, kev(7, EVFILT_TIMER, EV_ADD, 0, 1000)));
  unsigned long j0 = ktest::Kernel::jiffies();
  // 3500 ms covers three whole periods, at 1000, 2000 and 3000 ms, and half of a fourth.
  ktest::Kernel::advance(3500);
  printf("virtual time advanced by %lu ms\n", ktest::Kernel::jiffies() - j0);
  show("collect the timer", collect(p, kq));
  // No virtual time passes between the two collects, so this one shows the state right after the
  // first took the count.
  show("collect again (counting restarted)", collect(p, kq));

  p.close(kq);
  p.exit(0);
  // The handle of the exited process is dropped before the leak check, whose outcome becomes the
  // exit status.
  p = ktest::Proc();
  auto c = ktest::Kernel::check_clean();
  printf("%s\n", c.clean ? "halt: clean" : c.text().c_str());
  return c.clean ? 0 : 1;
}
