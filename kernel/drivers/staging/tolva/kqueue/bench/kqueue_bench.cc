// Event queue benchmark: the modelled in-process kernel against host epoll and poll. The
// ratios are a regression guard, not a claim about the platform. Throughput runs on modelled
// UNIX socket pairs; idle scaling and registration use a benchmark source whose knotes hang
// on no wait queue (100000 idle sockets would be 200000 descriptors).
// For repeatable figures run it under valgrind --tool=callgrind: instruction counts do not
// depend on the load of the machine.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "common/kqueue_abi.h"
#include "kqueue_bench_probe.h"

using namespace kqt;

// Set once in main, before the benchmarks run, and pointing at main's local process. The kqueue
// benchmarks issue their modelled system calls through it.
static ktest::Proc *proc;

// A prepared kevent call: argument block and buffers in user memory, made once.
struct Prepared {
  // An address stays 0 when prepare is given no changes or no room for events.
  uint64_t args = 0, changes = 0, events = 0;
};

// Encodes the changes, the timeout and the argument block into user memory ahead of time, so a
// timed loop that passes args to kevent_raw pays for the call and not for the encoding. Call it
// outside the timed part, since each buffer is a fresh mapping.
static Prepared prepare(int kq, const std::vector<Kev> &changes, int nevents) {
  Prepared pr;
  std::vector<uint8_t> ch;
  for (auto &k : changes) {
    auto r = encode_kevent(k);
    ch.insert(ch.end(), r.begin(), r.end());
  }
  if (!ch.empty()) {
    pr.changes = proc->alloc(ch.size());
    proc->write_mem(pr.changes, ch.data(), ch.size());
  }
  if (nevents) pr.events = proc->alloc((size_t)nevents * KEVENT_SIZE);
  // With a zero timeout the call polls: a missing event shows up as a wrong return value instead
  // of a benchmark that hangs.
  auto ts = encode_timespec(0, 0);
  uint64_t uts = proc->alloc(ts.size());
  proc->write_mem(uts, ts.data(), ts.size());
  Args a{kq, pr.changes, (int)changes.size(), pr.events, nevents, uts, 0};
  auto blk = encode_args(a);
  pr.args = proc->alloc(blk.size());
  proc->write_mem(pr.args, blk.data(), blk.size());
  return pr;
}

// kqb_fire is kernel-side code that takes a knote lock, so it runs in the context of the process.
static void fire(unsigned ident) {
  proc->run([ident] {
    kqb_fire(ident);
    return 0L;
  });
}

// The identifier is the first 8 bytes of an event record. For EVFILT_READ it is the descriptor
// that became readable.
static uint64_t first_ident(const Prepared &pr) {
  uint64_t id = 0;
  proc->read_mem(pr.events, &id, sizeof(id));
  return id;
}

// ---- Throughput --------------------------------------------------------------------

