#pragma once
// A booted nic-lab board with its cabled bnx2 pair: the ports' devices, driver records and
// models, opening and closing, frames received by the far port through its driver, and a
// clean end (ports closed, the netmap pool gone) before the clean-kernel check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bnx2.h"
#include "drivers/net/netmap/netmap_kern.h"
#include "drivers/net/netmap/tests/netmap/netmap_user.h"
#include "linux/khost_board.h"
#include "linux/khost_nic.h"
#include "linux/poll.h"
#include "testing/fixture.h"

class Bnx2Test : public ProcessTest {
 protected:
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = ProcessTest::boot_config();
    cfg.board = "nic-lab";
    cfg.cmdline = cmdline;
    return cfg;
  }
  void TearDown() override;
  // Port i (0 or 1) of the pair.
  struct net_device *port(int i);
  struct bnx2 *bp(int i) {
    return (struct bnx2 *)netdev_priv(port(i));
  }
  struct khost_nic *nic(int i);
  // "intx", "msi" or "msix": what the port's function offers before it opens.
  void offer(int i, const std::string &mode);
  long open(int i);
  long close(int i);
  // Frames the far port passed up to the stack (ethertype 0x88b5), whole.
  std::vector<std::vector<uint8_t>> far_frames();
  void listen();
  // A netmap session on port 0: pool, binding, map, indices; enabled when asked.
  void session(nmt::NetmapUser &u, bool enable = true);
  // Receive slots between cur and cur + avail, chain slots left out; all given back.
  std::vector<std::vector<uint8_t>> take_rx(nmt::NetmapUser &u, uint32_t *chain_slots = nullptr);
  std::string cmdline;
  bool listening = false;
};

std::vector<uint8_t> bnx2_frame(size_t len, uint32_t seq);
