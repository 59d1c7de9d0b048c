// The measuring code of the drivers' netmap benchmarks. Every case runs on the program's one
// host thread: the user's calls, the driver with its interrupts and NAPI, and the NIC model's
// work at the device points, in the kernel's virtual time. The clock runs around the system's
// work only: the wire generator injects its frames outside it. A sync moves at most half a
// ring (the user holds the slots of the last sync while the next batch arrives or is sent),
// so a batch above that is capped and reported with the size that ran. Taking the engine's
// share away leaves small differences of large figures: run on an idle machine, best with
// --benchmark_repetitions (the report takes the medians).
#include "drivers/net/netmap/bench/nic_netmap_bench.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drivers/net/netmap/netmap_mem2.h"
#include "drivers/net/netmap/tests/netmap/netmap_user.h"
#include "drivers/staging/tolva/kqueue/envoy_uapi.h"
#include "drivers/staging/tolva/kqueue/tests/common/punt_abi.h"
#include "host/board/nic/bench/nic_baseline.h"
#include "linux/khost_board.h"
#include "linux/khost_dev.h"
#include "linux/khost_dma.h"
#include "linux/khost_wire.h"
#include "linux/netdevice.h"
#include "linux/pci.h"
#include "linux/skbuff.h"
#include "net/net_namespace.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kBatches[] = {1, 8, 64, 512};
constexpr int kLens[] = {64, 1514};
constexpr unsigned NR_socket = 41, NR_sendto = 44, NR_recvfrom = 45, NR_setsockopt = 54;
constexpr int kSeqpacket = 5;
constexpr uint16_t kReason = 5, kBenchType = 0x88b5;
constexpr size_t kFifo = 256;  // frames a board port's receive FIFO holds
constexpr uint32_t kPool = 4096;

// A wire end that counts what arrives.
struct Sink {
  khost_endpoint ep{};
  unsigned long frames = 0;
};
void sink_deliver(khost_endpoint *ep, const std::vector<u8> &) { ((Sink *)ep->ctx)->frames++; }

// The stack's end of the skb path: a handler of the bench's ethertype.
unsigned long stack_frames;
int stack_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *) {
  stack_frames++;
  kfree_skb(skb);
  return 0;
}
struct packet_type stack_pt = {0, nullptr, stack_rcv, nullptr, {}};

struct Rig {
  const nicbench_family *f = nullptr;
  khost_nic *nic = nullptr;
  struct net_device *dev = nullptr;
  Sink wire, base_wire;
  nicb::Port *base = nullptr;
  struct khost_link *base_link = nullptr;
  std::unique_ptr<nmt::NetmapUser> nm;  // while the port is in netmap mode
  uint32_t tx_batch = 0, rx_batch = 0;  // the largest batch per sync, each way
  u8 mac[6] = {};
};

ktest::Proc *proc;
std::vector<std::unique_ptr<Rig>> rigs;
int punt_fd = -1;
int punt_ifindex = -1;
uint64_t ubuf;  // user memory for socket calls
constexpr size_t kUbuf = 4096;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The devices and the deferred work until both are idle.
void settle() {
  for (int i = 0; i < 64; i++) {
    bool dev = khost_run_devices();
    bool work = ktest::Kernel::run_pending();
    if (!dev && !work) return;
  }
}

// A frame of the wire's peer to the port (inbound) or of the port to the peer.
std::vector<uint8_t> frame(const Rig &r, size_t len, uint16_t type, bool inbound) {
  std::vector<uint8_t> f(len);
  for (size_t i = 0; i < len; i++) f[i] = (uint8_t)(i * 7);
  const uint8_t peer[6] = {0x02, 0, 0, 0, 0, 0xfe};
  memcpy(f.data(), inbound ? r.mac : peer, 6);
  memcpy(f.data() + 6, inbound ? peer : r.mac, 6);
  f[12] = (uint8_t)(type >> 8);
  f[13] = (uint8_t)type;
  if (type == ETH_P_PUNT) {  // the punt header (4 bytes for this reason), then the payload
    auto body = punt::punt_body(kReason, len - ETH_HLEN - 4);
    std::copy(body.begin(), body.end(), f.begin() + ETH_HLEN);
  }
  return f;
}

