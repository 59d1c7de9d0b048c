// sendsocket benchmark (real-time mode): messages of 4, 64 and 256 KiB from a writer on a0
// to a reader on b1, carried from a1 to b0 by (a) a sendsocket flow, (b) a pump thread doing
// protocol-0 recvmsg + sendmsg (bytes copied out and in), (c) a pump thread doing cs_recv +
// cs_send (regions: pages moved, system calls and page-table work). Prints MB/s of each, the
// flow's work items per MB, the pumps' rounds with data per MB, the ratios (a)/(b) and
// (a)/(c), and the longest queueing delay of a flow's work.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "common/datamover_abi.h"
#include "drivers/staging/tolva/kqueue/envoy_uapi.h"
#include "drivers/staging/tolva/kqueue/sendsocket.h"
#include "linux/net.h"
#include "net/sock.h"
#include "sendsocket/sendsocket_abi.h"
#include "testing/harness.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kTotal = 16u << 20;  // bytes per size and transport

struct Row {
  double mbps = 0;
  double per_mb = 0;  // work items (a) or pump rounds with data (b, c) per MB
};

long queued_counter() {
  long n = 0;
  for (int c = 0; c < nr_cpu_ids; c++) n += __atomic_load_n(&ss_stat.cpu_queued_counter[c], __ATOMIC_RELAXED);
  return n;
}

void backoff() { std::this_thread::sleep_for(std::chrono::microseconds(20)); }

// Writes kTotal bytes as messages of `size` into a0 and reads them at b1; the transport
// between a1 and b0 runs meanwhile. Returns MB/s, or 0 when the bytes did not all arrive.
double drive(ktest::Proc &p, int a0, int b1, size_t size) {
  uint64_t wbuf = p.alloc(size), rbuf = p.alloc(1u << 20);
  size_t sent = 0, got = 0;
  auto t0 = Clock::now(), give_up = t0 + std::chrono::seconds(30);
  while (got < kTotal && Clock::now() < give_up) {
    bool moved = false;
    if (sent < kTotal && sent - got < 4 * size) {
      long w = p.write(a0, wbuf, size);
      if (w > 0) sent += (size_t)w, moved = true;
    }
    long r = p.read(b1, rbuf, 1u << 20);
    if (r > 0) got += (size_t)r, moved = true;
    if (!moved) backoff();
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return got == kTotal ? (double)kTotal / 1e6 / s : 0;
}

// A pump thread of p running `round` (true when it moved data) until told to stop.
struct Pump {
  ktest::Proc t;
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::optional<ktest::Async> job;
  Pump(ktest::Proc &p, std::function<bool(ktest::Proc &)> round) : t(p.spawn_thread()) {
    t.set_cpu(1);
    job.emplace(t.async([this, round](ktest::Proc &me) {
      while (!stop.load()) {
        if (round(me))
          rounds++;
        else
          backoff();
      }
      return 0L;
    }));
  }
  ~Pump() {
    stop = true;
    job->get();
    t.exit(0);
  }
};

Row by_flow(ktest::Proc &p, const int a[2], const int b[2], int kq, size_t size) {
  uint64_t value = p.alloc(8);
  p.put<int64_t>(value, -1);
  if (sst::sendsocket(p, sst::Req{a[1], b[0], kq, 0, 0, value, 0, 0})) return {};
  long before = queued_counter();
  double mbps = drive(p, a[0], b[1], size);
  long items = queued_counter() - before;
  sst::sendsocket(p, sst::Req{a[1], 0, 0, SS_FLAG_STOP, 0, value, 0, 0});
  uint64_t ev = p.alloc(64), ts = p.alloc(16);
  std::vector<uint8_t> args = ktest::RecordWriter(56).i32(0, kq).u64(24, ev).i32(32, 1).u64(40, ts).data();
  uint64_t ua = dmt::put_data(p, args);
  p.syscall(316 /* kevent */, ua);  // the stop's completion
  return Row{mbps, (double)items / ((double)kTotal / 1e6)};
}

Row by_copy(ktest::Proc &p, const int a[2], const int b[2], size_t size) {
  double mbps;
  long rounds;
  {
    uint64_t buf = p.alloc(size);
    Pump pump(p, [&, buf, size](ktest::Proc &me) {
      long n = me.read(a[1], buf, size);
      if (n <= 0) return false;
      while (me.write(b[0], buf, (size_t)n) == -ENOBUFS) backoff();
      return true;
    });
    mbps = drive(p, a[0], b[1], size);
    rounds = pump.rounds.load();
  }
  return Row{mbps, (double)rounds / ((double)kTotal / 1e6)};
}

Row by_regions(ktest::Proc &p, const int a[2], const int b[2], size_t size) {
  double mbps;
  long rounds;
  {
    // One descriptor array for both calls: what cs_recv delivers, cs_send passes on.
    uint64_t desc = p.alloc(8 * 32);
    Pump pump(p, [&, desc](ktest::Proc &me) {
      long n = me.syscall(__NR_cs_recv, (unsigned long)a[1], desc, 8, 0, 0, 0);
      if (n <= 0) return false;
      while (me.syscall(__NR_cs_send, (unsigned long)b[0], desc, (unsigned long)n, 0, 0) == -ENOBUFS) backoff();
      return true;
    });
    mbps = drive(p, a[0], b[1], size);
    rounds = pump.rounds.load();
  }
  return Row{mbps, (double)rounds / ((double)kTotal / 1e6)};
}

// Runs one transport on fresh pairs (a0, a1) and (b0, b1) with room for several of the
// largest messages at every end.
Row fresh(ktest::Proc &p, const std::function<Row(const int a[2], const int b[2])> &run) {
  int a[2], b[2];
  if (dmt::envoy_pair(p, ENVOY_PROTO_CONTAINER, a) || dmt::envoy_pair(p, ENVOY_PROTO_CONTAINER, b)) return {};
  for (int fd : {a[0], a[1], b[0], b[1]}) {
    p.run([fd] {
      int err = 0;
      struct socket *s = sockfd_lookup(fd, &err);
      if (!s) return (long)err;
      s->sk->sk_rcvbuf = s->sk->sk_sndbuf = 4 << 20;
      sockfd_put(s);
      return 0L;
    });
  }
  Row r = run(a, b);
  for (int fd : {a[0], a[1], b[0], b[1]}) p.close(fd);
  return r;
}

}  // namespace

