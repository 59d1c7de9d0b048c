// The event queue against a hostile process: seeded random sequences of kqueue and kevent
// calls (native and 32-bit, random idents, filters, flags, data, counts and timeouts; null,
// unmapped, read-only and misaligned buffers) mixed with socket pairs, TCP and envoy sockets
// written, shut down and closed while watched, dup2 over watched descriptors, forks, queues
// watching queues, a helper thread closing a queue while the process waits in kevent, and
// socket options with random lengths. After each seed the process exits and the
// clean-kernel check (leaks, lock checker, asserts) judges; the sanitizers judge throughout.
//
// `make test` runs the fixed seeds below in one boot. A longer run, also in one boot:
//   KQ_HOSTILE_SEEDS=1-3000 build/default/kernel/drivers/staging/tolva/kqueue/kqueue_hostile_tests
//     --gtest_also_run_disabled_tests --gtest_filter='KqHostile.DISABLED_SeedRange'
// (one command line; the seed range is first-last).
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "drivers/staging/tolva/kqueue/envoy_uapi.h"
#include "envoy/envoy_af_probe.h"
#include "common/kqueue_abi.h"
#include "testing/fixture.h"

using namespace kqt;
using ktest::Kernel;
using ktest::Proc;

namespace {
enum : unsigned {
  NR_mprotect = 10,
  NR_munmap = 11,
  NR_socket = 41,
  NR_sendto = 44,
  NR_recvfrom = 45,
  NR_socketpair = 53,
  NR_setsockopt = 54,
  NR_getsockopt = 55,
};
constexpr int kOpsPerSeed = 150;
constexpr size_t kBuf = 1 << 16, kSlot = kBuf / 8;  // slots 0-5 for buffers, the rest fixed
constexpr int kMsgDontwait = 0x40;

// What a descriptor is, as far as the kernel-side helpers may be used on it.
enum class Kind { Queue, Socket, EnvoyMsg };

// Errors that kqueue_register may give for one change, and that kevent itself may add.
bool register_errno(long e) {
  return e == -EINVAL || e == -EBADF || e == -ENOENT || e == -ENOMEM || e == -EOPNOTSUPP || e == -ESRCH;
}
bool kevent_errno(long e) { return register_errno(e) || e == -EFAULT || e == -EINTR; }

class Hostile {
 public:
  Hostile(Proc &p, uint64_t seed) : p_(p), rng_(seed) {
    rw_ = p_.alloc(kBuf, true);
    ro_ = p_.alloc(4096, true);
    p_.syscall(NR_mprotect, ro_, 4096, 1 /* PROT_READ */);
    gone_ = p_.alloc(4096, true);
    p_.syscall(NR_munmap, gone_, 4096);
  }

  // One random operation; false when it saw a fault, with the reason in why.
  bool step(std::string *why) {
    struct Op {
      const char *name;
      bool (Hostile::*fn)();
    };
    static constexpr Op ops[] = {
        {"kqueue", &Hostile::op_kqueue},     {"kevent", &Hostile::op_kevent},
        {"kevent", &Hostile::op_kevent},     {"kevent", &Hostile::op_kevent},
        {"kevent", &Hostile::op_kevent},     {"kevent", &Hostile::op_kevent},
        {"timer", &Hostile::op_timer},       {"unix pair", &Hostile::op_unix},
        {"envoy pair", &Hostile::op_envoy},  {"envoy cmd", &Hostile::op_envoy_cmd},
        {"tcp", &Hostile::op_tcp},           {"send", &Hostile::op_send},
        {"recv", &Hostile::op_recv},         {"commit", &Hostile::op_commit},
        {"shutdown", &Hostile::op_shutdown}, {"close", &Hostile::op_close},
        {"dup2", &Hostile::op_dup2},         {"setsockopt", &Hostile::op_setopt},
        {"getsockopt", &Hostile::op_getopt}, {"advance", &Hostile::op_advance},
        {"fork", &Hostile::op_fork},         {"close while waiting", &Hostile::op_close_waiting},
    };
    const Op &op = ops[pick(std::size(ops))];
    last_ = op.name;
    if ((this->*op.fn)()) return true;
    *why = std::string(op.name) + ": " + fault_;
    return false;
  }
  const std::string &last() const { return last_; }