static void BM_KqueueThroughput(benchmark::State &st) {
  const unsigned n = (unsigned)st.range(0);
  int kq = (int)kqueue(*proc);
  std::vector<int> rd(n), wr(n);
  std::vector<Kev> adds;
  uint64_t svbuf = proc->alloc(8);  // one buffer: every user allocation is a mapping
  for (unsigned i = 0; i < n; i++) {
    if (proc->syscall(53 /* socketpair */, 1 /* AF_UNIX */, 1 /* SOCK_STREAM */, 0, svbuf)) {
      st.SkipWithError("socketpair");
      return;
    }
    rd[i] = proc->get<int32_t>(svbuf);
    wr[i] = proc->get<int32_t>(svbuf + 4);
    // EV_CLEAR makes the knote edge-triggered, to match EPOLLET in the epoll counterpart.
    adds.push_back(kev(rd[i], EVFILT_READ, EV_ADD | EV_CLEAR));
  }
  // Registers in lists of at most 512 changes: 1024 sockets take two calls, and std::min ends a
  // short last list at the end of adds.
  for (size_t i = 0; i < adds.size(); i += 512) {
    std::vector<Kev> part(adds.begin() + i, adds.begin() + std::min(adds.size(), i + 512));
    kevent_raw(*proc, prepare(kq, part, 0).args);
  }
  Prepared get = prepare(kq, {}, 1);
  uint64_t buf = proc->alloc(16);
  proc->put<uint8_t>(buf, 'x');
  // The same fixed seed as in BM_EpollThroughput, so both sides visit the sockets in the same
  // random order.
  std::mt19937 rng(1);
  for (auto _ : st) {
    unsigned id = rng() % n;
    if (proc->write(wr[id], buf, 1) != 1) st.SkipWithError("write");
    if (kevent_raw(*proc, get.args) != 1) st.SkipWithError("no event");
    // The descriptor to read comes from the event itself, so an event for the wrong socket fails
    // here. Taking the byte out leaves every socket idle for the next round; it lands at buf + 8,
    // clear of the byte to be written.
    if (proc->read((int)first_ident(get), buf + 8, 8) != 1) st.SkipWithError("read");
  }
  st.SetItemsProcessed(st.iterations());
  for (unsigned i = 0; i < n; i++) {
    proc->close(rd[i]);
    proc->close(wr[i]);
  }
  proc->close(kq);
}
BENCHMARK(BM_KqueueThroughput)->Arg(1)->Arg(64)->Arg(1024)->Arg(8192);

static void BM_EpollThroughput(benchmark::State &st) {
  const int n = (int)st.range(0);
  std::vector<int> rd(n), wr(n);
  int ep = epoll_create1(0);
  for (int i = 0; i < n; i++) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv)) {
      st.SkipWithError("socketpair");
      return;
    }
    rd[i] = sv[0];
    wr[i] = sv[1];
    epoll_event e{};
    e.events = EPOLLIN | EPOLLET;
    // Stores the index, not the descriptor; the timed loop maps it back through rd.
    e.data.u32 = (uint32_t)i;
    epoll_ctl(ep, EPOLL_CTL_ADD, rd[i], &e);
  }
  std::mt19937 rng(1);
  char b = 'x';
  for (auto _ : st) {
    int id = (int)(rng() % n);
    if (write(wr[id], &b, 1) != 1) st.SkipWithError("write");
    epoll_event e;
    if (epoll_wait(ep, &e, 1, 0) != 1) st.SkipWithError("no event");
    char c;
    if (read(rd[e.data.u32], &c, 1) != 1) st.SkipWithError("read");
  }
  st.SetItemsProcessed(st.iterations());
  for (int i = 0; i < n; i++) {
    close(rd[i]);
    close(wr[i]);
  }
  close(ep);
}
BENCHMARK(BM_EpollThroughput)->Arg(1)->Arg(64)->Arg(1024)->Arg(8192);

// ---- Idle scaling ----------------------------------------------------------------

static void BM_KqueueIdle(benchmark::State &st) {
  const unsigned m = (unsigned)st.range(0);
  int kq = (int)kqueue(*proc);
  std::vector<Kev> adds;
  // The bound is inclusive: m idle knotes take identifiers 0 to m - 1 and the active one takes m,
  // so M=10 registers 11.
  for (unsigned i = 0; i <= m; i++) adds.push_back(kev(i, KQB_FILTER, EV_ADD));
  for (size_t i = 0; i < adds.size(); i += 512) {
    std::vector<Kev> part(adds.begin() + i, adds.begin() + std::min(adds.size(), i + 512));
    kevent_raw(*proc, prepare(kq, part, 0).args);
  }
  fire(m);  // the one active, level-triggered knote; the m others stay idle
  // Room for four events although one is expected: if a second knote were active, the count would
  // differ from 1 and be reported.
  Prepared get = prepare(kq, {}, 4);
  for (auto _ : st)
    if (kevent_raw(*proc, get.args) != 1) st.SkipWithError("no event");
  // The levels live in the probe's static array and outlast this queue. Identifier 10 is the
  // active one at M=10 but an idle one at M=1000, where a level left above 0 would make its event
  // test true.
  proc->run([m] {
    kqb_consume(m);
    return 0L;
  });
  proc->close(kq);
}
BENCHMARK(BM_KqueueIdle)->Arg(10)->Arg(1000)->Arg(100000);

