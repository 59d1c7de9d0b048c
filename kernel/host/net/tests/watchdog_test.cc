// The transmit watchdog: a queue stopped longer than the device's time-out calls the driver,
// with the hang logged every time and, on vmxnet3, a reboot request to the node manager.
#include <gtest/gtest.h>
#include "net_test_util.h"
#include "linux/khost_net.h"
#include "linux/kmod.h"
#include "linux/netdevice.h"

namespace {
using ktest::Kernel;
constexpr int T = 100;  // watchdog_timeo in jiffies (ms)

class Watchdog : public ProcessTest {
 protected:
  struct net_device *add(const char *driver) {
    return (struct net_device *)p.run([driver] { return (long)khost_testnic_add(driver, 4, T); });
  }
  void remove(struct net_device *d) {
    p.run([d] {
      khost_testnic_remove(d);
      free_netdev(d);
      return 0L;
    });
  }
  // The queue stops T - 1 ms after the device came up; the second watchdog run finds it
  // stopped for T + 1 ms.
  void hang_and_wait(struct net_device *d, unsigned queue) {
    Kernel::advance(T - 1);
    p.run([d, queue] {
      khost_testnic_hang(d, queue);
      return 0L;
    });
    Kernel::advance(1 + T);
  }
  bool armed(struct net_device *d) {
    return p.run([d] { return (long)timer_pending(&d->watchdog_timer); });
  }
};

TEST_F(Watchdog, AHangOnVmxnet3LogsAsksForARebootAndCallsTheDriverEveryPeriod) {
  struct net_device *d = add("vmxnet3");
  hang_and_wait(d, 1);
  std::string line = std::string("tx hang: in device=") + d->name + ",drivername=vmxnet3,transmit queue no=1";
  EXPECT_EQ(Kernel::count(line, 3), 1);
  EXPECT_EQ(Kernel::count("tx hang: Rebooting the device", 3), 1);
  auto calls = khost_umh_calls(true);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/vesk/bin/nodemgr_clt");
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/vesk/bin/nodemgr_clt", "reboot", "tx hang"}));
  EXPECT_TRUE(calls[0].envp.empty());
  EXPECT_EQ(calls[0].wait, UMH_NO_WAIT);
  EXPECT_TRUE(calls[0].atomic);
  EXPECT_EQ(khost_testnic_tx_timeouts(d), 1u);
  EXPECT_TRUE(armed(d));
  Kernel::advance(T);
  EXPECT_EQ(Kernel::count(line, 3), 2);
  EXPECT_EQ(Kernel::count("tx hang: Rebooting the device", 3), 2);
  EXPECT_EQ(khost_umh_calls(true).size(), 1u);
  EXPECT_EQ(khost_testnic_tx_timeouts(d), 2u);
  EXPECT_EQ(Kernel::count("NETDEV WATCHDOG: "), 1);  // the upstream warning stays single
  remove(d);
  EXPECT_EQ(Kernel::lockcheck_reports(), 0u);
}

TEST_F(Watchdog, OnlyAHungQueueOfAPresentRunningDeviceWithCarrierCounts) {
  enum What { Plain, CarrierOff, Down, NoHang };
  struct Row {
    const char *driver;
    What what;
    unsigned long timeouts;
    int lines;
  } rows[] = {
      {"e1000", Plain, 1, 1}, {"vmxnet3", CarrierOff, 0, 0}, {"vmxnet3", Down, 0, 0}, {"vmxnet3", NoHang, 0, 0}};
  for (const Row &r : rows) {
    struct net_device *d = add(r.driver);
    if (r.what == CarrierOff)
      p.run([d] {
        netif_carrier_off(d);
        return 0L;
      });
    if (r.what == Down)
      p.run([d] {
        rtnl_lock();
        dev_close(d);
        rtnl_unlock();
        return 0L;
      });
    if (r.what == NoHang)
      Kernel::advance(2 * T);
    else
      hang_and_wait(d, 2);
    EXPECT_EQ(khost_testnic_tx_timeouts(d), r.timeouts) << r.driver << " " << r.what;
    EXPECT_EQ(Kernel::count("tx hang: in device=" + std::string(d->name) + ",drivername=" + r.driver), r.lines)
        << r.what;
    EXPECT_EQ(armed(d), r.what == Plain || r.what == NoHang) << r.what;  // re-armed only while it can fire
    if (r.what == CarrierOff) {
      p.run([d] {
        netif_carrier_on(d);
        return 0L;
      });
      EXPECT_TRUE(armed(d));
    }
    remove(d);
  }
  EXPECT_EQ(Kernel::count("tx hang: Rebooting"), 0);
  EXPECT_TRUE(khost_umh_calls().empty());
  EXPECT_EQ(Kernel::lockcheck_reports(), 0u);
}
}  // namespace
