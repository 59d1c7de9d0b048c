// The init step "road-of-one-inline-request": on the appliance-ich9 board with its BMC, a
// root process intercepts the pair of port 15; the step shows the module load, the pairs,
// every OEM request with its answer, the reply and get 1's mode, the BMC's relays and
// watchdog, and ends with the module unloaded. On any other board it is skipped.
#include <cstdio>
#include <string>
#include "testing/abi.h"
#include "testing/init_steps.h"
#include "linux/khost_bmc.h"
#include "linux/khost_board.h"
#include "linux/module.h"
#include "linux/netdevice.h"
#include "net/net_namespace.h"
#include "iil2.h"

namespace {
std::string hex(const std::vector<u8> &bytes) {
  std::string s;
  char b[4];
  for (u8 x : bytes) {
    snprintf(b, sizeof(b), " %02x", x);
    s += b;
  }
  return s.empty() ? " -" : s;
}

void say_oem(const std::function<void(const std::string &)> &say) {
  for (const khost_bmc_request &r : khost_bmc_log())
    if (r.cmd != 0x03) say("  OEM 0x" + hex({r.cmd}).substr(1) + " {" + hex(r.data) + " } ->" + hex(r.answer));
  khost_bmc_clear_log();
}

std::string run(ktest::Proc &init, const std::function<void(const std::string &)> &say) {
  if (khost_board_name() != "appliance-ich9") {
    say("skipped: needs --board appliance-ich9");
    return "";
  }
  int fd = (int)init.syscall(41, 2 /* AF_INET */, 2 /* SOCK_DGRAM */, 0);
  uint64_t buf = init.alloc(4096);
  auto call = [&](unsigned cmd, int command, std::initializer_list<int32_t> body) {
    std::vector<uint8_t> req = ktest::encode_iil2(command, body);
    init.write_mem(buf, req.data(), req.size());
    long r = init.ioctl(fd, cmd, buf);
    return r == 0 ? init.get<int32_t>(buf) : (int32_t)r;
  };
  say("101 intercept on port 15");
  int32_t retval = call(0x89a5, 101, {15, 1});
  if (!find_module("tarnmod")) return "tarnmod was not loaded";
  say("tarnmod loaded");
  for (int m : {15, 16}) {
    struct net_device *d = __dev_get_by_index(&init_net, m);
    if (!d || !d->inline_port || !d->inline_port->otherdev) return "no pair at " + std::to_string(m);
    say("pair " + std::to_string(m) + "/" + std::to_string(d->inline_port->otherdev->ifindex) + " (" + d->name + ")");
  }
  say_oem(say);
  say("reply retval " + std::to_string(retval));
  if (retval != 0) return "101 gave retval " + std::to_string(retval);
  int32_t r = call(0x89a4, 1, {15});
  say("get 1: retval " + std::to_string(r) + ", mode 0x" + hex({(u8)init.get<int32_t>(buf + 4)}).substr(1));
  say_oem(say);
  bmc::State s = khost_bmc_state();
  say("BMC: relay mask 0x" + hex({s.mask}).substr(1) + ", watchdog index " + std::to_string(s.wd_index) +
      (s.wd_enabled ? " enabled" : " disabled"));
  if (!(s.mask & 0x04)) return "relay bit 2 is not set";
  if ((r = init.run([] { return (long)delete_module("tarnmod"); })) != 0)
    return "delete_module gave " + std::to_string(r);
  say("tarnmod unloaded");
  init.close(fd);
  return "";
}

ktest::InitStepRegistrar step("road-of-one-inline-request", run);
}  // namespace