// The generator's frames, in runs the port's FIFO holds; the devices run (timed) after each.
double inject(khost_nic *nic, const std::vector<uint8_t> &f, uint32_t n) {
  double t = 0;
  for (uint32_t sent = 0; sent < n;) {
    uint32_t run = (uint32_t)std::min<size_t>(n - sent, kFifo);
    for (uint32_t i = 0; i < run; i++) khost_nic_inject(nic, 0, f);
    auto t0 = Clock::now();
    khost_run_devices();
    t += seconds(t0);
    sent += run;
  }
  return t;
}

void report(benchmark::State &st, long frames, uint32_t batch) {
  st.SetItemsProcessed(frames);
  st.counters["batch"] = batch;
}

// Gives the kernel a lambda to run in the bench process's context.
template <typename F>
long k(F fn) {
  return proc->run([&] { return (long)fn(); });
}

// The port in netmap mode (a session bound to all its rings) or back in skb mode.
long set_netmap(Rig &r, bool on) {
  if (on == (r.nm != nullptr)) return 0;
  if (!on) {
    r.nm->close();
    r.nm.reset();
    settle();
    return 0;
  }
  auto u = std::make_unique<nmt::NetmapUser>(*proc);
  if (u->open() < 0 || u->pool_request(kPool) || u->bind(r.dev->name) || u->map()) return -1;
  u->fill_indices();
  if (u->enable()) return -1;
  settle();
  r.nm = std::move(u);
  return 0;
}

// The batches one sync can move while the user holds the last one: half of each ring's
// buffers (receive slots that only chain the ring's pages hold none).
long measure_rings(Rig &r) {
  if (set_netmap(r, true)) return -1;
  nmt::NetmapUser &u = *r.nm;
  uint32_t tn = u.ring_u32(true, 0, nmt::RING_NUM_SLOTS), rn = u.ring_u32(false, 0, nmt::RING_NUM_SLOTS), chain = 0;
  for (uint32_t i = 0; i < rn; i++) chain += (u.slot(false, 0, i).ext_flags & NS_EXT_SKIP) != 0;
  r.tx_batch = (tn - 1) / 2;
  r.rx_batch = (rn - 1 - chain) / 2;
  return set_netmap(r, false);
}

uint32_t batch_of(benchmark::State &st, uint32_t cap) { return std::min<uint32_t>((uint32_t)st.range(0), cap); }

// netmap transmit: B slots filled (their frames written once), one NIOCTXSYNC; a user that
// finds too few free slots syncs once more first (counted).
void nm_tx(benchmark::State &st, Rig &r) {
  if (set_netmap(r, true)) return st.SkipWithError("netmap session");
  nmt::NetmapUser &u = *r.nm;
  uint32_t b = batch_of(st, r.tx_batch), len = (uint32_t)st.range(1);
  uint32_t n = u.ring_u32(true, 0, nmt::RING_NUM_SLOTS);
  auto f = frame(r, len, kBenchType, false);
  for (uint32_t i = 0; i < n; i++) {
    nmt::Slot s = u.slot(true, 0, i);
    s.len = (uint16_t)len;
    s.ext_flags = NS_EXT_TX_LAST;
    u.set_slot(true, 0, i, s);
    u.write_buffer(s.buf_idx, f);
  }
  uint64_t ring = u.ring(true, 0);
  unsigned long wire0 = r.wire.frames;
  long frames = 0, extra = 0, shorter = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    uint32_t avail = proc->get<uint32_t>(ring + nmt::RING_AVAIL);
    if (avail < b) {
      u.txsync();
      settle();
      extra++;
      avail = proc->get<uint32_t>(ring + nmt::RING_AVAIL);
    }
    // A family that reclaims only below the low watermark can leave fewer than B: the user
    // sends what the ring has.
    uint32_t now = std::min(avail, b);
    if (!now) return st.SkipWithError("transmit ring not reclaimed");
    shorter += now < b;
    uint32_t cur = proc->get<uint32_t>(ring + nmt::RING_CUR);
    proc->put<uint32_t>(ring + nmt::RING_CUR, (cur + now) % n);
    proc->put<uint32_t>(ring + nmt::RING_AVAIL, avail - now);
    u.txsync();
    settle();
    st.SetIterationTime(seconds(t0));
    frames += now;
  }
  if ((long)(r.wire.frames - wire0) != frames) return st.SkipWithError("frames missing on the wire");
  st.counters["extra_syncs"] = (double)extra;
  st.counters["short_syncs"] = (double)shorter;
  report(st, frames, b);
}