 private:
  uint64_t pick(uint64_t n) { return n ? rng_() % n : 0; }
  bool coin(int in = 2) { return pick(in) == 0; }
  int64_t wild() {
    static constexpr int64_t edges[] = {0, -1, 1, 2, 5, INT_MAX, INT_MIN, (int64_t)UINT32_MAX, INT64_MAX, INT64_MIN};
    return coin() ? edges[pick(std::size(edges))] : (int64_t)rng_();
  }
  bool fail(const std::string &what) {
    fault_ = what;
    return false;
  }

  // A descriptor of ours, a closed or never-opened number, or a wild one.
  long fd_any() {
    if (!fds_.empty() && !coin(4)) {
      auto it = fds_.begin();
      std::advance(it, pick(fds_.size()));
      return it->first;
    }
    return coin() ? (long)pick(64) : (long)wild();
  }
  int fd_of(Kind k) {
    std::vector<int> v;
    for (auto &[fd, kind] : fds_)
      if (kind == k) v.push_back(fd);
    return v.empty() ? -1 : v[pick(v.size())];
  }
  // A user pointer for n bytes: mostly good, else null, unmapped, read-only or misaligned.
  // Good ones of one call lie in slots of their own, so that what the kernel writes to one
  // buffer never lands in another.
  uint64_t ptr(size_t n, int slot = 0) {
    uint64_t base = rw_ + (uint64_t)slot * kSlot;
    switch (pick(16)) {
      case 0:
        return 0;
      case 1:
        return gone_ + pick(64);
      case 2:
        return ro_;
      case 3:
        return base + 1 + pick(7);
      default:
        return base + pick(kSlot - std::min(n, kSlot / 2)) / 8 * 8;
    }
  }
  bool good(uint64_t u) const { return u >= rw_ && u < rw_ + kBuf; }
  void fill(uint64_t at, size_t n) {
    std::vector<uint8_t> b(n);
    for (auto &c : b) c = (uint8_t)rng_();
    p_.write_mem(at, b.data(), n);
  }
  Kev random_kev() {
    static constexpr int16_t common[] = {EVFILT_READ, EVFILT_WRITE, EVFILT_TIMER, EVFILT_SKSHUTDOWN};
    static constexpr int16_t others[] = {-3, -4, EVFILT_PROC, -6, -9, 0, 1, 2, 3, SHRT_MIN, SHRT_MAX};
    static constexpr uint16_t flags[] = {EV_ADD, EV_DELETE, EV_ENABLE, EV_DISABLE, EV_ONESHOT, EV_CLEAR, EV_DISPATCH};
    Kev k;
    int16_t f = pick(6) ? common[pick(std::size(common))] : others[pick(std::size(others))];
    k.ident = f == EVFILT_PROC && coin() ? (uint64_t)p_.pid() : (uint64_t)fd_any();
    k.filter = f;
    k.flags =
        coin(4) ? (uint16_t)rng_() : (uint16_t)(EV_ADD | flags[pick(std::size(flags))] | flags[pick(std::size(flags))]);
    k.fflags = coin() ? (uint32_t)pick(4) : (uint32_t)rng_();
    k.data = f == EVFILT_TIMER ? (int64_t)pick(40) - 2 : wild();
    k.udata = rng_();
    return k;
  }
  void track(long fd, Kind k) {
    if (fd >= 0) fds_[(int)fd] = k;
  }

  bool op_kqueue() {
    track(kqueue(p_, coin()), Kind::Queue);
    return true;
  }

