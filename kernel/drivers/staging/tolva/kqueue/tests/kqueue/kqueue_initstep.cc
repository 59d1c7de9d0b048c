// The image's init step `kqueue`: init makes a queue and a UNIX socket pair, watches one end
// for reading and writes 5 bytes to the other; then registers a 1000 ms timer, lets 3.5 s of
// virtual time pass and collects the timer's event (3 expiries). A second queue watching
// the first reports its queued count.
#include <cstdio>

#include "common/kqueue_abi.h"
#include "testing/init_steps.h"

namespace {

using namespace kqt;

std::string describe(const Kev &e) {
  char b[160];
  snprintf(b, sizeof(b), "ident %llu filter %d flags 0x%x fflags 0x%x data %lld", (unsigned long long)e.ident, e.filter,
           e.flags, e.fflags, (long long)e.data);
  return b;
}

ktest::InitStepRegistrar kqueue_step("kqueue", [](ktest::Proc &init, const auto &say) -> std::string {
  int kq = (int)kqueue(init);
  if (kq < 0) return "kqueue() gave " + std::to_string(kq);
  int outer = (int)kqueue(init);
  if (outer < 0) return "second kqueue() gave " + std::to_string(outer);
  say("kqueue() = " + std::to_string(kq) + ", a second queue watching it = " + std::to_string(outer));
  std::string why;
  auto check = [&](const Result &r, long want, const char *what) {
    if (why.empty() && r.ret != want) why = std::string(what) + ": kevent gave " + std::to_string(r.ret);
    return why.empty();
  };
  int sv[2];
  long e = socketpair(init, 1 /* SOCK_STREAM */, sv);
  if (e) return "socketpair gave " + std::to_string(e);
  say("socketpair = " + std::to_string(sv[0]) + ", " + std::to_string(sv[1]));
  check(change(init, kq, kev(sv[0], EVFILT_READ, EV_ADD)), 0, "EVFILT_READ on the socket");
  if (write_bytes(init, sv[1], 5) != 5) return "write of 5 bytes failed";
  say("wrote 5 bytes to " + std::to_string(sv[1]));
  auto s = collect(init, kq, 4);
  if (check(s, 1, "socket")) {
    say("socket: " + describe(s.events[0]));
    if (s.events[0].data != 5) why = "socket data " + std::to_string(s.events[0].data) + ", expected 5";
  }
  check(change(init, kq, kev(sv[0], EVFILT_READ, EV_DELETE)), 0, "EV_DELETE of the socket");
  init.close(sv[0]);
  init.close(sv[1]);
  check(change(init, outer, kev(kq, EVFILT_READ, EV_ADD)), 0, "EVFILT_READ on the queue");
  check(change(init, kq, kev(7, EVFILT_TIMER, EV_ADD, 0, 1000)), 0, "EVFILT_TIMER 1000 ms");
  unsigned long j0 = ktest::Kernel::jiffies();
  ktest::Kernel::advance(3500);
  say("slept " + std::to_string(ktest::Kernel::jiffies() - j0) + " ms of virtual time");
  auto w = collect(init, outer, 4);
  if (check(w, 1, "watching queue")) say("watching queue: " + describe(w.events[0]));
  auto t = collect(init, kq, 4);
  if (check(t, 1, "timer")) {
    say("timer: " + describe(t.events[0]));
    if (t.events[0].data != 3) why = "timer data " + std::to_string(t.events[0].data) + ", expected 3";
  }
  check(collect(init, kq, 4), 0, "timer after its report");
  init.close(outer);
  init.close(kq);
  return why;
});

}  // namespace