// netmap receive: B frames from the generator, one NIOCRXSYNC, every slot given back.
void nm_rx(benchmark::State &st, Rig &r) {
  if (set_netmap(r, true)) return st.SkipWithError("netmap session");
  nmt::NetmapUser &u = *r.nm;
  uint32_t b = batch_of(st, r.rx_batch), n = u.ring_u32(false, 0, nmt::RING_NUM_SLOTS);
  auto f = frame(r, (size_t)st.range(1), kBenchType, true);
  uint64_t ring = u.ring(false, 0);
  auto rx0 = khost_nic_stats(r.nic).rx_frames;
  long frames = 0;
  for (auto _ : st) {
    double t = inject(r.nic, f, b);
    auto t0 = Clock::now();
    settle();
    u.rxsync();
    uint32_t cur = proc->get<uint32_t>(ring + nmt::RING_CUR), avail = proc->get<uint32_t>(ring + nmt::RING_AVAIL);
    proc->put<uint32_t>(ring + nmt::RING_CUR, (cur + avail) % n);
    proc->put<uint32_t>(ring + nmt::RING_AVAIL, 0);
    st.SetIterationTime(t + seconds(t0));
    frames += b;
  }
  if ((long)(khost_nic_stats(r.nic).rx_frames - rx0) != frames) return st.SkipWithError("frames lost");
  report(st, frames, b);
}

// The driver's skb path: one dev_queue_xmit per frame, then the interrupt's clean-up.
void skb_tx(benchmark::State &st, Rig &r) {
  if (set_netmap(r, false)) return st.SkipWithError("skb mode");
  uint32_t b = batch_of(st, r.tx_batch);
  auto f = frame(r, (size_t)st.range(1), kBenchType, false);
  unsigned long wire0 = r.wire.frames;
  long frames = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    k([&] {
      for (uint32_t i = 0; i < b; i++) {
        struct sk_buff *skb = netdev_alloc_skb(r.dev, (unsigned)f.size());
        memcpy(skb_put(skb, (unsigned)f.size()), f.data(), f.size());
        skb->dev = r.dev;
        dev_queue_xmit(skb);
      }
      return 0;
    });
    settle();
    st.SetIterationTime(seconds(t0));
    frames += b;
  }
  if ((long)(r.wire.frames - wire0) != frames) return st.SkipWithError("frames missing on the wire");
  report(st, frames, b);
}

// Interrupt, skb, the packet_type handler.
void skb_rx(benchmark::State &st, Rig &r) {
  if (set_netmap(r, false)) return st.SkipWithError("skb mode");
  uint32_t b = batch_of(st, r.rx_batch);
  auto f = frame(r, (size_t)st.range(1), kBenchType, true);
  unsigned long seen0 = stack_frames;
  long frames = 0;
  for (auto _ : st) {
    double t = inject(r.nic, f, b);
    auto t0 = Clock::now();
    settle();
    st.SetIterationTime(t + seconds(t0));
    frames += b;
  }
  if ((long)(stack_frames - seen0) != frames) return st.SkipWithError("frames lost");
  report(st, frames, b);
}

// The punt handler's interface list names this port alone.
long punt_on(Rig &r) {
  if (punt_ifindex == r.dev->ifindex) return 0;
  auto req = punt::encode(punt::req(PUNT_CMD_SET_INTERFACES, {(uint32_t)r.dev->ifindex, uint32_t(-1), uint32_t(-1)}));
  proc->write_mem(ubuf, req.data(), req.size());
  if (proc->ioctl(punt_fd, PUNT_IOCTL_SET, ubuf)) return -1;
  punt_ifindex = r.dev->ifindex;
  return 0;
}

