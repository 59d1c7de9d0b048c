// The power button on "appliance-ich9": the status latch through /proc, the shared interrupt
// 16, the debug switch, and the start-up off the sm platform and with its failures.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <cstring>
#include "testing/fixture.h"
#include "linux/khost.h"
#include "linux/khost_board.h"

namespace {
using ktest::Kernel;
const char kStatus[] = "/proc/pwr_button/status";

// Boots with the settings in board, cmdline and fault. Derived fixtures change these in their
// constructors, and boot_config() has to run after that to pick them up.
class Button : public ProcessTest {
 protected:
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = ProcessTest::boot_config();
    cfg.board = board;
    cfg.cmdline = cmdline;
    if (fault) Kernel::fail_nth(fault, 1);
    // The SysRq trigger file comes earlier in the same initcall level; the failure is meant
    // for the button's own directory.
    if (fault && !strcmp(fault, "proc")) cfg.initcalls_skip.push_back("sysrq_init");
    return cfg;
  }
  // The status file's text, read whole.
  std::string status() {
    int fd = (int)p.open(kStatus, O_RDONLY);
    // A failed open comes back as text, such as "open: -2" for -ENOENT, so a comparison with the
    // expected status shows the error.
    if (fd < 0) return "open: " + std::to_string(fd);
    uint64_t buf = p.alloc(64);
    long n = p.read(fd, buf, 64);
    std::string s(n > 0 ? (size_t)n : 0, '\0');
    if (n > 0) p.read_mem(buf, s.data(), (size_t)n);
    p.close(fd);
    return s;
  }
  // Returns the result of the write itself. The text must fit the 64-byte buffer.
  long write_status(const std::string &text) {
    int fd = (int)p.open(kStatus, O_WRONLY);
    uint64_t buf = p.alloc(64);
    p.write_mem(buf, text.data(), text.size());
    long r = p.write(fd, buf, text.size());
    p.close(fd);
    return r;
  }
  std::string board = "appliance-ich9", cmdline = "plat=sm initcall_debug";
  const char *fault = nullptr;
};

// Comparing with a whole one-entry list also proves that no second handler ran on the line.
std::vector<khost_irq_result> expect_one(const char *name, irqreturn_t ret) { return {{name, ret}}; }

TEST_F(Button, APressLatchesTheStatus) {
  EXPECT_EQ(status(), "0\n");
  // The input is active low: a press makes the handler read level 0, set the latch and return
  // IRQ_HANDLED.
  EXPECT_EQ(khost_ich9_button(true), expect_one("push_button", IRQ_HANDLED));
  EXPECT_EQ(khost_ich9_gpio(0x30) & (1u << 25), 1u << 25);  // used as a GPIO
  EXPECT_EQ(khost_ich9_gpio(0x34) & (1u << 25), 1u << 25);  // as an input
  EXPECT_EQ(status(), "1\n");
  EXPECT_EQ(status(), "1\n");
  // A written "0" clears only the debug switch. Neither this, nor reading the file, nor releasing
  // the button resets the latch.
  EXPECT_EQ(write_status("0"), 1);
  khost_ich9_button(false);
  EXPECT_EQ(status(), "1\n");
  EXPECT_TRUE(Kernel::logged("initcall tolva_pwr_button_init+0x0/0x0 returned 0"));
}

irqreturn_t other_device(int, void *) { return IRQ_HANDLED; }

TEST_F(Button, AnotherDeviceOnTheSharedLine) {
  // Static, so the captureless lambdas can name it; free_irq() needs the same address that
  // request_irq() was given.
  static int cookie;
  ASSERT_EQ(k([] { return (long)request_irq(16, other_device, IRQF_SHARED, "other", &cookie); }), 0);
  // The button's handler was registered at boot and comes first. With the button up it reads level
  // 1, declines the interrupt and leaves the latch at 0.
  std::vector<khost_irq_result> want = {{"push_button", IRQ_NONE}, {"other", IRQ_HANDLED}};
  EXPECT_EQ(khost_raise_irq(16), want);
  EXPECT_EQ(status(), "0\n");
  k([] {
    free_irq(16, &cookie);
    return 0L;
  });
}

