#pragma once
// The board's management controller on its IPMI system interface (the in-process model or
// the IPMI simulator's) and the interface-module functions whose relays it drives. No
// platform kernel has it.
#include <vector>
#include "linux/types.h"
#include "board/bmc/bmc_core.h"

struct khost_bmc_knobs {
  unsigned latency_ms = 1;  // virtual time from a request to its answer
  u8 power_on_mask = 0x00;  // every pair in bypass, as a fail-safe relay starts
  // Non-zero: the BMC is the IPMI simulator's, reached over its VM serial port at
  // 127.0.0.1:sim_port (real time only). The log and the interface calls below work on it;
  // the state, the status and the fault knobs are the in-process model's only.
  u16 sim_port = 0;
};
void khost_bmc_set_knobs(const khost_bmc_knobs &k);  // before boot

// One request as the BMC saw it, with its answer (completion code first); none when it
// was not answered.
struct khost_bmc_request {
  u8 netfn, cmd;
  std::vector<u8> data, answer;
  unsigned long jiffies;  // when it was answered
};
std::vector<khost_bmc_request> khost_bmc_log(void);
void khost_bmc_clear_log(void);
bmc::State khost_bmc_state(void);
void khost_bmc_set_status(u8 status);

// Faults: no answer at all, an error code for one command (cmd -1: none), extra latency,
// answers of the completion code alone.
void khost_bmc_no_answer(bool on);
void khost_bmc_fail_cmd(int cmd, u8 code);
void khost_bmc_extra_latency(unsigned ms);
void khost_bmc_short_answers(bool on);
// The system interface goes away and comes back (a new interface number each time).
void khost_bmc_remove(void);
int khost_bmc_add(void);
int khost_bmc_if_num(void);  // -1 when gone or no board BMC
