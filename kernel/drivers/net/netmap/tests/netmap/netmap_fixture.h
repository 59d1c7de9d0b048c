#pragma once
// A booted kernel with netmap and the loopback test adapter on the test NICs; the adapters and
// the buffer pool go before the clean-kernel check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/net/netmap/netmap_kern.h"
#include "drivers/net/netmap/tests/netmap/netmap_loop.h"
#include "drivers/net/netmap/tests/netmap/netmap_user.h"
#include "linux/mman.h"
#include "linux/poll.h"
#include "net/net_namespace.h"
#include "testing/fixture.h"

class NetmapDevTest : public ProcessTest {
 protected:
  void TearDown() override {
    if (!p.exited()) p.exit(0);  // its descriptors close: the bindings go
    {
      ktest::Proc q = ktest::Proc::spawn("teardown");
      q.run([this] {
        for (const std::string &n : attached_) nm_loop_detach(dev(n.c_str()));
        netmap_memory_pool_fini();
        return 0L;
      });
      q.exit(0);
    }
    ProcessTest::TearDown();
  }
  static struct net_device *dev(const char *name) {
    struct net_device *d = dev_get_by_name(&init_net, name);
    if (d) dev_put(d);
    return d;
  }
  long attach(const char *name, uint32_t rings = 1, uint32_t slots = 64, uint32_t tx_rings = 0) {
    long rc = k([=] { return (long)nm_loop_attach(dev(name), rings, slots, tx_rings); });
    if (rc == 0) attached_.push_back(name);
    return rc;
  }
  // Open, a pool, a binding of all rings, the region mapped and every slot given a buffer.
  void session(nmt::NetmapUser &u, const char *ifname, uint32_t pool = 4096, uint16_t ringid = 0, bool enable = true) {
    ASSERT_GE(u.open(), 0);
    if (pool) {
      ASSERT_EQ(u.pool_request(pool), 0);
    }
    ASSERT_EQ(u.bind(ifname, ringid), 0);
    ASSERT_EQ(u.map(), 0);
    u.fill_indices();
    if (enable) {
      ASSERT_EQ(u.enable(), 0);
    }
  }
  std::vector<std::string> attached_;
};

// Frames with a recognisable pattern: destination, source, an ethertype and numbered bytes.
inline std::vector<uint8_t> nm_frame(size_t len, uint32_t seq, uint16_t ethertype = 0x88b5) {
  std::vector<uint8_t> f(len);
  for (size_t i = 0; i < len; i++) f[i] = (uint8_t)(seq * 7 + i);
  if (len >= 14) {
    f[12] = (uint8_t)(ethertype >> 8);
    f[13] = (uint8_t)ethertype;
  }
  return f;
}
