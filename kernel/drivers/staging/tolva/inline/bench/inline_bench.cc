// A routed inline get (command 6) against SIOCGIFFLAGS on the same UDP socket: the cost the
// inline route and the module's handler add to a socket ioctl. Prints ns per ioctl of both
// and their ratio.
#include <chrono>
#include <cstdio>
#include <cstring>
#include "testing/abi.h"
#include "testing/harness.h"
#include "linux/module.h"

namespace {
constexpr unsigned kGet = 0x89a4, kSIOCGIFFLAGS = 0x8913;
constexpr int kRounds = 200000;

double ns_per_call(ktest::Proc &p, int fd, unsigned cmd, uint64_t arg) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; i++) p.ioctl(fd, cmd, arg);
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / kRounds;
}
}  // namespace

int main() {
  ktest::BootConfig cfg;
  cfg.console_level = 4;
  cfg.module_dir = TARNMOD_MODULE_DIR;
  ktest::Kernel::boot(cfg);
  ktest::Proc p = ktest::Proc::spawn("bench");
  int fd = (int)p.syscall(41, 2 /* AF_INET */, 2 /* SOCK_DGRAM */, 0);
  uint64_t req = p.alloc(4096), ifr = p.alloc(64);
  std::vector<uint8_t> get6 = ktest::encode_iil2(6, {});
  p.write_mem(req, get6.data(), get6.size());
  p.write_mem(ifr, "lo", 3);
  if (p.ioctl(fd, kGet, req) != 0 || p.ioctl(fd, kSIOCGIFFLAGS, ifr) != 0) {
    fprintf(stderr, "inline_bench: the ioctls fail\n");
    return 1;
  }
  double inline_ns = ns_per_call(p, fd, kGet, req);
  double flags_ns = ns_per_call(p, fd, kSIOCGIFFLAGS, ifr);
  printf("inline get 6:  %8.1f ns per ioctl\n", inline_ns);
  printf("SIOCGIFFLAGS:  %8.1f ns per ioctl\n", flags_ns);
  printf("ratio:         %8.2f\n", inline_ns / flags_ns);
  p.run([] { return (long)delete_module("tarnmod"); });
  p.close(fd);
  p.exit(0);
  ktest::Kernel::halt();
  return 0;
}
