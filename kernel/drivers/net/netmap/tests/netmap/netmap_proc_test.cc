// Start-up, /proc/netmap/interfaces and the SysRq keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/net/netmap/tests/netmap/netmap_fixture.h"
#include "linux/fs.h"
#include "linux/kmod.h"
#include "linux/miscdevice.h"
#include "linux/sysrq.h"

using ktest::Kernel;

namespace {

// Covers what netmap shows outside its rings: the list of interfaces, the unbind written to the
// same file, two SysRq keys, and what start-up creates or takes away. NetmapProc works on a booted
// kernel, with files opened by the test process and kernel state read through k(). NetmapStartUp
// boots without netmap_init and calls init and fini by hand, so that single allocations can be
// made to fail, while NetmapDisabled turns netmap off on the command line. Log counts run on
// through a test, so an expected count includes the earlier steps.
class NetmapProc : public NetmapDevTest {
 protected:
  // The whole file, read in pieces of `chunk` bytes.
  std::string read_proc(size_t chunk) {
    long fd = p.open("/proc/netmap/interfaces", O_RDONLY);
    // The error comes back as text, so a failed open shows its code in the string comparison.
    if (fd < 0) return "error " + std::to_string(fd);
    // Room for one piece only: chunk must not be above 4096.
    uint64_t buf = p.alloc(4096);
    std::string out;
    // Each read goes on from the file position the last one left. An error ends the loop just as
    // end of file does, and then shows as a shortened string.
    for (;;) {
      long n = p.read((int)fd, buf, chunk);
      if (n <= 0) break;
      std::string piece(n, '\0');
      p.read_mem(buf, piece.data(), n);
      EXPECT_LE((size_t)n, chunk);
      out += piece;
    }
    p.close((int)fd);
    return out;
  }
  // One open, one write, one close; returns the byte count, or the negative error of the open or
  // the write.
  long write_proc(const std::string &text) {
    long fd = p.open("/proc/netmap/interfaces", O_WRONLY);
    if (fd < 0) return fd;
    uint64_t buf = p.alloc_str(text);
    long n = p.write((int)fd, buf, text.size());
    p.close((int)fd);
    return n;
  }
};

TEST_F(NetmapProc, ListAndUnbind) {
  EXPECT_EQ(read_proc(100), "none\n");
  ASSERT_EQ(attach("eth0"), 0);
  ASSERT_EQ(attach("eth1"), 0);
  nmt::NetmapUser a(p), b(p);
  session(a, "eth0", 2048);
  session(b, "eth1", 0);
  // Pieces of 3 bytes cut the 10-byte list inside the names, so at least four reads must join up
  // without loss or repeats.
  EXPECT_EQ(read_proc(3), "eth0\neth1\n");
  // "0" is accepted and counted as written, but unbinds nothing.
  EXPECT_EQ(write_proc("0"), 1);
  EXPECT_EQ(read_proc(100), "eth0\neth1\n");
  EXPECT_EQ(write_proc(""), 0);
  long fd = p.open("/proc/netmap/interfaces", O_WRONLY);
  // 0x10 is no address of the process, so the copy from user space fails.
  EXPECT_EQ(p.write((int)fd, 0x10, 1), -EFAULT);
  p.close((int)fd);

  // Both bytes count as consumed, newline included.
  EXPECT_EQ(write_proc("1\n"), 2);
  EXPECT_TRUE(Kernel::logged("netmap bind/unbind..."));
  EXPECT_TRUE(Kernel::logged("interface down eth0"));
  EXPECT_TRUE(Kernel::logged("interface up eth1"));
  EXPECT_EQ(read_proc(100), "none\n");
  // No new bindings; the old ones stay until close.
  nmt::NetmapUser c(p);
  ASSERT_GE(c.open(), 0);
  EXPECT_EQ(c.bind("eth0"), -EINVAL);
  EXPECT_EQ(a.txsync(), -EBUSY);
  EXPECT_EQ(b.rxsync(), -EBUSY);
  EXPECT_EQ(a.poll(POLLIN), POLLERR);
  // The unbind does not drop the reference of an open binding; only closing the descriptor does,
  // as the zero for eth1 shows after b is closed.
  EXPECT_EQ(k([] { return (long)NA(dev("eth0"))->refcount; }), 1);
  EXPECT_EQ(a.close(), 0);
  EXPECT_EQ(b.close(), 0);
  EXPECT_EQ(k([] { return (long)NA(dev("eth1"))->refcount; }), 0);
}

TEST_F(NetmapProc, SysrqKeys) {
  // Passing true also empties the record of helper launches, so each later check sees just the
  // launches since the last one.
  khost_umh_calls(true);
  const std::vector<std::string> env = {"PATH=/vesk/bin:/sw/ostrove/bin:/bin:/usr/bin:/usr/sbin:/sbin:/usr/tolva/bin",
                                        "TERM=vt100"};
  // Only the consoled key enabled.
  k([] {
    sysrq_enabled = 0x200;
    handle_sysrq('g');
    handle_sysrq('a');
    return 0L;
  });
  auto calls = khost_umh_calls(true);
  // Two keys, one launch: 'g' was refused under this setting and only logged that it is disabled.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/bin/busybox");
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/bin/busybox", "consoled"}));
  EXPECT_EQ(calls[0].envp, env);
  EXPECT_EQ(calls[0].wait, UMH_NO_WAIT);
  EXPECT_TRUE(Kernel::logged("SysRq : This sysrq operation is disabled."));
  EXPECT_TRUE(Kernel::logged("SysRq : consoled daemon started"));
  EXPECT_TRUE(Kernel::logged("(handle_consoled "));

  // 'g': a failed start leaves the key armed; after a good one it does nothing.
  khost_umh_set_result(-ENOMEM);
  k([] {
    sysrq_enabled = 1;
    handle_sysrq('g');
    return 0L;
  });
  khost_umh_set_result(0);
  EXPECT_TRUE(Kernel::logged("Netmap unbind failed = -12"));
  k([] {
    handle_sysrq('g');
    handle_sysrq('g');
    return 0L;
  });
  calls = khost_umh_calls(true);
  // Three presses of 'g' make two launches: the one that failed with -12 and the first good one.
  // The third press launches nothing, yet logs its message, hence the count of 3 below.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto &c : calls) {
    EXPECT_EQ(c.argv, std::vector<std::string>{"/sbin/netmap"});
    EXPECT_EQ(c.envp, env);
  }
  EXPECT_EQ(Kernel::count("SysRq : Netmap unbind and consoled started"), 3);

