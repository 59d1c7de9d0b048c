// The image's init step `road-of-one-event`: init makes a queue, opens a punt socket,
// configures eth0 (a test Ethernet device, ifindex 2), registers for reason 5 and watches
// the socket for reading; a frame of ethertype 0x9500, reason 5, 100 payload bytes arrives
// on eth0 in NET_RX softirq; kevent reports it and recvmsg reads it.
#include <cstdio>
#include <vector>

#include "drivers/staging/tolva/kqueue/envoy_uapi.h"
#include "envoy_af_probe.h"
#include "common/kqueue_abi.h"
#include "common/punt_abi.h"
#include "testing/init_steps.h"

namespace {

enum : unsigned { NR_socket = 41, NR_recvfrom = 45, NR_setsockopt = 54 };

// Returns an empty string on success, otherwise the first reason for failure. A failed stage does
// not end the step: the later ones still run and print their line, and the clean-up at the end is
// reached either way.
ktest::InitStepRegistrar road_step("road-of-one-event", [](ktest::Proc &init, const auto &say) -> std::string {
  init.run([] {
    envaf_netdevs_up();
    return 0L;
  });
  std::string why;
  int kq = (int)kqt::kqueue(init);
  int fd = (int)init.syscall(NR_socket, AF_ENVOY, 5, ENVOY_PROTO_PUNT);
  uint64_t req = init.alloc(PUNT_REQUEST_SIZE), opt = init.alloc(4), buf = init.alloc(200);
  // The request buffer is read back after each call, so out receives the answer that the kernel
  // wrote over the request.
  auto ioctl = [&](unsigned cmd, const punt::Request &r, punt::Request *out) {
    auto b = punt::encode(r);
    init.write_mem(req, b.data(), b.size());
    long rc = init.ioctl(fd, cmd, req);
    init.read_mem(req, b.data(), b.size());
    if (out) *out = punt::decode(b);
    return rc;
  };
  long rc_if = ioctl(PUNT_IOCTL_SET, punt::req(PUNT_CMD_SET_INTERFACES, {2, uint32_t(-1), uint32_t(-1)}), nullptr);
  // 5 is the reason to register for, and must match the one in the frame built below.
  init.put<int32_t>(opt, 5);
  long rc_opt = init.syscall(NR_setsockopt, fd, SOL_ENVOY, PUNT_OPT_REASON, opt, 4);
  kqt::Call add;
  add.changes = {kqt::kev((uint64_t)fd, EVFILT_READ, EV_ADD)};
  long rc_add = kqt::kevent(init, kq, add).ret;
  say("1 kqueue() = " + std::to_string(kq) + ", socket(11, SOCK_SEQPACKET, 8) = " + std::to_string(fd) +
      ", ioctl(1, {4, [2, -1, -1]}) = " + std::to_string(rc_if) +
      ", setsockopt(260, 3, 5) = " + std::to_string(rc_opt));
  say("2 kevent(EV_ADD, EVFILT_READ, ident " + std::to_string(fd) + ") = " + std::to_string(rc_add));
  // The kernel calls return 0 on success, so any nonzero result counts as a failed set-up.
  if (kq < 0 || fd < 0 || rc_if || rc_opt || rc_add) why = "set-up failed";

  auto body = punt::punt_body(5, 100);
  init.run([&] { return envaf_inject(2, ETH_P_PUNT, body.data(), body.size()); });
  say("3 frame on ifindex 2: ethertype 0x9500, reason 5, 100 payload bytes (NET_RX softirq)");

  kqt::Call get;
  get.nevents = 4;
  // A timeout of 0 is enough, because envaf_inject returns after the softirq has handled the frame
  // and the event must already be pending.
  get.timeout_ms = 0;
  auto r = kqt::kevent(init, kq, get);
  if (r.ret == 1) {
    char b[128];
    snprintf(b, sizeof(b), "4 kevent = 1: ident %llu filter %d data %lld", (unsigned long long)r.events[0].ident,
             r.events[0].filter, (long long)r.events[0].data);
    say(b);
    // A reason found earlier is kept, since a failed set-up would explain a wrong event as well.
    // 100 is the payload without its 4 leading bytes.
    if (why.empty() &&
        (r.events[0].ident != (uint64_t)fd || r.events[0].filter != EVFILT_READ || r.events[0].data != 100))
      why = "unexpected event";
  } else {
    say("4 kevent = " + std::to_string(r.ret));
    if (why.empty()) why = "no event";
  }

  // The first word of the buffer carries the limit into the read, and the payload then overwrites
  // it.
  init.put<int32_t>(buf, 1);
  long n = init.syscall(NR_recvfrom, fd, buf, 200, 0, 0, 0);
  punt::Request c;
  ioctl(PUNT_IOCTL_GET, punt::req(PUNT_CMD_GET_COUNTERS), &c);
  say("5 recvmsg(limit 1, 200 bytes) = " + std::to_string(n) + "; counters: received " + std::to_string(c.data[0]) +
      ", read " + std::to_string(c.data[2]) + ", queued " + std::to_string(c.data[4]) + ", no client " +
      std::to_string(c.data[12]) + "; clients of reason 5: " + std::to_string(c.data[PUNT_NCOUNTERS + 5]));
  // One frame received and read, none left queued, none without a client, and the socket still
  // registered as the one client of reason 5.
  if (why.empty() && (n != 100 || c.data[0] != 1 || c.data[2] != 1 || c.data[4] != 0 || c.data[12] != 0 ||
                      c.data[PUNT_NCOUNTERS + 5] != 1))
    why = "unexpected read or counters";
  // The socket is closed while the queue still watches it. The devices go last, after the socket
  // that was using eth0.
  init.close(fd);
  init.close(kq);
  init.run([] {
    envaf_netdevs_down();
    return 0L;
  });
  return why;
});

}  // namespace