  // A kevent call built byte by byte, so that every pointer and count can be hostile.
  bool op_kevent() {
    bool compat = coin();
    size_t rec = compat ? KEVENT32_SIZE : KEVENT_SIZE;
    Args a;
    int kq = fd_of(Kind::Queue);
    a.fd = kq >= 0 && !coin(8) ? kq : (int)fd_any();
    a.nchanges = coin(10) ? (int)wild() : (int)pick(12) - 1;
    a.nevents = coin(10) ? (int)wild() : (int)pick(12) - 1;
    size_t nc = a.nchanges > 0 ? std::min(a.nchanges, 12) : 0, ne = a.nevents > 0 ? std::min(a.nevents, 12) : 0;
    a.changelist = ptr(nc * rec, 0);
    if (good(a.changelist)) {
      std::vector<uint8_t> b;
      for (size_t i = 0; i < nc; i++) {
        auto e = compat ? encode_kevent32(random_kev()) : encode_kevent(random_kev());
        b.insert(b.end(), e.begin(), e.end());
      }
      if (!b.empty()) p_.write_mem(a.changelist, b.data(), b.size());
    }
    a.eventlist = ptr(ne * rec, 1);
    // Never an endless wait: no timespec only when nothing can be collected.
    uint64_t ts = rw_ + kBuf - 64;
    auto t = compat ? encode_timespec32(0, (int32_t)pick(3000000)) : encode_timespec(0, (int64_t)pick(3000000));
    p_.write_mem(ts, t.data(), t.size());
    a.timeout = coin(8) ? gone_ : ts;
    if (a.nevents <= 0 && coin(4)) a.timeout = 0;
    a.nprocessed = pick(4) ? 0 : ptr(4, 2);
    if (good(a.nprocessed)) p_.put<int32_t>(a.nprocessed, pick(4) ? (int32_t)pick(nc + 1) : (int32_t)wild());
    uint64_t args = rw_ + kBuf - 128;
    auto block = compat ? encode_args32(a) : encode_args(a);
    p_.write_mem(args, block.data(), block.size());
    uint64_t at = coin(32) ? ptr(block.size(), 3) : args;
    long r = kevent_raw(p_, at, compat);
    if (r < 0 && !kevent_errno(r)) return fail("kevent returned " + std::to_string(r));
    if (r > 0 && r > a.nevents)
      return fail("kevent returned " + std::to_string(r) + " events for " + std::to_string(a.nevents));
    for (long i = 0; i < r && (size_t)i < ne && at == args && good(a.eventlist); i++) {
      std::vector<uint8_t> b(rec);
      p_.read_mem(a.eventlist + i * rec, b.data(), rec);
      Kev e = compat ? decode_kevent32(b.data()) : decode_kevent(b.data());
      if ((e.flags & EV_ERROR) && !register_errno(compat ? (int32_t)e.data : e.data))
        return fail("error event with data " + std::to_string(e.data));
    }
    return true;
  }

  // Timers added and then updated, periods of 0 and less included.
  bool op_timer() {
    int kq = fd_of(Kind::Queue);
    if (kq < 0) return op_kqueue();
    for (int i = 0; i < 2; i++) {
      int64_t period = (int64_t)pick(8) - 2;
      auto r = change(p_, kq, kev(pick(4), EVFILT_TIMER, EV_ADD | (coin(4) ? EV_ONESHOT : 0), 0, period));
      // -EBADF: a copy of a queue's descriptor that outlived the queue's first close.
      if (r.ret != (period > 0 ? 0 : -EINVAL) && r.ret != -EBADF)
        return fail("timer change with period " + std::to_string(period) + " returned " + std::to_string(r.ret));
    }
    return true;
  }

  bool op_unix() {
    static constexpr int types[] = {1, 2, 5};
    int sv[2];
    if (socketpair(p_, types[pick(3)], sv) == 0)
      for (int fd : sv) track(fd, Kind::Socket);
    return true;
  }
  bool op_envoy() {
    uint64_t v = rw_ + kBuf - 192;
    if (p_.syscall(NR_socketpair, AF_ENVOY, 5, ENVAF_MSGPROTO, v) == 0)
      for (int i = 0; i < 2; i++) track(p_.get<int32_t>(v + 4 * i), Kind::EnvoyMsg);
    return true;
  }
  bool op_envoy_cmd() {
    track(p_.syscall(NR_socket, AF_ENVOY, 5, coin(4) ? pick(12) : ENVAF_CMDPROTO), Kind::Socket);
    return true;
  }
  bool op_tcp() {
    uint16_t port = (uint16_t)(20000 + pick(2000));
    int l = (int)tcp_socket(p_), c = (int)tcp_socket(p_, coin() ? 04000 /* SOCK_NONBLOCK */ : 0);
    track(l, Kind::Socket);
    track(c, Kind::Socket);
    if (tcp_listen(p_, l, port, (int)pick(3)) == 0 && tcp_connect(p_, c, port) == 0)
      track(tcp_accept(p_, l), Kind::Socket);
    if (coin()) op_close_fd(l);
    return true;
  }