// One punt-socket send per frame.
void sock_tx(benchmark::State &st, Rig &r) {
  if (set_netmap(r, false) || punt_on(r)) return st.SkipWithError("punt interface");
  uint32_t b = batch_of(st, r.tx_batch);
  size_t len = (size_t)st.range(1) - ETH_HLEN;  // the stack adds the Ethernet header
  auto msg = punt::punt_body(kReason, len - 4);
  proc->write_mem(ubuf, msg.data(), msg.size());
  unsigned long wire0 = r.wire.frames;
  long frames = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    for (uint32_t i = 0; i < b; i++) {
      long n = proc->syscall(NR_sendto, punt_fd, ubuf, len, 0, 0, 0);
      if (n != (long)len) {  // the socket's send buffer is full: the clean-up frees it
        settle();
        n = proc->syscall(NR_sendto, punt_fd, ubuf, len, 0, 0, 0);
      }
      if (n != (long)len) return st.SkipWithError("send");
    }
    settle();
    st.SetIterationTime(seconds(t0));
    frames += b;
  }
  if ((long)(r.wire.frames - wire0) != frames) return st.SkipWithError("frames missing on the wire");
  report(st, frames, b);
}

// Punt frames from the generator, one receive call per frame; the reader keeps up every
// kSockRun frames, as the socket's receive buffer holds no whole batch of large frames.
constexpr uint32_t kSockRun = 64;
void sock_rx(benchmark::State &st, Rig &r) {
  if (set_netmap(r, false) || punt_on(r)) return st.SkipWithError("punt interface");
  uint32_t b = batch_of(st, r.rx_batch);
  auto f = frame(r, (size_t)st.range(1), ETH_P_PUNT, true);
  long frames = 0;
  for (auto _ : st) {
    double t = 0;
    for (uint32_t done = 0; done < b;) {
      uint32_t run = std::min(b - done, kSockRun);
      t += inject(r.nic, f, run);
      auto t0 = Clock::now();
      settle();
      for (uint32_t i = 0; i < run; i++) {
        proc->put<int32_t>(ubuf, 1);  // one frame per call
        if (proc->syscall(NR_recvfrom, punt_fd, ubuf, kUbuf, 0, 0, 0) <= 0) return st.SkipWithError("receive");
      }
      t += seconds(t0);
      done += run;
    }
    st.SetIterationTime(t);
    frames += b;
  }
  report(st, frames, b);
}

// The NIC engine alone, on a port no driver holds, wired to a counting end like the port.
void model_tx(benchmark::State &st, Rig &r) {
  uint32_t b = batch_of(st, r.tx_batch), len = (uint32_t)st.range(1);
  long frames = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    nicb::transmit(r.base, len, b);
    st.SetIterationTime(seconds(t0));
    frames += b;
  }
  report(st, frames, b);
}

void model_rx(benchmark::State &st, Rig &r) {
  uint32_t b = batch_of(st, r.rx_batch);
  auto f = frame(r, (size_t)st.range(1), kBenchType, true);
  long frames = 0;
  for (auto _ : st) {
    for (uint32_t i = 0; i < b; i++) khost_nic_inject(nicb::port_nic(r.base), 0, f);
    auto t0 = Clock::now();
    nicb::receive(r.base, b);
    st.SetIterationTime(seconds(t0));
    frames += b;
  }
  report(st, frames, b);
}

struct Case {
  const char *name;
  void (*run)(benchmark::State &, Rig &);
};
// Grouped by the port's mode, so that it changes twice per family.
constexpr Case kCases[] = {
    {"netmap_tx", nm_tx}, {"netmap_rx", nm_rx}, {"skb_tx", skb_tx},     {"skb_rx", skb_rx},
    {"sock_tx", sock_tx}, {"sock_rx", sock_rx}, {"model_tx", model_tx}, {"model_rx", model_rx},
};

