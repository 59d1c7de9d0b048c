// The bypass watchdog in virtual time: time-out selection, the reset timer, the BMC's
// expiry, the interface going and coming, and /proc/net/iom/wd_timeout.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <regex>
#include <thread>
#include "tarnmod/marbo_rig.h"
#include "linux/khost_dev.h"
#include "linux/netdevice.h"
#include "iil2.h"
#include "iom_vector.h"
#include "linux/khost_ipmi.h"

namespace tarnmodtest {
namespace {
using ktest::Kernel;

class MarboWd : public Marbo {
 protected:
  // Counts since the log was last cleared, so each test has to clear it, or allow for earlier
  // resets, before comparing.
  static int resets() {
    int n = 0;
    for (const khost_bmc_request &r : khost_bmc_log()) n += r.cmd == 0x03;
    return n;
  }
  int expire_time() {
    // The -7 would come back if the operation reported success without storing a time, and cannot
    // be mistaken for its error, -1.
    int left = -7;
    int r = (int)in_proc([&] { return (long)vec()->get_wd_expire_time(15, &left); });
    return r < 0 ? r : left;
  }
};

TEST_F(MarboWd, TimeoutSelection) {
  load();
  struct Case {
    int ms, enabled, result, index, reset;
    const char *line;
  };
  // The BMC knows a few fixed time-outs, and the request is rounded up to the next: 100 ms is
  // index 2, 101 ms already index 3. The reset period is half of what was asked, not of the
  // rounded value: 101 / 2 = 50 and 3 / 2 = 1.
  for (const Case &c : std::vector<Case>{{100, 0, 0, 2, 50, nullptr},
                                         {101, 0, 0, 3, 50, nullptr},
                                         {102400, 0, 0, 7, 51200, nullptr},
                                         {3, 0, 0, 0, 1, nullptr},  // failures below keep this
                                         {200000, 0, -1, 0, 1, "Invalid timeout_ms 200000"},
                                         {0, 0, -1, 0, 1, "Invalid timeout_ms 0"},
                                         {-5, 0, -1, 0, 1, "Invalid timeout_ms -5"},
                                         {100, 2, -1, 0, 1, "Invalid enabled value 2"}}) {
    EXPECT_EQ(set_watchdog_timeout(c.ms, c.enabled), c.result) << c.ms;
    if (c.line) {
      EXPECT_TRUE(Kernel::logged(c.line)) << c.line;
    }
    // Also checked after a refused call, which must leave both the BMC's index and the reset
    // period alone.
    EXPECT_EQ(khost_bmc_state().wd_index, c.index) << c.ms;
    EXPECT_EQ(vec()->get_wd_autoreset(15), c.reset) << c.ms;
  }
  int set = -1;
  EXPECT_EQ(in_proc([&] { return (long)vec()->set_bypass_wd(15, 0, &set); }), 0);
  EXPECT_EQ(set, 0);
  EXPECT_EQ(in_proc([&] { return (long)vec()->set_bypass_wd(15, 6400, &set); }), 0);
  EXPECT_EQ(set, 6400);
  // The ports share one BMC watchdog, so setting it through 15 changes the records of both pairs.
  // They hold whole seconds: 6400 ms becomes 6.
  for (int i : {14, 15, 16, 17}) EXPECT_EQ(dev(i)->inline_port->bptimeout, 6) << i;
}

TEST_F(MarboWd, TheResetTimerRunsOnceASecondAfterTheUserAndThenWhileEnabled) {
  // Loading without a BMC and adding it later fixes the moment at which the module's users are
  // created, from which the first second is counted.
  in_proc([] {
    khost_bmc_remove();
    return 0L;
  });
  load();
  khost_bmc_clear_log();
  in_proc([] { return (long)khost_bmc_add(); });
  EXPECT_EQ(khost_ipmi_users(), 2);
  Kernel::advance(999);
  EXPECT_EQ(resets(), 0);
  Kernel::advance(2);
  EXPECT_EQ(resets(), 1);
  Kernel::advance(3000);
  EXPECT_EQ(resets(), 1);  // disabled: no more
  EXPECT_EQ(set_watchdog_timeout(100, 1), 0);
  Kernel::advance(502);
  // Over 502 ms the resets fall at 0, 50, 100 and so on to 500, which makes 11, added to the one
  // from before.
  EXPECT_EQ(resets(), 1 + 11);  // at once, then every 50 ms
  EXPECT_EQ(set_watchdog_timeout(100, 0), 0);
  Kernel::advance(500);
  EXPECT_EQ(resets(), 12);
}

TEST_F(MarboWd, RefusedResetsLetTheBmcExpireAndEveryFourthErrorIsLogged) {
  load();
  EXPECT_EQ(set(101, {15, 1}), 0);
  EXPECT_EQ(set(101, {16, 1}), 0);
  // Relay bits 2 and 0, for the pairs of 15 and 16.
  EXPECT_EQ(khost_bmc_state().mask, 0x05);
  khost_bmc_fail_cmd(0x03, 0xC3);
  EXPECT_EQ(set_watchdog_timeout(100, 1), 0);
  // The resets fall at 0, 50, 100 and 150 ms. As none is accepted, the BMC's 100 ms run out and it
  // opens both relays; the fourth error gives the one log line.
  Kernel::advance(160);  // four refused resets
  EXPECT_EQ(Kernel::count("response: Error c3 on cmd 3"), 1);
  EXPECT_EQ(khost_bmc_state().mask, 0x00);
  EXPECT_EQ(get(8, {15}), 0);
  EXPECT_EQ(word(4), 0x04);
  EXPECT_EQ(get(8, {16}), 0);
  EXPECT_EQ(word(4), 0x04);
  // Refused at 200 and 250 ms; the accepted ones follow at 300 and 350.
  Kernel::advance(100);  // two more
  khost_bmc_fail_cmd(-1, 0);
  Kernel::advance(100);  // accepted resets do not bring the relays back
  EXPECT_EQ(khost_bmc_state().mask, 0x00);
  khost_bmc_fail_cmd(0x03, 0xC3);
  Kernel::advance(150);  // three
  khost_bmc_fail_cmd(-1, 0);
  Kernel::advance(100);
  // Nine resets were refused, so a running total would have logged the eighth as well. The count
  // stays at 1 because an accepted reset starts it again: two errors, then three, never reach
  // four.
  EXPECT_EQ(Kernel::count("response: Error c3 on cmd 3"), 1);
}

TEST_F(MarboWd, ExpiryTimeCountsDown) {
  load();
  EXPECT_EQ(set_watchdog_timeout(400, 1), 0);
  Kernel::advance(10);
  // Disabling stops the resets, which would otherwise push the expiry back every 200 ms, while the
  // time since the last one goes on being counted.
  EXPECT_EQ(set_watchdog_timeout(400, 0), 0);
  int first = expire_time();
  EXPECT_GT(first, 350);
  EXPECT_LE(first, 400);
  Kernel::advance(100);
  EXPECT_EQ(expire_time(), first - 100);
  // Now 500 ms have passed since the first reading, more than the 400 ms time-out, so the answer
  // is -1 and not a negative remainder.
  Kernel::advance(400);
  EXPECT_EQ(expire_time(), -1);
}

TEST_F(MarboWd, TheInterfaceGoingAwayStopsTheTimerAndEndsARequestInFlight) {
  load();
  // The long period keeps resets out of the way, so that the request outstanding below is the one
  // from cfg-a.
  EXPECT_EQ(set_watchdog_timeout(102400, 1), 0);  // one reset now, the next in 51.2 s
  Kernel::advance(5);
  khost_bmc_extra_latency(300);
  ktest::Proc a = ktest::Proc::spawn("cfg-a");
  auto inflight = a.async([this](ktest::Proc &self) { return self.run([&] { return (long)vec()->get_bypass(15); }); });
  while (khost_ipmi_outstanding() == 0) std::this_thread::yield();
  // Well short of the 300 ms latency, so the request must still be waiting.
  Kernel::advance(20);
  EXPECT_FALSE(inflight.ready());
  in_proc([] {
    khost_bmc_remove();
    return 0L;
  });
  // Virtual time has not moved since the check above, so it is the removal that ends the request,
  // with completion code 0xFF (255), and not a late answer.
  EXPECT_EQ(inflight.get(), -1);
  EXPECT_TRUE(Kernel::logged("marbo_get_bypass: ipmi response 255"));
  EXPECT_EQ(khost_ipmi_users(), 0);
  khost_bmc_extra_latency(0);
  khost_bmc_clear_log();
  // Longer than the 51.2 s to the next reset, so a timer left running would show in the log.
  Kernel::advance(60000);
  EXPECT_EQ(khost_bmc_log().size(), 0u);
  EXPECT_EQ(in_proc([&] { return (long)vec()->get_bypass(15); }), -1);

  in_proc([] { return (long)khost_bmc_add(); });
  EXPECT_EQ(khost_ipmi_users(), 2);
  // The new user starts over with a first reset after one second, as after a load.
  Kernel::advance(1001);
  EXPECT_EQ(resets(), 1);
  EXPECT_EQ(set_watchdog_timeout(100, 1), 0);

  // Another interface coming and going leaves the watchdog alone.
  static const khost_ipmi_smi_ops quiet = {[](void *, long, const u8 *, int) {}};
  // This interface's send function does nothing, and the module must not take its removal for the
  // loss of the BMC.
  int other = (int)in_proc([] { return (long)khost_ipmi_smi_add(&quiet, nullptr); });
  ASSERT_GE(other, 0);
  in_proc([&] {
    khost_ipmi_smi_remove(other);
    return 0L;
  });
  khost_bmc_clear_log();
  Kernel::advance(200);
  // A 50 ms period gives at least four resets in 200 ms if the timer was left running.
  EXPECT_GE(resets(), 4);
  EXPECT_EQ(khost_ipmi_users(), 2);
  a.exit(0);
}

TEST_F(MarboWd, ProcFile) {
  load();
  EXPECT_EQ(set_watchdog_timeout(100, 1), 0);
  Kernel::advance(10);
  // Reading five bytes at a time makes the file continue correctly from an offset in the middle of
  // a line.
  std::vector<std::string> chunks = read_wd_timeout(5);
  std::string text;
  for (const std::string &c : chunks) {
    EXPECT_LE(c.size(), 5u);
    text += c;
  }
  EXPECT_TRUE(std::regex_match(text, std::regex("wd_reset_time 50\nexpiry in [0-9]+ ms\nwatchdog timeout 100\n")))
      << text;

  // A write changes the time-out and leaves the watchdog enabled as it was.
  EXPECT_EQ(write_wd_timeout("400"), 3);
  EXPECT_EQ(khost_bmc_state().wd_index, 3);
  EXPECT_TRUE(khost_bmc_state().wd_enabled);
  EXPECT_EQ(write_wd_timeout("x"), -EINVAL);
  EXPECT_TRUE(Kernel::logged("Error scanning user data"));
  // Of the 40 characters offered 31 are taken. The number at the front still counts, and 1600
  // selects index 4.
  EXPECT_EQ(write_wd_timeout("1600" + std::string(36, ' ')), 31);
  EXPECT_EQ(khost_bmc_state().wd_index, 4);
  // A number that parses but is refused still counts as written, 6 bytes; the failure shows in the
  // log alone.
  EXPECT_EQ(write_wd_timeout("200000"), 6);
  EXPECT_TRUE(Kernel::logged("wd_timeout_write_proc: set_watchdog_timeout() failed"));
  int fd = (int)p.open("/proc/net/iom/wd_timeout", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(p.write(fd, 0x1000, 4), -EFAULT);
  EXPECT_TRUE(Kernel::logged("Error copying user data"));
  p.close(fd);

  ktest::Proc user = ktest::Proc::spawn("user");
  user.drop_caps();
  EXPECT_EQ(user.open("/proc/net/iom/wd_timeout", O_WRONLY), -EACCES);
  user.exit(0);
}
}  // namespace
}  // namespace tarnmodtest
