// The image's init step `sendsocket`: init makes two envoy pairs of protocol 0, sets up a
// flow a1 -> b0 with a limit of 10000 bytes and writes three 4096-byte containers into a0;
// the flow moves 10000 bytes to b1 (splitting the third container) and ends with its
// completion event; 2288 bytes stay at a1. Then the statistics files.
#include <cstdio>
#include <string>

#include "common/kqueue_abi.h"
#include "sendsocket/sendsocket_abi.h"
#include "testing/init_steps.h"

namespace {

constexpr int kLimit = 10000, kContainer = 4096, kContainers = 3;

std::string describe(const kqt::Kev &e) {
  char b[160];
  snprintf(b, sizeof(b), "ident %llu filter %d flags 0x%x fflags 0x%x data %lld udata 0x%llx",
           (unsigned long long)e.ident, e.filter, e.flags, e.fflags, (long long)e.data, (unsigned long long)e.udata);
  return b;
}

// An envoy pair of protocol 0 (the datamover's container protocol): 0 or the errno.
long envoy_pair(ktest::Proc &p, int sv[2]) {
  uint64_t u = p.alloc(8);
  long r = p.syscall(53 /* socketpair */, 11 /* AF_ENVOY */, 5 /* SOCK_SEQPACKET */, 0, u);
  sv[0] = p.get<int32_t>(u);
  sv[1] = p.get<int32_t>(u + 4);
  return r;
}

std::string one_line(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  for (char &c : s)
    if (c == '\t') c = ' ';
  return s;
}

ktest::InitStepRegistrar sendsocket_step("sendsocket", [](ktest::Proc &init, const auto &say) -> std::string {
  int a[2], b[2];
  if (envoy_pair(init, a) || envoy_pair(init, b)) return "socketpair failed";
  int kq = (int)kqt::kqueue(init);
  if (kq < 0) return "kqueue() gave " + std::to_string(kq);
  say("1 envoy pairs (a0 " + std::to_string(a[0]) + ", a1 " + std::to_string(a[1]) + ") and (b0 " +
      std::to_string(b[0]) + ", b1 " + std::to_string(b[1]) + "), kqueue " + std::to_string(kq));
  std::string why;
  auto fail = [&](const std::string &w) {
    if (why.empty()) why = w;
  };

  uint64_t value = init.alloc(8);
  init.put<int64_t>(value, kLimit);
  long rc = sst::sendsocket(init, sst::Req{a[1], b[0], kq, 0, 0, value, 0, 0x55});
  say("2 sendsocket {src a1, dst b0, limit " + std::to_string(kLimit) + ", udata 0x55} = " + std::to_string(rc));
  if (rc) fail("sendsocket gave " + std::to_string(rc));

  for (int i = 0; i < kContainers; i++)
    if (kqt::write_bytes(init, a[0], kContainer) != kContainer) fail("write into a0 failed");
  say("3 wrote " + std::to_string(kContainers) + " containers of " + std::to_string(kContainer) + " bytes into a0");

  // The flow runs as work; reading at b1 makes room for the next container.
  uint64_t buf = init.alloc(4 * kContainer);
  long at_b1 = 0;
  int reads = 0;
  for (int round = 0; round < 16 && at_b1 < kLimit; round++) {
    ktest::Kernel::run_pending();
    long n = init.read(b[1], buf, 4 * kContainer);
    if (n <= 0) continue;
    at_b1 += n;
    reads++;
  }
  kqt::Result ev = kqt::collect(init, kq, 4, 1000);
  if (ev.ret == 1) {
    say("4 kevent = 1: " + describe(ev.events[0]) + "; value " + std::to_string(init.get<int64_t>(value)));
    const kqt::Kev &e = ev.events[0];
    if (e.fflags != 0x100 || e.data != kLimit || e.flags != 0x8035 || e.udata != 0x55) fail("unexpected completion");
  } else {
    say("4 kevent = " + std::to_string(ev.ret));
    fail("no completion event");
  }
  say("5 read at b1: " + std::to_string(at_b1) + " bytes in " + std::to_string(reads) + " read(s)");
  if (at_b1 != kLimit) fail("b1 got " + std::to_string(at_b1) + " bytes");
  long left = init.read(a[1], buf, 4 * kContainer);
  say("6 left at a1: " + std::to_string(left) + " bytes");
  if (left != kContainers * kContainer - kLimit) fail("a1 kept " + std::to_string(left) + " bytes");
  say("7 /proc/sys/tolva/sendsocket: queued_flows " + one_line(sst::stat_read(init, "queued_flows")) + ", schedule " +
      one_line(sst::stat_read(init, "schedule")));

  for (int fd : {a[0], a[1], b[0], b[1], kq}) init.close(fd);
  return why;
});

}  // namespace
