// The in-process back end of the board's BMC: requests are answered by the model core after
// a modelled latency, from a timer (softirq context), on virtual time as the core's clock.
#include <deque>
#include <mutex>
#include "board/bmc/bmc_vm.h"
#include "kernel/khost_internal.h"
#include "linux/jiffies.h"
#include "linux/khost_bmc.h"
#include "linux/khost_ipmi.h"
#include "linux/timer.h"

namespace {
// Queues each request with a due time and lets one timer, set for the head of the queue, answer
// it: bmc_send appends, bmc_answer takes what is due, runs the core and passes the reply to the
// IPMI handler. The lock m guards the queue, the core, the log and the fault switches, and is
// released before the handler is called. With the simulator in use the_bmc stays null, and adding,
// removing and the log go to the bmc_vm functions.
struct VirtualClock : bmc::Clock {
  uint64_t now_ms() override { return jiffies_to_msecs(jiffies - INITIAL_JIFFIES); }
};
struct Queued {
  long seq;
  unsigned long due;
  std::vector<u8> req;
};
struct Bmc {
  VirtualClock clock;
  bmc::Core core;
  std::mutex m;  // everything below and the core
  std::deque<Queued> queue;
  std::vector<khost_bmc_request> log;
  int if_num = -1;
  bool no_answer = false, short_answers = false;
  // -1 matches no command, as a command is one byte.
  int fail_cmd = -1;
  u8 fail_code = 0;
  unsigned extra_ms = 0;
  explicit Bmc(u8 mask) : core(clock, mask) {}
};
khost_bmc_knobs knobs;
Bmc *the_bmc;
void bmc_answer(unsigned long);
DEFINE_TIMER(bmc_timer, bmc_answer, 0, 0);

void arm_locked(Bmc *b) {
  // Called with m held. The timer follows the head alone, so answers leave in the order of the
  // requests even if a later one has an earlier due time.
  if (!b->queue.empty()) mod_timer(&bmc_timer, b->queue.front().due);
}

void bmc_send(void *ctx, long seq, const u8 *data, int len) {
  auto *b = (Bmc *)ctx;
  std::lock_guard lk(b->m);
  // The request is logged with an empty answer and never reaches the core, so an unanswered
  // watchdog reset resets nothing.
  if (b->no_answer) {
    b->log.push_back({(u8)(data[0] >> 2), data[1], std::vector<u8>(data + 2, data + len), {}, jiffies});
    return;
  }
  unsigned long due = jiffies + msecs_to_jiffies(knobs.latency_ms + b->extra_ms);
  b->queue.push_back({seq, due, std::vector<u8>(data, data + len)});
  // With more than one entry the timer is already set for the head.
  if (b->queue.size() == 1) arm_locked(b);
}
const khost_ipmi_smi_ops bmc_ops = {bmc_send};

void bmc_answer(unsigned long) {
  Bmc *b = the_bmc;
  if (!b) return;
  for (;;) {
    std::unique_lock lk(b->m);
    if (b->queue.empty() || time_before(jiffies, b->queue.front().due)) {
      arm_locked(b);
      return;
    }
    Queued q = std::move(b->queue.front());
    b->queue.pop_front();
    u8 netfn = q.req[0] >> 2, cmd = q.req[1];
    // A failed command is refused before the core sees it (a refused reset resets nothing).
    std::vector<u8> ans = b->fail_cmd == cmd ? std::vector<u8>{b->fail_code}
                                             : b->core.handle(netfn, cmd, q.req.data() + 2, q.req.size() - 2);
    // Leaves just the completion code, which every answer of the core starts with.
    if (b->short_answers) ans.resize(1);
    b->log.push_back({netfn, cmd, std::vector<u8>(q.req.begin() + 2, q.req.end()), ans, jiffies});
    // The first byte is netfn << 2 | LUN, and a response has the request's network function plus
    // one: 0xE8 (0x3A) becomes 0xEC (0x3B).
    std::vector<u8> rsp = {(u8)(q.req[0] | 4), cmd};
    rsp.insert(rsp.end(), ans.begin(), ans.end());
    int if_num = b->if_num;
    // A handler that sends its next request from inside this call comes back to bmc_send, which
    // takes m.
    lk.unlock();
    khost_ipmi_smi_answer(if_num, q.seq, rsp.data(), (int)rsp.size());
  }
}
}  // namespace