// Owns connected host socket pairs and closes them on destruction. The constructor stops at the
// first failure, so there may be fewer than n pairs, but rd and wr keep equal lengths.
struct HostPairs {
  std::vector<int> rd, wr;
  explicit HostPairs(int n) {
    for (int i = 0; i < n; i++) {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv)) break;
      rd.push_back(sv[0]);
      wr.push_back(sv[1]);
    }
  }
  ~HostPairs() {
    for (size_t i = 0; i < rd.size(); i++) {
      close(rd[i]);
      close(wr[i]);
    }
  }
};

// Host descriptors are capped here: M idle sockets plus one active stay below that.
static void BM_EpollIdle(benchmark::State &st) {
  const int m = (int)st.range(0);
  // Both ends of a pair are watched, so half as many pairs are enough: M=10 makes 6 pairs, of
  // which 11 of the 12 ends are used.
  HostPairs hp(m / 2 + 1);
  int ep = epoll_create1(0);
  std::vector<int> fds;
  for (size_t i = 0; i < hp.rd.size(); i++) {
    fds.push_back(hp.rd[i]);
    if ((int)fds.size() < m + 1) fds.push_back(hp.wr[i]);
  }
  fds.resize(std::min<size_t>(fds.size(), m + 1));
  for (int fd : fds) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
  }
  char b = 'x';
  // The byte is never read, so the level-triggered registration reports rd[0] again on every call.
  if (write(hp.wr[0], &b, 1) != 1) st.SkipWithError("write");  // rd[0] readable
  for (auto _ : st) {
    epoll_event e[4];
    if (epoll_wait(ep, e, 4, 0) != 1) st.SkipWithError("no event");
  }
  close(ep);
}
BENCHMARK(BM_EpollIdle)->Arg(10)->Arg(1000)->Arg(8192);

static void BM_PollIdle(benchmark::State &st) {
  const int m = (int)st.range(0);
  HostPairs hp(m / 2 + 1);
  std::vector<pollfd> pfd;
  // The size is tested before each push, so the array stops at m + 1 entries even in the middle of
  // a pair.
  for (size_t i = 0; i < hp.rd.size() && (int)pfd.size() < m + 1; i++) {
    pfd.push_back({hp.rd[i], POLLIN, 0});
    if ((int)pfd.size() < m + 1) pfd.push_back({hp.wr[i], POLLIN, 0});
  }
  char b = 'x';
  if (write(hp.wr[0], &b, 1) != 1) st.SkipWithError("write");
  for (auto _ : st)
    if (poll(pfd.data(), pfd.size(), 0) != 1) st.SkipWithError("no event");
}
BENCHMARK(BM_PollIdle)->Arg(10)->Arg(1000)->Arg(8192);

// ---- Registration ----------------------------------------------------------------

static void BM_KqueueRegister(benchmark::State &st) {
  const unsigned n = (unsigned)st.range(0);
  int kq = (int)kqueue(*proc);
  std::vector<Kev> adds, dels;
  for (unsigned i = 0; i < n; i++) {
    adds.push_back(kev(i, KQB_FILTER, EV_ADD));
    dels.push_back(kev(i, KQB_FILTER, EV_DELETE));
  }
  // Unlike the set-up of the other benchmarks, all n changes go into one list, because the cost of
  // that single call is what is measured.
  Prepared add = prepare(kq, adds, 0), del = prepare(kq, dels, 0);
  for (auto _ : st) {
    kevent_raw(*proc, add.args);
    st.PauseTiming();
    // Deleting with the clock stopped lets each timed call create n new knotes instead of updating
    // existing ones.
    kevent_raw(*proc, del.args);
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * n);
  proc->close(kq);
}
BENCHMARK(BM_KqueueRegister)->Arg(64)->Arg(1024)->Arg(8192);