TEST_F(Button, TheStatusFileSwitchesTheDebugLinesAndReadsAsAFile) {
  // Only the first byte is examined, yet the full count of 2 is returned.
  EXPECT_EQ(write_status("1\n"), 2);
  khost_ich9_button(true);
  // The 2 is the level of pr_crit().
  EXPECT_TRUE(Kernel::logged("get_quon_pwr_button_state", 2));
  EXPECT_TRUE(Kernel::logged("Push Button GPIO: status: 0x0", 2));
  EXPECT_TRUE(Kernel::logged("Button Pressed- 1", 2));
  int lines = Kernel::count("get_quon_pwr_button_state");
  EXPECT_EQ(write_status("x"), 1);  // changes nothing
  // Raises the line without touching the button. The handler logs this text once per run while
  // debugging is on, hence one line more.
  khost_raise_irq(16);
  EXPECT_EQ(Kernel::count("get_quon_pwr_button_state"), lines + 1);
  EXPECT_EQ(write_status("0"), 1);
  khost_raise_irq(16);
  EXPECT_EQ(Kernel::count("get_quon_pwr_button_state"), lines + 1);
  // A zero count returns before anything is copied from the user buffer.
  EXPECT_EQ(write_status(""), 0);
  // The driver copies at most 10 bytes but reports all 20 as written, so the caller has nothing
  // left to retry.
  EXPECT_EQ(write_status(std::string(20, '1')), 20);
  int fd = (int)p.open(kStatus, O_RDWR);
  EXPECT_EQ(p.write(fd, 0x1000, 4), -EIO);  // an unmapped buffer
  uint64_t buf = p.alloc(4);
  std::string got;
  // The failed write did not move the file offset, so the one-byte reads yield '1', then the
  // newline, then 0 at the end of the file, shown as "<0>".
  for (int i = 0; i < 3; i++) {
    long n = p.read(fd, buf, 1);
    char c = 0;
    if (n == 1) p.read_mem(buf, &c, 1);
    got += n == 1 ? std::string(1, c) : "<" + std::to_string(n) + ">";
  }
  EXPECT_EQ(got, "1\n<0>");
  p.close(fd);
}

class ButtonOffSm : public Button {
 protected:
  // Without plat=sm the init function returns 0 right after its first message, before it looks for
  // the bridge.
  ButtonOffSm() { cmdline = ""; }
};

TEST_F(ButtonOffSm, OnlySaysItWasFound) {
  auto log = Kernel::log();
  auto it = std::find_if(log.begin(), log.end(), [](auto &l) { return l.text == "Power button found"; });
  ASSERT_NE(it, log.end());  // a record of its own, nothing glued on
  // That printk() names no level, so the record gets the default, 4.
  EXPECT_EQ(it->level, 4);
  EXPECT_TRUE(khost_raise_irq(16).empty());
  EXPECT_EQ(p.open(kStatus, O_RDONLY), -ENOENT);
}

class ButtonNoBridge : public Button {
 protected:
  ButtonNoBridge() { board = ""; }
};

TEST_F(ButtonNoBridge, FailsWithNoDevice) {
  EXPECT_TRUE(Kernel::logged("pwr_button: pci_find_dev returned NULL!", 2));
  // -19 is -ENODEV, returned before the interrupt is requested or the directory made.
  EXPECT_TRUE(Kernel::logged("initcall tolva_pwr_button_init+0x0/0x0 returned -19"));
  EXPECT_TRUE(khost_raise_irq(16).empty());
  EXPECT_EQ(p.open(kStatus, O_RDONLY), -ENOENT);
}

class ButtonIrqRefused : public Button {
 protected:
  ButtonIrqRefused() { fault = "irq"; }
};

// A refused interrupt is only logged and init goes on to create the file, but with no handler a
// press cannot reach the latch.
TEST_F(ButtonIrqRefused, StillMakesTheFile) {
  EXPECT_TRUE(Kernel::injected());
  EXPECT_TRUE(Kernel::logged("request for Push Button IRQ failed", 2));
  EXPECT_EQ(status(), "0\n");
  EXPECT_TRUE(khost_ich9_button(true).empty());
}

class ButtonNoProcDir : public Button {
 protected:
  ButtonNoProcDir() { fault = "proc"; }
};

TEST_F(ButtonNoProcDir, FailsWithTheHandlerStillThere) {
  EXPECT_TRUE(Kernel::injected());
  EXPECT_TRUE(Kernel::logged("Unable to create pwr_button dir", 2));
  // -12 is -ENOMEM from the failed proc_mkdir(). The interrupt was requested before that step and
  // stays registered on this return, so a press is still handled.
  EXPECT_TRUE(Kernel::logged("initcall tolva_pwr_button_init+0x0/0x0 returned -12"));
  EXPECT_EQ(khost_ich9_button(true), expect_one("push_button", IRQ_HANDLED));
}
}  // namespace