  // The trigger file does not look at the setting.
  k([] {
    sysrq_enabled = 0;
    return 0L;
  });
  long fd = p.open("/proc/sysrq-trigger", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(p.write((int)fd, p.alloc_str("a"), 1), 1);
  p.close((int)fd);
  EXPECT_EQ(Kernel::count("SysRq : consoled daemon started"), 2);
  // The key did run, as its message count went from 1 to 2, but the daemon is not launched again.
  EXPECT_TRUE(khost_umh_calls(true).empty());  // started once already
  long s = p.open("/proc/sys/kernel/sysrq", O_RDONLY);
  EXPECT_GE(s, 0);
  p.close((int)s);
}

class NetmapStartUp : public KernelTest {
 protected:
  // Leaves netmap_init out of the boot, so that init() makes the first call and can choose the
  // failure.
  ktest::BootConfig boot_config() override {
    ktest::BootConfig c = KernelTest::boot_config();
    c.initcalls_skip = {"netmap_init"};
    return c;
  }
  // Any failed open counts as absent. A read-only open works on directories too, which the checks
  // of /proc/netmap rely on.
  bool has(const char *path) {
    ktest::Proc q = ktest::Proc::spawn("look");
    long fd = q.open(path, O_RDONLY);
    if (fd >= 0) q.close((int)fd);
    q.exit(0);
    return fd >= 0;
  }
  // netmap_init, with an injected failure of the nth allocation of a kind.
  long init(const char *kind = nullptr, unsigned long nth = 0) {
    ktest::Proc q = ktest::Proc::spawn("init");
    long rc = q.run([=] {
      // Armed right before the call, so that nth counts allocations of netmap_init and not those
      // of the spawn; cleared before the process exits.
      if (kind) Kernel::fail_nth(kind, nth);
      long r = netmap_init();
      Kernel::fail_clear();
      return r;
    });
    q.exit(0);
    return rc;
  }
  void fini() {
    ktest::Proc q = ktest::Proc::spawn("fini");
    q.run([] {
      netmap_fini();
      return 0L;
    });
    q.exit(0);
  }
};

TEST_F(NetmapStartUp, InitAndFini) {
  EXPECT_EQ(init(), 0);
  EXPECT_TRUE(Kernel::logged("netmap: loaded module with 14 Mbytes"));
  EXPECT_TRUE(has("/dev/netmap"));
  EXPECT_TRUE(has("/proc/netmap/interfaces"));
  fini();
  EXPECT_TRUE(Kernel::logged("netmap: unloaded module."));
  EXPECT_FALSE(has("/dev/netmap"));
  EXPECT_FALSE(has("/proc/netmap"));

  netmap_disable_netmap = true;
  // Disabled is not an error: init returns 0 and creates nothing, and fini has to cope with that.
  EXPECT_EQ(init(), 0);
  EXPECT_FALSE(has("/dev/netmap"));
  EXPECT_FALSE(has("/proc/netmap"));
  fini();
  // The flag is a global, so it is put back.
  netmap_disable_netmap = false;
}

TEST_F(NetmapStartUp, Failures) {
  // A failed memory allocator fails the whole start-up, so there is nothing for fini() to undo
  // here.
  for (const char *kind : {"kmalloc", "page"}) {
    EXPECT_EQ(init(kind, 1), -ENOMEM) << kind;
    EXPECT_FALSE(has("/dev/netmap"));
  }
  EXPECT_EQ(Kernel::count("netmap: unable to initialize the memory allocator."), 2);
  // The first proc allocation is the directory, the second the file in it. Either failure is only
  // logged and the device stays, so fini() is needed each time.
  for (unsigned long nth : {1UL, 2UL}) {
    EXPECT_EQ(init("proc", nth), 0);
    EXPECT_TRUE(has("/dev/netmap"));
    EXPECT_FALSE(has("/proc/netmap"));  // the directory goes when the file fails
    fini();
  }
  EXPECT_EQ(Kernel::count("netmap: proc creation failed"), 2);
}

class NetmapDisabled : public KernelTest {
 protected:
  ktest::BootConfig boot_config() override {
    ktest::BootConfig c = KernelTest::boot_config();
    // Sets the same flag as the test above, but through the module parameter at boot.
    c.cmdline = "netmap.disable_netmap=1";
    return c;
  }
};

TEST_F(NetmapDisabled, NoDeviceNoProc) {
  EXPECT_TRUE(netmap_disable_netmap);
  ktest::Proc q = ktest::Proc::spawn("look");
  EXPECT_LT(q.open("/dev/netmap", O_RDONLY), 0);
  EXPECT_LT(q.open("/proc/netmap/interfaces", O_RDONLY), 0);
  q.exit(0);
}

}  // namespace
