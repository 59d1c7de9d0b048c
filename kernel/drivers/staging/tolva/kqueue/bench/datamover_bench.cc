// Datamover benchmark: two processes on one envoy pair of protocol 0 move messages of 4 KiB
// to 1 MiB (a) as regions (cs_send + cs_recv, pages moved), (b) as protocol-0 messages
// (sendmsg + recvmsg, bytes copied in and out), against (c) a memcpy of the same bytes between
// two host buffers. Prints MB/s, the data bytes copied per MB moved (the stand-in's count of
// user copies less the descriptors) and the ratio (a)/(b). The figures are a regression
// guard: modelled page-table updates cost less than the TLB shootdowns of real hardware.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/datamover_abi.h"
#include "drivers/staging/tolva/kqueue/envoy_uapi.h"
#include "linux/mm.h"
#include "testing/harness.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Row {
  double mbps = 0;
  double copied_per_mb = 0;
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int iterations(size_t size) { return (int)std::max<size_t>(16, (size_t)(64u << 20) / size); }

// The descriptor bytes one send and one receive of a region copy.
unsigned long descriptor_bytes(ktest::Proc &s, ktest::Proc &r, const int sv[2]) {
  dmt::Result a = dmt::cs_alloc(s, 4096, 1);
  dmt::Region d = a.regions[0];
  d.length = 4096;
  dmt::Descs sd(s, {d}, 1, false), rd(r, {}, 1, false);
  unsigned long before = khost_bytes_copied();
  s.syscall(__NR_cs_send, (unsigned long)sv[0], sd.addr(), 1, 0, 0);
  r.syscall(__NR_cs_recv, (unsigned long)sv[1], rd.addr(), 1, 0, 0, 0);
  unsigned long n = khost_bytes_copied() - before;
  dmt::cs_free(r, {rd.read(1)[0].id});
  return n;
}

Row zero_copy(ktest::Proc &s, ktest::Proc &r, const int sv[2], size_t size, unsigned long desc) {
  const int n = iterations(size);
  dmt::Descs sd(s, {dmt::Region{}}, 1, false), rd(r, {}, 1, false), fd(r, {dmt::Region{}}, 1, false);
  uint64_t ad = s.alloc(32);
  double busy = 0;
  unsigned long copied = 0;
  for (int i = 0; i < n; i++) {
    s.syscall(__NR_cs_alloc, size, ad, 1);
    dmt::Region d = dmt::decode_region(dmt::get_data(s, ad, 32).data());
    d.length = (uint32_t)size;
    std::vector<uint8_t> rec = dmt::encode_region(d);
    s.write_mem(sd.addr(), rec.data(), rec.size());
    unsigned long before = khost_bytes_copied();
    auto t0 = Clock::now();
    long sent = s.syscall(__NR_cs_send, (unsigned long)sv[0], sd.addr(), 1, 0, 0);
    long got = r.syscall(__NR_cs_recv, (unsigned long)sv[1], rd.addr(), 1, 0, 0, 0);
    busy += seconds_since(t0);
    copied += khost_bytes_copied() - before - desc;
    if (sent != (long)size || got != 1) {
      fprintf(stderr, "zero-copy %zu: send %ld, receive %ld\n", size, sent, got);
      return {};
    }
    r.syscall(__NR_cs_free, rd.addr(), 1);
  }
  double mb = (double)size * n / 1e6;
  return Row{mb / busy, (double)copied / mb};
}

Row by_message(ktest::Proc &s, ktest::Proc &r, const int sv[2], size_t size) {
  const int n = iterations(size);
  uint64_t src = s.alloc(size), dst = r.alloc(size);
  std::vector<uint8_t> fill(size, 0x5A);
  s.write_mem(src, fill.data(), size);
  r.write_mem(dst, fill.data(), size);
  double busy = 0;
  unsigned long copied = 0;
  for (int i = 0; i < n; i++) {
    unsigned long before = khost_bytes_copied();
    auto t0 = Clock::now();
    long w = s.write(sv[0], src, size);
    long got = r.read(sv[1], dst, size);
    busy += seconds_since(t0);
    copied += khost_bytes_copied() - before;
    if (w != (long)size || got != (long)size) {
      fprintf(stderr, "protocol 0 %zu: write %ld, read %ld\n", size, w, got);
      return {};
    }
  }
  double mb = (double)size * n / 1e6;
  return Row{mb / busy, (double)copied / mb};
}

Row host_memcpy(size_t size) {
  const int n = iterations(size);
  std::vector<uint8_t> a(size, 1), b(size, 0);
  auto t0 = Clock::now();
  for (int i = 0; i < n; i++) {
    a[(size_t)i % size] = (uint8_t)i;
    memcpy(b.data(), a.data(), size);
  }
  double busy = seconds_since(t0);
  volatile uint8_t sink = b[size - 1];
  (void)sink;
  return Row{(double)size * n / 1e6 / busy, 0};
}

}  // namespace

int main() {
  ktest::BootConfig cfg;
  cfg.console_level = 3;
  ktest::Kernel::boot(cfg);
  ktest::Proc s = ktest::Proc::spawn("bench_s");
  int sv[2];
  if (dmt::envoy_pair(s, ENVOY_PROTO_CONTAINER, sv)) return 1;
  ktest::Proc r = s.fork();
  s.close(sv[1]);
  r.close(sv[0]);
  // Room for the largest protocol-0 message (SO_RCVBUF on both ends).
  for (ktest::Proc *p : {&s, &r}) {
    uint64_t opt = dmt::put_data(*p, {0x00, 0x00, 0x10, 0x00});  // 1 MiB, capped by the socket layer
    p->syscall(54 /* setsockopt */, (unsigned long)(p == &s ? sv[0] : sv[1]), 1, 8 /* SO_RCVBUF */, opt, 4);
  }
  const unsigned long desc = descriptor_bytes(s, r, sv);

  printf("datamover: %lu descriptor bytes per send and receive\n", desc);
  printf("%8s  %12s %10s  %12s %10s  %12s  %8s\n", "size", "(a) MB/s", "copied/MB", "(b) MB/s", "copied/MB", "(c) MB/s",
         "(a)/(b)");
  size_t crossover = 0;
  for (size_t kib : {4, 16, 64, 256, 1024}) {
    size_t size = kib << 10;
    Row a = zero_copy(s, r, sv, size, desc);
    Row c = host_memcpy(size);
    if (size <= (256u << 10)) {
      Row b = by_message(s, r, sv, size);
      double ratio = b.mbps > 0 ? a.mbps / b.mbps : 0;
      if (!crossover && ratio > 1) crossover = size;
      printf("%6zuKi  %12.1f %10.0f  %12.1f %10.0f  %12.1f  %8.2f\n", kib, a.mbps, a.copied_per_mb, b.mbps,
             b.copied_per_mb, c.mbps, ratio);
    } else {
      printf("%6zuKi  %12.1f %10.0f  %12s %10s  %12.1f  %8s\n", kib, a.mbps, a.copied_per_mb, "-", "-", c.mbps, "-");
    }
  }
  if (crossover)
    printf("crossover: regions move faster than protocol-0 messages from %zu KiB on\n", crossover >> 10);
  else
    printf("crossover: none up to 256 KiB\n");
  r.exit(0);
  s.exit(0);
  ktest::Kernel::halt();
  return 0;
}
