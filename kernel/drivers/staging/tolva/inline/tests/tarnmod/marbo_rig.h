#pragma once
// The real inline module on a board with a Marbo interface module and its BMC (the
// in-process model): the ioctls as in the scripted rig, plus the module's own functions and
// the BMC's log of OEM requests.
#include <string>
#include <vector>
#include "tarnmod/tarnmod_rig.h"
#include "linux/khost_bmc.h"

struct iom_vector;

namespace tarnmodtest {

// One OEM request and its answer as the BMC saw them.
struct Oem {
  int cmd;
  std::vector<uint8_t> data, answer;
  bool operator==(const Oem &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Oem &o);

class Marbo : public Tarnmod {
 protected:
  virtual std::string board() const { return "appliance-ich9"; }
  virtual std::string cmdline() const { return "testnic.count=16"; }
  ktest::BootConfig boot_config() override;

  // The BMC's requests since the last call.
  std::vector<Oem> oem();
  // Module functions by their linker names, run in p's context.
  template <typename F>
  F *sym(const char *name) {
    auto *f = (F *)module_symbol(name);
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  const struct iom_vector *vec();
  // The BMC's state and its shut-down status, as this rig's BMC is reached.
  virtual bmc::State bmc_state() { return khost_bmc_state(); }
  virtual void bmc_status(uint8_t status) { khost_bmc_set_status(status); }
  // The OEM table: each operation's exact requests and answers (marbo_oem_table.cc).
  void oem_relay_table();
  void oem_std_nic_table();
  void oem_intercept_table();
  long in_proc(const std::function<long()> &fn) { return p.run(fn); }
  int set_watchdog_timeout(int ms, int enabled);
  // Reads /proc/net/iom/wd_timeout in chunks of n bytes.
  std::vector<std::string> read_wd_timeout(size_t n);
  long write_wd_timeout(const std::string &text);
};

}  // namespace tarnmodtest
