// The board's BMC model as a plugin of the IPMI simulator (ipmi_sim): the OEM commands of
// network function 0x3A go to the model core, on the simulator's monotonic clock; the
// simulator's console gets "bmc_status N" (the shut-down status) and "bmc_state" (prints the
// state). A fixture for the simulator process, built without the tree's sanitizers.
#include <sys/time.h>
#include <cstdio>
#include <cstring>
#include "board/bmc/bmc_core.h"

// The simulator's headers are C without linkage blocks.
extern "C" {
#include <OpenIPMI/mcserv.h>
#include <OpenIPMI/serv.h>
}

namespace {
struct SimClock : bmc::Clock {
  sys_data_t *sys = nullptr;
  uint64_t now_ms() override {
    struct timeval tv = {};
    sys->get_monotonic_time(sys, &tv);
    return (uint64_t)tv.tv_sec * 1000 + (uint64_t)tv.tv_usec / 1000;
  }
};
SimClock sim_clock;
bmc::Core *core;

// The simulator's eprintf takes a non-const format.
template <typename... A>
void say(emu_out_t *out, const char *fmt, A... args) {
  char line[160];
  snprintf(line, sizeof(line), fmt, args...);
  char pct[] = "%s";
  out->eprintf(out, pct, line);
}

void oem_cmd(lmc_data_t *, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len, void *) {
  std::vector<uint8_t> ans = core->handle(msg->netfn, msg->cmd, msg->data, msg->len);
  memcpy(rdata, ans.data(), ans.size());
  *rdata_len = (unsigned int)ans.size();
}

int bmc_status_cmd(emu_out_t *out, emu_data_t *, lmc_data_t *, char **toks) {
  unsigned int status;
  const char *err;
  if (get_uint(toks, &status, &err) || status > 0xFF) {
    say(out, "bmc_status: want a status 0..255\n");
    return -1;
  }
  core->set_status((uint8_t)status);
  return 0;
}

int bmc_state_cmd(emu_out_t *out, emu_data_t *, lmc_data_t *, char **) {
  bmc::State s = core->state();
  say(out, "mask 0x%02x mode 0x%02x status %u wd_index %u wd_enabled %u expiries %u\n", s.mask, s.mode, s.status,
      s.wd_index, (unsigned)s.wd_enabled, s.expiries);
  return 0;
}
}  // namespace

extern "C" {
int ipmi_sim_module_print_version(sys_data_t *, char *) {
  printf("zent BMC model plugin 1.0\n");
  return 0;
}

int ipmi_sim_module_init(sys_data_t *sys, const char *) {
  sim_clock.sys = sys;
  core = new bmc::Core(sim_clock);
  for (uint8_t cmd : {0x03, 0x04, 0x05, 0x06, 0x08, 0x13}) {
    int rv = ipmi_emu_register_cmd_handler(bmc::kNetfn, cmd, oem_cmd, nullptr);
    if (rv) return rv;
  }
  int rv = ipmi_emu_add_cmd("bmc_status", NOMC, bmc_status_cmd);
  return rv ? rv : ipmi_emu_add_cmd("bmc_state", NOMC, bmc_state_cmd);
}
}
