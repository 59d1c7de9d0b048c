// envoy-road-model: the road of one punt frame through the punt handler and the envoy
// queues, on the model socks (the socket layer is not in this build). Prints each step.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/envoy_model.h"
#include "common/envoy_probe.h"
#include "common/punt_abi.h"
#include "testing/harness.h"

using ktest::Kernel;
using ktest::Proc;

// Reports a failed setup step and returns the exit status for main to pass on.
static int fail(const char *what, long got) {
  std::printf("road: %s: unexpected %ld\n", what, got);
  return 1;
}

// Runs without a test framework: a setup step that fails ends the program at once, while the
// results of the later steps are only printed and gathered. They are judged together in ok at the
// end, so a bad run still shows its whole trace.
int main() {
  ktest::BootConfig cfg;
  cfg.console_level = 4;
  Kernel::boot(cfg);
  Proc p = Proc::spawn("road");
  p.run([] {
    envm_register_protocols();
    return 0L;
  });
  uint64_t req = p.alloc(PUNT_REQUEST_SIZE), opt = p.alloc(4), buf = p.alloc(200);
  // Calls the punt handler's ioctl directly, with no descriptor involved. The request is copied
  // back from user memory even after an error, so out, if given, is filled either way.
  auto ioctl = [&](unsigned cmd, const punt::Request &r, punt::Request *out) {
    auto b = punt::encode(r);
    p.write_mem(req, b.data(), b.size());
    long rc = p.run([&] { return envt_punt_ioctl(cmd, req); });
    p.read_mem(req, b.data(), b.size());
    if (out) *out = punt::decode(b);
    return rc;
  };

  // 1. A punt client for reason 5; interfaces [2, -1, -1].
  int s = (int)p.run([] { return (long)envm_sk_new(ENVOY_PROTO_PUNT); });
  if (s < 0) return fail("socket", s);
  long rc = ioctl(PUNT_IOCTL_SET, punt::req(PUNT_CMD_SET_INTERFACES, {2, uint32_t(-1), uint32_t(-1)}), nullptr);
  if (rc) return fail("ioctl(1, {4, [2, -1, -1]})", rc);
  p.put<int32_t>(opt, 5);
  rc = p.run([=] { return envm_setsockopt(s, SOL_ENVOY, PUNT_OPT_REASON, opt, 4); });
  if (rc) return fail("setsockopt(260, 3, 5)", rc);
  std::printf("road: 1 punt socket %d (protocol %d), interfaces [2, -1, -1], registered for reason 5\n", s,
              ENVOY_PROTO_PUNT);

  // 2-3. A frame of ethertype 0x9500, reason 5, 100 payload bytes, received on ifindex 2.
  auto body = punt::punt_body(5, 100);
  // body begins after the Ethernet header, so the ethertype and the receiving interface are passed
  // beside it.
  p.run([&] { return envm_frame_rcv(body.data(), (uint32_t)body.size(), ETH_P_PUNT, 2); });
  std::printf("road: 2 frame ethertype 0x%04x reason 5 (%zu bytes after the Ethernet header) on ifindex 2\n",
              ETH_P_PUNT, body.size());
  std::printf("road: 3 queued to socket %d: %ld message(s), %ld bytes\n", s,
              p.run([=] { return envm_field(s, ENVM_COUNT); }), p.run([=] { return envm_field(s, ENVM_BYTES); }));

  // 4. The read filter's state.
  int64_t st[3];
  // st receives data, flags and fflags in that order; the 100 payload bytes are expected in st[0].
  long active = p.run([&] { return envm_filter(s, -1, 0, 0, st); });
  std::printf("road: 4 read filter (-1): active %ld, data %lld\n", active, (long long)st[0]);

  // 5. recvmsg with the frame limit 1 and a 200-byte buffer.
  p.put<int32_t>(buf, 1);
  long n = p.run([=] { return envm_recv(s, buf, 200); });
  // n may be a negative errno, which would turn into a huge vector size, so it is replaced by 0.
  std::vector<uint8_t> got(n > 0 ? n : 0);
  if (n > 0) p.read_mem(buf, got.data(), n);
  // The length is tested first, so the comparison runs over exactly 100 bytes. It starts four
  // bytes into body, where the payload begins.
  bool same = n == 100 && std::equal(got.begin(), got.end(), body.begin() + 4);
  std::printf("road: 5 recvmsg: %ld bytes%s\n", n, same ? ", the payload" : "");
  punt::Request c;
  // Read while the sock is alive: the expected client count of 1 for reason 5 includes it.
  ioctl(PUNT_IOCTL_GET, punt::req(PUNT_CMD_GET_COUNTERS), &c);
  std::printf("road: counters: received %u, read %u, queued %u, no client %u; clients of reason 5: %u\n", c.data[0],
              c.data[2], c.data[4], c.data[12], c.data[PUNT_NCOUNTERS + 5]);
  // The sock goes before the protocols it was made from.
  p.run([=] {
    envm_sk_release(s);
    envm_unregister_protocols();
    return 0L;
  });
  p.exit(0);
  // The process has exited and its handle is dropped before the check, so that what it held does
  // not count as left over.
  p = Proc();
  auto clean = Kernel::check_clean();
  // The verdict needs the payload intact, the filter active with 100 bytes, one frame received and
  // read, nothing queued or without a client, and a clean kernel.
  bool ok = same && active == 1 && st[0] == 100 && c.data[0] == 1 && c.data[2] == 1 && c.data[4] == 0 &&
            c.data[12] == 0 && c.data[PUNT_NCOUNTERS + 5] == 1 && clean.clean;
  std::printf("road: %s\n", ok ? "ok" : "FAILED");
  Kernel::halt();
  return ok ? 0 : 1;
}