// Frames per second of every case by name ("e1000/netmap_tx/64/64"); with repetitions, their
// median.
class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (auto &r : runs) {
      auto it = r.counters.find("items_per_second");
      bool aggregate = r.run_type == Run::RT_Aggregate;
      if (r.error_occurred || it == r.counters.end() || (aggregate && r.aggregate_name != "median")) continue;
      std::string name = r.benchmark_name();
      rate[name.substr(0, name.rfind("/manual_time"))] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Every port with a driver comes up: a closed port's line left pending (bnx2 signals its link
// at once) would make every interrupt delivery scan all lines.
long ports_up() {
  for (int i = 0; khost_board_port(i); i++) {
    auto *dev = (struct net_device *)pci_get_drvdata(khost_nic_pci(khost_board_port(i)));
    if (dev && k([&] {
          rtnl_lock();
          int rc = netif_running(dev) ? 0 : dev_open(dev);
          rtnl_unlock();
          return rc;
        }))
      return -1;
  }
  settle();
  return 0;
}

long rig_up(Rig &r, const nicbench_family &f, int index) {
  r.f = &f;
  r.nic = khost_board_port(f.port);
  if (!r.nic || std::string(khost_nic_family_name(r.nic)) != f.name) return -1;
  r.dev = (struct net_device *)pci_get_drvdata(khost_nic_pci(r.nic));
  if (!r.dev) return -1;
  memcpy(r.mac, r.dev->dev_addr, 6);
  // The port's cable ends at a counting sink; the pair's far port stays idle.
  r.wire.ep = {sink_deliver, &r.wire};
  struct khost_link *link = khost_link_create((std::string("bench-") + f.name).c_str());
  khost_nic_attach(r.nic, link, 0);
  khost_link_attach(link, 1, &r.wire.ep);
  r.base = nicb::port_create(f.model, PCI_DEVFN(24 + index, 0), khost_nic_config{}.access_ns);
  r.base_wire.ep = {sink_deliver, &r.base_wire};
  r.base_link = khost_link_create((std::string("bench-model-") + f.name).c_str());
  khost_nic_attach(nicb::port_nic(r.base), r.base_link, 0);
  khost_link_attach(r.base_link, 1, &r.base_wire.ep);
  return measure_rings(r);
}

long punt_socket() {
  punt_fd = (int)proc->syscall(NR_socket, AF_ENVOY, kSeqpacket, ENVOY_PROTO_PUNT);
  if (punt_fd < 0) return -1;
  proc->put<int32_t>(ubuf, kReason);
  return proc->syscall(NR_setsockopt, punt_fd, SOL_ENVOY, PUNT_OPT_REASON, ubuf, 4);
}

std::string run_name(const char *fam, const char *cas, int b, int len) {
  return std::string(fam) + "/" + cas + "/" + std::to_string(b) + "/" + std::to_string(len);
}

// ns per frame, and less the engine-only figure.
struct Figure {
  double mpps = 0, ns = 0, ns_less = 0;
};
Figure figure(const Collect &c, const std::string &name, double model_ns) {
  auto it = c.rate.find(name);
  if (it == c.rate.end() || it->second <= 0) return {};
  double ns = 1e9 / it->second;
  // Where the engine is nine tenths of the path or more, what is left is within the noise.
  double less = ns - model_ns < ns / 10 ? 0 : ns - model_ns;
  return {it->second / 1e6, ns, less};
}
// A ratio as text; "n/a" where taking the model away leaves nothing to compare (the engine's
// own share is as large as the path's, within the noise).
std::string ratio(double slow_ns, double fast_ns) {
  char t[16];
  if (fast_ns <= 0 || slow_ns <= 0) return "  n/a";
  snprintf(t, sizeof(t), "%5.1fx", slow_ns / fast_ns);
  return t;
}
std::string mpps(double ns) {
  char t[16];
  if (ns <= 0) return "n/a";
  snprintf(t, sizeof(t), "%.2f Mpps", 1e3 / ns);
  return t;
}

void print_family(const Collect &c, const Rig &r) {
  const char *fam = r.f->name;
  printf("\n%s: Mpps and ns per frame per path (model less: the NIC engine's own ns per frame taken away)\n", fam);
  for (const char *dir : {"tx", "rx"}) {
    uint32_t cap = dir[0] == 't' ? r.tx_batch : r.rx_batch;
    for (int len : kLens)
      for (int b : kBatches) {
        int eb = (int)std::min<uint32_t>((uint32_t)b, cap);
        auto name = [&](const char *path) { return run_name(fam, (std::string(path) + "_" + dir).c_str(), b, len); };
        Figure m = figure(c, name("model"), 0);
        Figure nm = figure(c, name("netmap"), m.ns), skb = figure(c, name("skb"), m.ns),
               so = figure(c, name("sock"), m.ns);
        printf(
            "  %s %4d B B=%-3d (%3d) netmap %6.2f Mpps %7.1f ns | skb %6.2f %7.1f | socket %6.2f %7.1f | model %6.1f "
            "ns | netmap/skb %s netmap/socket %s | less model %s %s\n",
            dir, len, b, eb, nm.mpps, nm.ns, skb.mpps, skb.ns, so.mpps, so.ns, m.ns, ratio(skb.ns, nm.ns).c_str(),
            ratio(so.ns, nm.ns).c_str(), ratio(skb.ns_less, nm.ns_less).c_str(), ratio(so.ns_less, nm.ns_less).c_str());
      }
  }
}

void print_summary(const Collect &c, const Rig &r) {
  const char *fam = r.f->name;
  for (const char *dir : {"tx", "rx"}) {
    uint32_t cap = dir[0] == 't' ? r.tx_batch : r.rx_batch;
    auto name = [&](const char *path) { return run_name(fam, (std::string(path) + "_" + dir).c_str(), 512, 64); };
    Figure m = figure(c, name("model"), 0);
    Figure nm = figure(c, name("netmap"), m.ns), skb = figure(c, name("skb"), m.ns), so = figure(c, name("sock"), m.ns);
    printf(
        "summary %s %s (model figure: stand-in kernel and NIC model, one host thread): B=512 (%u per sync), 64-byte "
        "frames: netmap %s, %s the skb path, %s the punt socket; less the model %s, %s, %s (goal: at least 10 Mpps "
        "and 20x)\n",
        fam, dir[0] == 't' ? "transmit" : "receive", cap, mpps(nm.ns).c_str(), ratio(skb.ns, nm.ns).c_str(),
        ratio(so.ns, nm.ns).c_str(), mpps(nm.ns_less).c_str(), ratio(skb.ns_less, nm.ns_less).c_str(),
        ratio(so.ns_less, nm.ns_less).c_str());
  }
}
}  // namespace

