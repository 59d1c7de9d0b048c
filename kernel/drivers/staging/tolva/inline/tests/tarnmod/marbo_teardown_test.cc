// The access library's requests, and the module's teardown at unload.
#include <gtest/gtest.h>
#include <fcntl.h>
#include "tarnmod/marbo_rig.h"
#include "linux/netdevice.h"
#include "iil2.h"
#include "iom_vector.h"
#include "linux/khost_ipmi.h"

namespace tarnmodtest {
namespace {
using ktest::Kernel;

class MarboAccess : public Marbo {
 protected:
  // The answer buffer is filled with 0x5a so that bytes the module did not write stand out. It
  // holds 8 bytes whatever len says, so a larger len is fit only for commands with short answers.
  long request(u8 cmd, std::vector<u8> req, std::vector<u8> *rsp, int len) {
    auto *f = sym<int(u8, u8 *, int, u8 *, int)>("_Z12ipmi_requesthPhiS_i");
    rsp->assign(8, 0x5a);
    return in_proc([&] { return (long)f(cmd, req.data(), (int)req.size(), rsp->data(), len); });
  }
};

TEST_F(MarboAccess, RequestsCopyTheAnswerUpToTheLengthAsked) {
  load();
  EXPECT_EQ(set_watchdog_timeout(400, 1), 0);
  std::vector<u8> rsp;
  // The BMC answers four bytes, 0 0 3 1. A length of 3 cuts off the last, and a length of 32 below
  // copies the four and no more.
  EXPECT_EQ(request(0x04, {}, &rsp, 3), 0);
  EXPECT_EQ(rsp, (std::vector<u8>{0, 0, 3, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a}));
  EXPECT_EQ(request(0x04, {}, &rsp, 32), 0);
  EXPECT_EQ(rsp, (std::vector<u8>{0, 0, 3, 1, 0x5a, 0x5a, 0x5a, 0x5a}));
  khost_ipmi_recv_first(true);  // the other order of the two releases
  EXPECT_EQ(request(0x08, {}, &rsp, 4), 0);
  EXPECT_EQ(rsp[0], 0);
  khost_ipmi_recv_first(false);
  // 300 bytes are more than an IPMI message may carry, so the send is refused before the BMC sees
  // it; -EMSGSIZE is the -90 in the log.
  EXPECT_EQ(request(0x06, std::vector<u8>(300, 1), &rsp, 4), -EMSGSIZE);
  EXPECT_TRUE(Kernel::logged("ipmi_request_supply_msgs failed. rv = -90"));
  // The return value tells whether an answer came, not whether the BMC agreed: a refusal returns 0
  // and leaves its completion code in rsp[0].
  EXPECT_EQ(request(0x55, {}, &rsp, 4), 0);
  EXPECT_EQ(rsp[0], 0xC1);
  EXPECT_TRUE(Kernel::logged("response: Error c1 on cmd 55"));
  in_proc([] {
    khost_bmc_remove();
    return 0L;
  });
  EXPECT_EQ(request(0x08, {}, &rsp, 4), -1);
}

TEST_F(MarboAccess, TwoThreadsRequestsReachTheBmcOneAfterTheOther) {
  load();
  khost_bmc_extra_latency(5);
  // Requests sent during the load must not count towards the 40 below.
  khost_bmc_clear_log();
  ktest::Proc a = ktest::Proc::spawn("cfg-a"), b = ktest::Proc::spawn("cfg-b");
  auto many = [this](ktest::Proc &self) {
    long bad = 0;
    // 1 is the right answer, as the relays power on in bypass. Failures are summed here and
    // checked by the main thread.
    for (int i = 0; i < 10; i++) bad += self.run([&] { return (long)vec()->get_bypass(15); }) != 1;
    return bad;
  };
  auto fa = a.async(many), fb = b.async(many);
  EXPECT_EQ(fa.get(), 0);
  EXPECT_EQ(fb.get(), 0);
  std::vector<khost_bmc_request> log = khost_bmc_log();
  // Two threads, ten calls each, two requests per call (0x08 and 0x13) make 40. With 5 jiffies of
  // extra latency, a gap of at least 6 shows that each request waited for the previous answer.
  ASSERT_EQ(log.size(), 40u);
  for (size_t i = 1; i < log.size(); i++) EXPECT_GE(log[i].jiffies - log[i - 1].jiffies, 6u) << i;
  a.exit(0);
  b.exit(0);
}

class MarboTeardown : public Marbo {};

TEST_F(MarboTeardown, UnloadTakesEverythingDownAndALoadBuildsItAgain) {
  load();
  // An intercepted pair and a running 50 ms reset timer give the unload something to undo.
  EXPECT_EQ(set(101, {15, 1}), 0);
  EXPECT_EQ(set_watchdog_timeout(100, 1), 0);
  Kernel::advance(100);
  EXPECT_EQ(khost_ipmi_users(), 2);
  EXPECT_EQ(khost_ipmi_watchers(), 2);
  EXPECT_EQ(unload(), 0);
  EXPECT_EQ(Kernel::count("BUG: unloading"), 0);
  EXPECT_EQ(khost_ipmi_users(), 0);
  EXPECT_EQ(khost_ipmi_watchers(), 0);
  EXPECT_EQ(khost_ipmi_outstanding(), 0);
  EXPECT_EQ(p.open("/proc/net/iom", O_RDONLY), -ENOENT);
  Kernel::advance(5);  // the answer to a reset sent before the unload
  khost_bmc_clear_log();
  // A timer that outlived the module would send about ten resets in this time.
  Kernel::advance(500);
  EXPECT_EQ(khost_bmc_log().size(), 0u);

  // No load() here: the ioctl itself brings the module back. Its port records are new, so the
  // earlier interception is gone.
  EXPECT_EQ(get(1, {15}), 0);
  EXPECT_EQ(khost_ipmi_users(), 2);
  EXPECT_EQ(dev(15)->inline_port->inlinemode, 0);
  EXPECT_EQ(sym<int()>("_Z12get_iom_typev")(), IOM_TYPE_MARBO);
}

TEST_F(MarboTeardown, AnOpenWdTimeoutKeepsTheModule) {
  load();
  int fd = (int)p.open("/proc/net/iom/wd_timeout", O_RDONLY);
  ASSERT_GE(fd, 0);
  // The open file holds a reference to the module; closing it is what lets the second unload
  // succeed.
  EXPECT_EQ(unload(), -EBUSY);
  EXPECT_TRUE(loaded());
  p.close(fd);
  EXPECT_EQ(unload(), 0);
}
}  // namespace
}  // namespace tarnmodtest