  bool op_send() {
    size_t n = pick(4) ? pick(512) : pick(4 * kSlot);
    uint64_t b = ptr(n);
    if (good(b)) {
      fill(b, std::min<size_t>(n, 8));
      if (coin()) p_.put<uint32_t>(b, 1);  // the test command's number
    }
    p_.syscall(NR_sendto, fd_any(), b, n, kMsgDontwait | (coin(4) ? 0x4000 /* MSG_NOSIGNAL */ : 0), 0, 0);
    return true;
  }
  bool op_recv() {
    size_t n = pick(1024);
    p_.syscall(NR_recvfrom, fd_any(), ptr(n), n, kMsgDontwait | (coin(4) ? 2 /* MSG_PEEK */ : 0), 0, 0);
    return true;
  }
  bool op_commit() {
    int fd = fd_of(Kind::EnvoyMsg);
    if (fd < 0) return op_envoy();
    int n = (int)pick(4) + 1;
    uint32_t bytes = (uint32_t)pick(100000);
    p_.run([=] { return envaf_queue_msgs(fd, n, bytes); });
    return true;
  }
  bool op_shutdown() {
    shutdown(p_, (int)fd_any(), (int)pick(5) - 1);
    return true;
  }
  void op_close_fd(long fd) {
    p_.close((int)fd);
    if (fd >= 0 && fd <= INT_MAX) fds_.erase((int)fd);
  }
  bool op_close() {
    op_close_fd(fd_any());
    return true;
  }
  bool op_dup2() {
    long from = fd_any(), to = coin() ? fd_any() : (long)pick(80);
    long r = p_.dup2((int)from, (int)to);
    if (r >= 0 && from != to) {
      auto it = fds_.find((int)from);
      if (it != fds_.end())
        fds_[(int)r] = it->second;
      else
        fds_.erase((int)r);
    }
    return true;
  }

  int sockopt_name() {
    static constexpr int names[] = {46,
                                    47,
                                    48,
                                    49,
                                    7 /* SO_SNDBUF */,
                                    8 /* SO_RCVBUF */,
                                    18 /* SO_RCVLOWAT */,
                                    2 /* SO_REUSEADDR */,
                                    9 /* SO_KEEPALIVE */,
                                    12 /* SO_PRIORITY */,
                                    3 /* punt */};
    return coin(4) ? (int)pick(64) : names[pick(std::size(names))];
  }
  int sockopt_level() { return coin() ? 1 /* SOL_SOCKET */ : coin() ? SOL_ENVOY : (int)wild(); }
  bool op_setopt() {
    unsigned len = coin(4) ? (unsigned)wild() : (unsigned)pick(9);
    uint64_t v = ptr(8);
    if (good(v)) p_.put<int64_t>(v, wild());
    p_.syscall(NR_setsockopt, fd_any(), sockopt_level(), sockopt_name(), v, len);
    return true;
  }
  bool op_getopt() {
    uint64_t v = ptr(8, 0), l = ptr(4, 1);
    if (good(l)) p_.put<int32_t>(l, coin() ? (int32_t)pick(9) : (int32_t)wild());
    p_.syscall(NR_getsockopt, fd_any(), sockopt_level(), sockopt_name(), v, l);
    return true;
  }
  bool op_advance() {
    Kernel::advance(pick(4) ? pick(5) : pick(50));
    return true;
  }

  // A child that inherits every descriptor but the queues, plays a little and exits.
  bool op_fork() {
    Proc child = p_.fork();
    if (!child.task()) return true;
    Hostile h(child, rng_());
    h.fds_ = fds_;
    for (auto it = h.fds_.begin(); it != h.fds_.end();) it = it->second == Kind::Queue ? h.fds_.erase(it) : ++it;
    std::string why;
    for (int i = 0; i < 4; i++)
      if (!h.step(&why)) fault_ = "in the child: " + why;
    child.exit(0);
    p_.wait(child.pid());
    return fault_.empty();
  }

