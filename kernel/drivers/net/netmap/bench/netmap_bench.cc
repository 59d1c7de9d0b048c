// netmap benchmark: packets per second through a hardware ring of the loopback test adapter
// (counting mode, nothing copied to a NIC), through the host transmit ring to a packet_type
// handler, and one sendto per packet on the modelled UDP socket and on a host UDP socket. All
// cases run on one host thread; the modelled kernel's time is virtual, so the rates are per
// core of this machine. They are model figures (stand-in kernel, no NIC), not the platform's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "drivers/net/netmap/tests/netmap/netmap_loop.h"
#include "drivers/net/netmap/tests/netmap/netmap_user.h"

// Kernel-side pieces (defined in netmap_bench_probe.cc).
struct net_device *nmb_dev(const char *name);
void nmb_add_sink();
void nmb_remove_sink();
unsigned long nmb_sink_count();

static ktest::Proc *proc;
static nmt::NetmapUser *hw, *host;
constexpr uint32_t kSlots = 1024;
static const int kBatches[] = {1, 8, 64, 512};
static const int kLens[] = {64, 1514};

// Gives every slot of a ring the frame length.
static void set_lens(nmt::NetmapUser &u, bool tx, uint32_t r, uint16_t len) {
  for (uint32_t i = 0; i < kSlots; i++) {
    nmt::Slot s = u.slot(tx, r, i);
    s.len = len;
    u.set_slot(tx, r, i, s);
  }
}

// One sync moves B slots: the user advances cur by B and takes B from avail.
static void advance(nmt::NetmapUser &u, bool tx, uint32_t r, uint32_t b) {
  uint64_t ring = u.ring(tx, r);
  uint32_t cur = proc->get<uint32_t>(ring + nmt::RING_CUR);
  uint32_t avail = proc->get<uint32_t>(ring + nmt::RING_AVAIL);
  proc->put<uint32_t>(ring + nmt::RING_CUR, (cur + b) % kSlots);
  proc->put<uint32_t>(ring + nmt::RING_AVAIL, avail - b);
}

static void BM_HwTx(benchmark::State &st) {
  uint32_t b = (uint32_t)st.range(0);
  set_lens(*hw, true, 0, (uint16_t)st.range(1));
  for (auto _ : st) {
    advance(*hw, true, 0, b);
    hw->txsync();
  }
  st.SetItemsProcessed(st.iterations() * b);
}

static void BM_HwRx(benchmark::State &st) {
  uint32_t b = (uint32_t)st.range(0);
  proc->run([&] {
    nm_loop_counting(nmb_dev("eth0"), true, (uint16_t)st.range(1));
    return 0L;
  });
  hw->rxsync();  // the ring fills up
  for (auto _ : st) {
    advance(*hw, false, 0, b);
    hw->rxsync();
  }
  st.SetItemsProcessed(st.iterations() * b);
}

static void BM_HostTx(benchmark::State &st) {
  uint32_t b = (uint32_t)st.range(0);
  set_lens(*host, true, 1, (uint16_t)st.range(1));
  for (auto _ : st) {
    advance(*host, true, 1, b);
    host->txsync();
  }
  st.SetItemsProcessed(st.iterations() * b);
}