int nicbench_main(int argc, char **argv, std::span<const nicbench_family> families) {
  ktest::BootConfig cfg;
  cfg.board = "nic-lab";
  cfg.console_level = 3;
  cfg.ram_mb = 512;
  ktest::Kernel::boot(cfg);
  ktest::Proc p = ktest::Proc::spawn("nicbench");
  proc = &p;
  ubuf = p.alloc(kUbuf);
  k([] {
    stack_pt.type = htons(kBenchType);
    dev_add_pack(&stack_pt);
    return 0;
  });
  if (ports_up() || punt_socket()) {
    fprintf(stderr, "%s: punt socket set-up failed\n", argv[0]);
    return 1;
  }
  for (size_t i = 0; i < families.size(); i++) {
    auto r = std::make_unique<Rig>();
    if (rig_up(*r, families[i], (int)i)) {
      fprintf(stderr, "%s: port %d (%s) set-up failed\n", argv[0], families[i].port, families[i].name);
      return 1;
    }
    rigs.push_back(std::move(r));
  }
  settle();
  for (unsigned int irq = 0; irq < KHOST_NR_IRQS; irq++)
    if (khost_irq_pending(irq))
      fprintf(stderr, "%s: interrupt line %u stays pending: every delivery scans\n", argv[0], irq);
  for (auto &r : rigs)
    for (const Case &c : kCases)
      for (int len : kLens)
        for (int b : kBatches) {
          Rig *rig = r.get();
          auto run = c.run;
          benchmark::RegisterBenchmark((std::string(r->f->name) + "/" + c.name).c_str(),
                                       [rig, run](benchmark::State &st) { run(st, *rig); })
              ->Args({b, len})
              ->UseManualTime();
        }
  // The DMA checker's lookup walks every mapping within the longest one (the buffer pool),
  // which would dominate every path here: the runs measure the system and the model without it.
  khost_dma_check(false);
  benchmark::Initialize(&argc, argv);
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (auto &r : rigs) print_family(rep, *r);
  printf("\n");
  for (auto &r : rigs) print_summary(rep, *r);
  benchmark::Shutdown();
  for (auto &r : rigs) {
    set_netmap(*r, false);
    nicb::port_destroy(r->base);
    khost_link_destroy(r->base_link);
  }
  p.close(punt_fd);
  p.exit(0);
  return 0;
}