static void BM_EpollRegister(benchmark::State &st) {
  const int n = (int)st.range(0);
  std::vector<int> fds;
  // The counters start at 0, so no descriptor is readable while it is being registered.
  for (int i = 0; i < n; i++) fds.push_back(eventfd(0, EFD_NONBLOCK));
  for (auto _ : st) {
    int ep = epoll_create1(0);
    for (int fd : fds) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    }
    st.PauseTiming();
    // Closing the instance drops its n registrations at once, untimed, so the next round starts
    // empty. Creating it is part of the timed section.
    close(ep);
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * n);
  for (int fd : fds) close(fd);
}
BENCHMARK(BM_EpollRegister)->Arg(64)->Arg(1024)->Arg(8192);

// ---- Summary -------------------------------------------------------------------------

class Collect : public benchmark::ConsoleReporter {
 public:
  // Both maps are keyed by the full benchmark name with its argument, such as BM_KqueueIdle/10,
  // which main rebuilds for its tables.
  std::map<std::string, double> ns;    // per iteration
  std::map<std::string, double> rate;  // items per second
  void ReportRuns(const std::vector<Run> &runs) override {
    for (auto &r : runs) {
      std::string name = r.benchmark_name();
      // The adjusted time is in the run's own unit, so it is scaled to nanoseconds: 2.5
      // microseconds become 2500.
      ns[name] = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMicrosecond   ? 1e3
                                            : r.time_unit == benchmark::kMillisecond ? 1e6
                                                                                     : 1.0);
      // Present just for benchmarks that call SetItemsProcessed; the idle ones do not and appear
      // in ns alone.
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate[name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

int main(int argc, char **argv) {
  ktest::BootConfig cfg;
  cfg.console_level = 3;
  ktest::Kernel::boot(cfg);
  ktest::Proc p = ktest::Proc::spawn("bench");
  // The largest throughput run holds 8192 socket pairs, or 16384 descriptors, open at once.
  p.set_nofile(1 << 20);
  proc = &p;
  // The filter must be registered before the idle and registration benchmarks add knotes with
  // KQB_FILTER.
  p.run([] {
    kqb_register();
    return 0L;
  });
  benchmark::Initialize(&argc, argv);
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);

  printf("\nthroughput (events/s): kqueue vs host epoll\n");
  for (int n : {1, 64, 1024, 8192}) {
    // Looking up a benchmark that was filtered out on the command line yields 0, and its row is
    // then left out.
    double k = rep.rate["BM_KqueueThroughput/" + std::to_string(n)];
    double e = rep.rate["BM_EpollThroughput/" + std::to_string(n)];
    if (k > 0 && e > 0) printf("  N=%-5d kqueue %12.0f  epoll %12.0f  ratio %.2f\n", n, k, e, k / e);
  }
  // Divides each cost by the one at M=10: 200 ns there and 300 ns at M=1000 print 1.50, while a
  // cost independent of M stays near 1.
  auto scaling = [&](const char *label, const char *bm, std::initializer_list<int> ms) {
    double base = rep.ns[std::string(bm) + "/10"];
    printf("%s\n", label);
    for (int m : ms) {
      double c = rep.ns[std::string(bm) + "/" + std::to_string(m)];
      if (c > 0 && base > 0) printf("  M=%-6d %10.0f ns per call  cost(M)/cost(10) %.2f\n", m, c, c / base);
    }
  };
  scaling("idle scaling, kqueue (1 active among M idle):", "BM_KqueueIdle", {10, 1000, 100000});
  scaling("idle scaling, host epoll:", "BM_EpollIdle", {10, 1000, 8192});
  scaling("idle scaling, host poll (scans every descriptor):", "BM_PollIdle", {10, 1000, 8192});
  printf("registration (adds/s): one changelist of N adds vs N epoll_ctl calls\n");
  for (int n : {64, 1024, 8192}) {
    double k = rep.rate["BM_KqueueRegister/" + std::to_string(n)];
    double e = rep.rate["BM_EpollRegister/" + std::to_string(n)];
    if (k > 0 && e > 0) printf("  N=%-5d kqueue %12.0f  epoll_ctl %12.0f  ratio %.2f\n", n, k, e, k / e);
  }
  benchmark::Shutdown();
  p.exit(0);
  return 0;
}