// The modelled UDP socket: one sendto per packet to 127.0.0.1, the receiver drained each time.
static void BM_UdpModel(benchmark::State &st) {
  size_t len = (size_t)st.range(0);
  int rx = (int)proc->syscall(41, AF_INET, SOCK_DGRAM, 0);
  int tx = (int)proc->syscall(41, AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(9123);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint64_t ua = proc->alloc(sizeof(a)), buf = proc->alloc(2048);
  proc->write_mem(ua, &a, sizeof(a));
  proc->syscall(49, (unsigned long)rx, ua, sizeof(a));
  for (auto _ : st) {
    proc->syscall(44, (unsigned long)tx, buf, len, 0, ua, sizeof(a));
    proc->syscall(45, (unsigned long)rx, buf, 2048, 0, 0, 0);
  }
  st.SetItemsProcessed(st.iterations());
  proc->close(rx);
  proc->close(tx);
}

static void BM_UdpHost(benchmark::State &st) {
  size_t len = (size_t)st.range(0);
  int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(rx, (sockaddr *)&a, sizeof(a));
  socklen_t al = sizeof(a);
  getsockname(rx, (sockaddr *)&a, &al);
  char buf[2048] = {};
  for (auto _ : st) {
    sendto(tx, buf, len, 0, (sockaddr *)&a, sizeof(a));
    recv(rx, buf, sizeof(buf), 0);
  }
  st.SetItemsProcessed(st.iterations());
  close(rx);
  close(tx);
}

static void batches(benchmark::internal::Benchmark *b) {
  for (int len : kLens)
    for (int n : kBatches) b->Args({n, len});
}
BENCHMARK(BM_HwTx)->Apply(batches);
BENCHMARK(BM_HwRx)->Apply(batches);
BENCHMARK(BM_HostTx)->Apply(batches);
BENCHMARK(BM_UdpModel)->Arg(64)->Arg(1514);
BENCHMARK(BM_UdpHost)->Arg(64)->Arg(1514);

class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;  // items per second
  void ReportRuns(const std::vector<Run> &runs) override {
    for (auto &r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

int main(int argc, char **argv) {
  ktest::BootConfig cfg;
  cfg.console_level = 3;
  ktest::Kernel::boot(cfg);
  ktest::Proc p = ktest::Proc::spawn("bench");
  proc = &p;
  p.run([] {
    nm_loop_attach(nmb_dev("eth0"), 1, kSlots);
    nm_loop_counting(nmb_dev("eth0"), true);
    nmb_add_sink();
    return 0L;
  });
  nmt::NetmapUser u(p), h(p);
  hw = &u;
  host = &h;
  if (u.open() < 0 || u.pool_request(8192) || u.bind("eth0") || u.map() || h.open() < 0 ||
      h.bind("eth0", nmt::SW_RING) || h.map()) {
    fprintf(stderr, "netmap_bench: session set-up failed\n");
    return 1;
  }
  u.fill_indices();
  for (uint32_t i = 0; i < kSlots; i++)  // host frames need an Ethernet header
    u.write_buffer(u.slot(true, 1, i).buf_idx, std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x88, 0xb5});
  if (u.enable()) {
    fprintf(stderr, "netmap_bench: enable failed\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);

  auto name = [](const char *bm, int b, int len) {
    return std::string(bm) + "/" + std::to_string(b) + "/" + std::to_string(len);
  };
  printf("\npackets/s per core, and ratios to one sendto per packet (modelled socket | host socket)\n");
  for (int len : kLens) {
    double um = rep.rate["BM_UdpModel/" + std::to_string(len)], uh = rep.rate["BM_UdpHost/" + std::to_string(len)];
    printf("  %d-byte frames: modelled UDP %.0f, host UDP %.0f\n", len, um, uh);
    for (int b : kBatches) {
      double tx = rep.rate[name("BM_HwTx", b, len)], rx = rep.rate[name("BM_HwRx", b, len)];
      double ho = rep.rate[name("BM_HostTx", b, len)];
      if (um <= 0 || uh <= 0) continue;
      printf(
          "    B=%-3d hw tx %11.0f (%6.1fx | %6.1fx)  hw rx %11.0f (%6.1fx | %6.1fx)  host tx %10.0f (%5.1fx | "
          "%5.1fx)\n",
          b, tx, tx / um, tx / uh, rx, rx / um, rx / uh, ho, ho / um, ho / uh);
    }
  }
  double tx = rep.rate[name("BM_HwTx", 512, 64)], um = rep.rate["BM_UdpModel/64"];
  printf(
      "summary (model figures: stand-in kernel, no NIC): transmit %.2f Mpps per core at B=512, 64-byte frames, "
      "%.1fx the modelled socket (goal: at least 10 Mpps and 20x)\n",
      tx / 1e6, um > 0 ? tx / um : 0.0);
  benchmark::Shutdown();
  u.close();
  h.close();
  p.exit(0);
  return 0;
}
