// The board's BMC as the IPMI simulator's (ipmi_sim): the system interface is a TCP client
// of the simulator's VM serial port on 127.0.0.1. A frame is seq, netfn << 2 | LUN, cmd,
// data and a checksum (the two's complement of the sum), then 0xA0; the simulator's own
// commands end with 0xA1; 0xA0, 0xA1 and 0xAA travel as 0xAA, byte | 0x10. A reader thread
// decodes the answers and hands them to the handler, which delivers them from its timer
// (softirq context). Real time only: the simulator runs on its own clock.
#include "board/bmc/bmc_vm.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include "kernel/khost_internal.h"
#include "linux/jiffies.h"
#include "linux/khost_ipmi.h"
#include "linux/preempt.h"
#include "linux/printk.h"

namespace {
constexpr u8 kMsgEnd = 0xA0, kCmdEnd = 0xA1, kEscape = 0xAA;

struct InFlight {
  bool used = false;
  long seq = 0;
  std::vector<u8> req;
};
struct VmBmc {
  u16 port;
  int fd = -1;
  int if_num = -1;
  std::thread reader;
  std::mutex m;  // everything below and writes to fd
  std::condition_variable greeted_cv;
  bool greeted = false;  // the simulator's first command came
  InFlight inflight[256];
  u8 next_wire_seq = 0;
  std::vector<khost_bmc_request> log;
};
VmBmc *vm;

void vm_send(void *ctx, long seq, const u8 *data, int len) {
  auto *b = (VmBmc *)ctx;
  std::lock_guard lk(b->m);
  u8 wire = b->next_wire_seq++;
  b->inflight[wire] = {true, seq, std::vector<u8>(data, data + len)};
  std::vector<u8> raw = {wire};
  raw.insert(raw.end(), data, data + len);
  u8 sum = 0;
  for (u8 c : raw) sum = (u8)(sum + c);
  raw.push_back((u8)-sum);
  std::vector<u8> out;
  for (u8 c : raw) {
    if (c == kMsgEnd || c == kCmdEnd || c == kEscape) {
      out.push_back(kEscape);
      c |= 0x10;
    }
    out.push_back(c);
  }
  out.push_back(kMsgEnd);
  // A short frame to a loopback socket; a failed write leaves the request to time out.
  if (send(b->fd, out.data(), out.size(), MSG_NOSIGNAL) != (ssize_t)out.size())
    pr_err("bmc: writing to ipmi_sim failed: %s\n", strerror(errno));
}
const khost_ipmi_smi_ops vm_ops = {vm_send};

// One decoded frame: an answer to a request in flight, checked; others are dropped (their
// request times out).
void vm_frame(VmBmc *b, const std::vector<u8> &f) {
  u8 sum = 0;
  for (u8 c : f) sum = (u8)(sum + c);
  if (f.size() < 4 || sum != 0) {
    pr_err("bmc: ipmi_sim sent a bad frame of %zu bytes\n", f.size());
    return;
  }
  std::vector<u8> rsp(f.begin() + 1, f.end() - 1);
  long seq;
  int if_num;
  {
    std::lock_guard lk(b->m);
    InFlight &q = b->inflight[f[0]];
    if (!q.used || (q.req[0] | 4) != rsp[0] || q.req[1] != rsp[1]) return;
    q.used = false;
    seq = q.seq;
    if_num = b->if_num;
    b->log.push_back({(u8)(q.req[0] >> 2), rsp[1], std::vector<u8>(q.req.begin() + 2, q.req.end()),
                      std::vector<u8>(rsp.begin() + 2, rsp.end()), jiffies});
  }
  khost_ipmi_smi_answer(if_num, seq, rsp.data(), (int)rsp.size());
}

void vm_reader(VmBmc *b, int fd) {
  struct khost_context ctx;
  khost_context_push(&ctx, khost::idle_task(0), 0);
  std::vector<u8> frame;
  bool escaped = false;
  u8 buf[256];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++) {
      u8 c = buf[i];
      if (escaped) {
        frame.push_back(c & ~0x10);
        escaped = false;
      } else if (c == kEscape) {
        escaped = true;
      } else if (c == kMsgEnd) {
        vm_frame(b, frame);
        frame.clear();
      } else if (c == kCmdEnd) {
        frame.clear();  // the simulator's version and attention commands
        std::lock_guard lk(b->m);
        b->greeted = true;
        b->greeted_cv.notify_all();
      } else {
        frame.push_back(c);
      }
    }
  }
  khost_context_pop(&ctx);
}
}  // namespace

namespace khost {
void bmc_vm_create(u16 port) {
  vm = new VmBmc;
  vm->port = port;
}

bool bmc_vm_present() { return vm != nullptr; }

int bmc_vm_add() {
  if (!vm || vm->if_num >= 0) return -EBUSY;
  if (virtual_time) {
    pr_err("bmc: ipmi_sim needs real time\n");
    return -EINVAL;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(vm->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (connect(fd, (struct sockaddr *)&a, sizeof(a)) != 0) {
    int err = errno;
    pr_err("bmc: no ipmi_sim at 127.0.0.1:%u: %s\n", (unsigned)vm->port, strerror(err));
    close(fd);
    return -err;
  }
  {
    std::lock_guard lk(vm->m);
    vm->fd = fd;
    vm->greeted = false;
    for (InFlight &q : vm->inflight) q.used = false;
  }
  vm->reader = std::thread(vm_reader, vm, fd);
  // The serial port takes one client at a time: another's connection is accepted and gets
  // nothing, not even the greeting.
  bool greeted;
  {
    std::unique_lock lk(vm->m);
    greeted = vm->greeted_cv.wait_for(lk, std::chrono::seconds(2), [] { return vm->greeted; });
  }
  if (!greeted) {
    pr_err("bmc: ipmi_sim at 127.0.0.1:%u did not greet\n", (unsigned)vm->port);
    shutdown(fd, SHUT_RDWR);
    vm->reader.join();
    close(fd);
    vm->fd = -1;
    return -ETIMEDOUT;
  }
  int n = khost_ipmi_smi_add(&vm_ops, vm);
  std::lock_guard lk(vm->m);
  vm->if_num = n;
  return n;
}

// Requests in flight end with 0xFF answers from the handler; the connection closes.
void bmc_vm_remove() {
  if (!vm || vm->fd < 0) return;
  int if_num;
  {
    std::lock_guard lk(vm->m);
    if_num = vm->if_num;
    vm->if_num = -1;
  }
  shutdown(vm->fd, SHUT_RDWR);
  vm->reader.join();
  close(vm->fd);
  vm->fd = -1;
  if (if_num >= 0) khost_ipmi_smi_remove(if_num);
}

int bmc_vm_if_num() { return vm ? vm->if_num : -1; }

std::vector<khost_bmc_request> bmc_vm_log(bool clear) {
  if (!vm) return {};
  std::lock_guard lk(vm->m);
  std::vector<khost_bmc_request> out;
  if (clear)
    vm->log.clear();
  else
    out = vm->log;
  return out;
}
}  // namespace khost