// board_bmc reads the port and the power-on mask once, so they must be set before it runs; the
// latency is read at each send.
void khost_bmc_set_knobs(const khost_bmc_knobs &k) { knobs = k; }

std::vector<khost_bmc_request> khost_bmc_log(void) {
  if (khost::bmc_vm_present()) return khost::bmc_vm_log(false);
  if (!the_bmc) return {};
  std::lock_guard lk(the_bmc->m);
  return the_bmc->log;
}
void khost_bmc_clear_log(void) {
  if (khost::bmc_vm_present()) khost::bmc_vm_log(true);
  if (!the_bmc) return;
  std::lock_guard lk(the_bmc->m);
  the_bmc->log.clear();
}
// Reading the state checks the watchdog and may itself make it fire. This and the setters below
// need the in-process BMC to exist.
bmc::State khost_bmc_state(void) {
  std::lock_guard lk(the_bmc->m);
  return the_bmc->core.state();
}
void khost_bmc_set_status(u8 status) {
  std::lock_guard lk(the_bmc->m);
  the_bmc->core.set_status(status);
}
void khost_bmc_no_answer(bool on) {
  std::lock_guard lk(the_bmc->m);
  the_bmc->no_answer = on;
}
void khost_bmc_fail_cmd(int cmd, u8 code) {
  std::lock_guard lk(the_bmc->m);
  the_bmc->fail_cmd = cmd;
  the_bmc->fail_code = code;
}
// Counts for requests sent from now on; those already queued keep their due time.
void khost_bmc_extra_latency(unsigned ms) {
  std::lock_guard lk(the_bmc->m);
  the_bmc->extra_ms = ms;
}
void khost_bmc_short_answers(bool on) {
  std::lock_guard lk(the_bmc->m);
  the_bmc->short_answers = on;
}

// Requests still queued are dropped with the interface: the handler answers them 0xFF.
void khost_bmc_remove(void) {
  if (khost::bmc_vm_present()) return khost::bmc_vm_remove();
  if (!the_bmc || the_bmc->if_num < 0) return;
  int if_num;
  {
    std::lock_guard lk(the_bmc->m);
    if_num = the_bmc->if_num;
    the_bmc->if_num = -1;
    the_bmc->queue.clear();
  }
  // Waits for a running bmc_answer, which takes m, so the lock must be released first; the emptied
  // queue keeps that run from setting the timer again.
  del_timer_sync(&bmc_timer);
  khost_ipmi_smi_remove(if_num);
}

int khost_bmc_add(void) {
  if (khost::bmc_vm_present()) return khost::bmc_vm_add();
  // The model outlives khost_bmc_remove, so a BMC added again still has its mask, watchdog and
  // log.
  if (!the_bmc || the_bmc->if_num >= 0) return -EBUSY;
  int n = khost_ipmi_smi_add(&bmc_ops, the_bmc);
  if (n >= 0) {
    std::lock_guard lk(the_bmc->m);
    the_bmc->if_num = n;
  }
  return n;
}

int khost_bmc_if_num(void) {
  if (khost::bmc_vm_present()) return khost::bmc_vm_if_num();
  return the_bmc ? the_bmc->if_num : -1;
}

namespace khost {
void board_bmc(void) {
  if (knobs.sim_port)
    bmc_vm_create(knobs.sim_port);
  else
    the_bmc = new Bmc(knobs.power_on_mask);
}
}  // namespace khost