int main() {
  ktest::BootConfig cfg;
  cfg.console_level = 3;
  cfg.time = ktest::TimeMode::Real;
  cfg.ram_mb = 512;
  ktest::Kernel::boot(cfg);
  ktest::Proc p = ktest::Proc::spawn("bench");
  int kq = (int)p.syscall(315 /* kqueue */);
  printf("sendsocket: %zu MiB per size and transport, a writer on a0 and a reader on b1\n", kTotal >> 20);
  printf("%6s  %10s %10s  %10s %10s  %10s %10s  %8s %8s\n", "size", "(a) MB/s", "items/MB", "(b) MB/s", "rounds/MB",
         "(c) MB/s", "rounds/MB", "(a)/(b)", "(a)/(c)");
  for (size_t kib : {4, 64, 256}) {
    size_t size = kib << 10;
    Row fa = fresh(p, [&](const int a[2], const int b[2]) { return by_flow(p, a, b, kq, size); });
    Row fb = fresh(p, [&](const int a[2], const int b[2]) { return by_copy(p, a, b, size); });
    Row fc = fresh(p, [&](const int a[2], const int b[2]) { return by_regions(p, a, b, size); });
    printf("%4zuKi  %10.1f %10.1f  %10.1f %10.1f  %10.1f %10.1f  %8.2f %8.2f\n", kib, fa.mbps, fa.per_mb, fb.mbps,
           fb.per_mb, fc.mbps, fc.per_mb, fb.mbps > 0 ? fa.mbps / fb.mbps : 0, fc.mbps > 0 ? fa.mbps / fc.mbps : 0);
  }
  printf("max_delay: %d ms\n", ss_stat.max_delay);
  p.close(kq);
  p.exit(0);
  ktest::Kernel::halt();
  return 0;
}