  // A helper thread closes the queue the process is waiting on.
  bool op_close_waiting() {
    int kq = fd_of(Kind::Queue);
    if (kq < 0) return op_kqueue();
    Proc helper = p_.spawn_thread();
    long timeout = (long)pick(6);
    ktest::Async wait = p_.async([kq, timeout](Proc &q) { return collect(q, kq, 4, timeout).ret; });
    helper.close(kq);
    long r = wait.get();
    helper.exit(0);
    fds_.erase(kq);
    if (r < 0 && !kevent_errno(r)) return fail("kevent returned " + std::to_string(r));
    return true;
  }

  Proc &p_;
  std::mt19937_64 rng_;
  uint64_t rw_ = 0, ro_ = 0, gone_ = 0;
  std::map<int, Kind> fds_;
  std::string fault_, last_;
};

class KqHostile : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    in_process([] { envaf_register_protocols(); });
  }
  void TearDown() override {
    in_process([] { envaf_unregister_protocols(); });
    KernelTest::TearDown();
  }
  static void in_process(void (*fn)()) {
    Proc q = Proc::spawn("hostile-setup");
    q.run([fn] {
      fn();
      return 0L;
    });
    q.exit(0);
  }
  // Plays one seed in a process of its own; the first fault (or an unclean kernel after
  // the process exits) fails the test with the seed.
  bool run_seed(uint64_t seed) {
    Proc p = Proc::spawn("hostile");
    std::string why;
    {
      Hostile h(p, seed);
      for (int i = 0; i < kOpsPerSeed && why.empty(); i++) h.step(&why);
    }
    p.exit(0);
    p = Proc();
    ktest::CleanReport r = Kernel::check_clean();
    if (why.empty() && r.clean) return true;
    ADD_FAILURE() << "seed " << seed << ": " << (why.empty() ? r.text() : why);
    return false;
  }
};

// The three orders that a write filter, a wake-up and a release take, seen in one boot:
// the filter takes en_peerlock under the wait queue's lock, a wake-up that lock under the
// callback lock, and release the callback lock once it has dropped en_peerlock.
TEST_F(KqHostile, EnvoyWriteFilterWakeupAndReleaseTakeLocksInOneOrder) {
  Proc p = Proc::spawn("envoy");
  int kq = (int)kqueue(p);
  uint64_t v = p.alloc(8);
  ASSERT_EQ(p.syscall(NR_socketpair, AF_ENVOY, 5, ENVAF_MSGPROTO, v), 0);
  int x = p.get<int32_t>(v), y = p.get<int32_t>(v + 4);
  ASSERT_EQ(change(p, kq, kev(x, EVFILT_WRITE, EV_ADD)).ret, 0);
  ASSERT_EQ(p.run([=] { return envaf_queue_msgs(y, 1, 100); }), 0);  // lands at x and wakes its queue
  p.close(y);
  auto r = collect(p, kq);
  ASSERT_EQ(r.ret, 1);
  EXPECT_EQ(r.events[0].flags & EV_EOF, EV_EOF);
  for (int fd : {x, kq}) p.close(fd);
  p.exit(0);
  EXPECT_EQ(Kernel::lockcheck_reports(), 0u);
}

TEST_F(KqHostile, FixedSeedsInOneBoot) {
  for (uint64_t seed = 1; seed <= 32; seed++)
    if (!run_seed(seed)) break;
}

TEST_F(KqHostile, DISABLED_SeedRange) {
  const char *range = getenv("KQ_HOSTILE_SEEDS");
  uint64_t first = 1, last = 1000;
  if (range) sscanf(range, "%" SCNu64 "-%" SCNu64, &first, &last);
  uint64_t n = 0;
  for (uint64_t seed = first; seed <= last && run_seed(seed); seed++) n++;
  printf("hostile: %" PRIu64 " seeds clean in one boot\n", n);
}
}  // namespace
