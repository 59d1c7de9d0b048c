// The inline configuration ioctls: routing to the module's handler on any socket, the
// module load on first use, the privilege of the set command, the 32-bit path, and the
// export table that the module's imports are checked against.
#include <gtest/gtest.h>
#include <atomic>
#include <dlfcn.h>
#include <thread>
#include "net_test_util.h"
#include "linux/if_iil2.h"
#include "linux/module.h"
#include "linux/mutex.h"
#include "linux/wait.h"

namespace {
using ktest::Kernel;
using ktest::Proc;
// The two system call tables number ioctl differently, so syscall32 has to be given NR32_ioctl.
constexpr unsigned NR_ioctl = 16, NR32_ioctl = 54;

// Boots the kernel with a chosen module directory, so that a module requested by name is looked up
// among the test modules.
class Iil2 : public KernelTest {
 protected:
  // boot_config reads the directory through this virtual method, so a derived fixture changes only
  // where modules are found and keeps the rest of the configuration.
  virtual std::string module_dir() { return IIL2_MODULE_DIR; }
  ktest::BootConfig boot_config() override {
    auto cfg = KernelTest::boot_config();
    cfg.module_dir = module_dir();
    return cfg;
  }
  template <typename T>
  static T *module_var(const char *name) {
    // Looks the variable up in the loaded module's own handle. The result is null until the module
    // is loaded, so a test may dereference it only after a call that loads it.
    struct module *m = find_module("tarnmod");
    return m ? (T *)dlsym(m->handle, name) : nullptr;
  }
  // The tests compare this count with absolute numbers, so it has to begin at zero in each of
  // them.
  static long requests() { return (long)khost_request_module_count("tarnmod"); }
};

class Iil2NoModule : public Iil2 {
  std::string module_dir() override { return EMPTY_MODULE_DIR; }
};

TEST_F(Iil2NoModule, WithoutAModuleBothCommandsFailAfterOneRequestEach) {
  Proc p = Proc::spawn("cfg");
  nettest::Sock s(p);
  int fd = (int)s.socket(AF_INET, SOCK_DGRAM);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(p.ioctl(fd, SIOCGIIL2CONF, s.buf), -ENOPKG);
  EXPECT_EQ(requests(), 1);
  // The failed load isn't remembered: the second command asks for the module again, which takes
  // the count from 1 to 2.
  EXPECT_EQ(p.ioctl(fd, SIOCSIIL2CONF, s.buf), -ENOPKG);
  EXPECT_EQ(requests(), 2);
  p.exit(0);
}

TEST_F(Iil2, TheFirstCallLoadsTheModuleAndEveryFamilyReachesItsHandler) {
  Proc p = Proc::spawn("cfg");
  nettest::Sock s(p);
  struct Case {
    int family, type, proto;
  } cases[] = {{AF_UNIX, SOCK_STREAM, 0},
               {AF_INET, SOCK_DGRAM, 0},
               {AF_INET, SOCK_STREAM, 0},
               {AF_PACKET, SOCK_RAW, 0},
               {AF_NETLINK, SOCK_RAW, 0}};
  // The module's variables don't exist before the first ioctl has loaded it, so the first result
  // can't be set beforehand. That call is checked against the initial 0 and then repeated with the
  // wanted result.
  bool first = true;
  for (const Case &c : cases) {
    int fd = (int)s.socket(c.family, c.type, c.proto);
    ASSERT_GE(fd, 0) << c.family;
    // A negative and a positive result are both tried, since the handler's answer must come back
    // unchanged either way.
    for (int result : {-2, 7}) {
      for (unsigned cmd : {SIOCGIIL2CONF, SIOCSIIL2CONF}) {
        if (!first) *module_var<int>("tarnmod_result") = result;
        long r = p.ioctl(fd, cmd, s.buf + 8);
        if (first) {  // loaded now: its handler answered with its initial result
          ASSERT_NE(module_var<int>("tarnmod_result"), nullptr);
          EXPECT_EQ(r, 0L);
          first = false;
          *module_var<int>("tarnmod_result") = result;
          r = p.ioctl(fd, cmd, s.buf + 8);
        }
        EXPECT_EQ(r, (long)result) << c.family << " " << cmd;
        EXPECT_EQ(*module_var<unsigned>("tarnmod_cmd"), cmd);
        EXPECT_EQ(*module_var<void *>("tarnmod_arg"), (void *)(s.buf + 8));  // passed on unread
      }
    }
    p.close(fd);
  }
  // Five sockets, two results and two commands make 20 checked calls besides the first one, and
  // together they cost a single load.
  EXPECT_EQ(requests(), 1);
  p.exit(0);
}

TEST_F(Iil2, ThirtyTwoBitCallersAndUnprivilegedSettersNeverReachTheModule) {
  Proc p = Proc::spawn("cfg");
  nettest::Sock s(p);
  int fd = (int)s.socket(AF_INET, SOCK_DGRAM);
  uint64_t low = p.alloc(528, true);
  for (unsigned cmd : {SIOCGIIL2CONF, SIOCSIIL2CONF}) EXPECT_EQ(p.syscall32(NR32_ioctl, fd, cmd, low), -ENOTTY);
  EXPECT_EQ(requests(), 0);
  p.drop_caps();
  // The request count is still 0 after this refusal, so the privilege is checked before the module
  // is loaded.
  EXPECT_EQ(p.ioctl(fd, SIOCSIIL2CONF, s.buf), -EPERM);
  EXPECT_EQ(requests(), 0);
  EXPECT_EQ(p.ioctl(fd, SIOCGIIL2CONF, s.buf), 0);  // reads stay open
  // The read loaded the module and was its first call, so neither the 32-bit calls nor the refused
  // set was passed on later.
  EXPECT_EQ(*module_var<unsigned>("tarnmod_calls"), 1u);
  p.exit(0);
}

// A handler of the test's own, which watches the mutex and the overlap of calls.
struct Watch {
  std::atomic<int> inside{0}, most{0}, calls{0};
  std::atomic<bool> unlocked_call{false}, returned{false};
  // This is a plain bool shared between threads, so the handler loads it with acquire order and
  // the test stores it with release order.
  bool release = false;
  wait_queue_head_t wq;
} * watch;

extern "C" int watching_handler(unsigned int, void __user *) {
  // The handler checks from inside that its caller holds the mutex. A failure is only noted here
  // and is asserted at the end of the test.
  if (!mutex_is_locked(&iil2_ioctl_mutex)) watch->unlocked_call = true;
  int now = ++watch->inside;
  if (now > watch->most) watch->most = now;
  // Only the first call sleeps; later ones run straight through, so a single release is enough for
  // the whole test.
  if (++watch->calls == 1) wait_event(watch->wq, __atomic_load_n(&watch->release, __ATOMIC_ACQUIRE));
  --watch->inside;
  watch->returned = true;
  return 0;
}

TEST_F(Iil2, ClearingTheHandlerWaitsForARunningCallAndCallsNeverOverlap) {
  Watch w;
  init_waitqueue_head(&w.wq);
  watch = &w;
  Proc p = Proc::spawn("cfg");
  EXPECT_EQ(p.run([] { return (long)iil2ioctl_set(watching_handler); }), 0);
  nettest::Sock s(p);
  int fd = (int)s.socket(AF_INET, SOCK_DGRAM);
  Proc t1 = p.spawn_thread(), t2 = p.spawn_thread(), t3 = p.spawn_thread();
  auto blocked = t1.async([fd](Proc &self) { return self.ioctl(fd, SIOCGIIL2CONF, 0); });
  while (!waitqueue_active(&w.wq)) std::this_thread::yield();
  // The wait queue has a sleeper by now, so the first call is inside the handler. The second call
  // and the clear both start while it is held there.
  auto second = t2.async([fd](Proc &self) { return self.ioctl(fd, SIOCGIIL2CONF, 0); });
  // Gives 1 only if the first call had already returned when the setter came back, which is what
  // shows that the setter waited.
  auto clear = t3.async(
      [&w](Proc &self) { return self.run([&w] { return iil2ioctl_set(nullptr) == 0 && w.returned ? 1L : 0L; }); });
  // The sleep synchronises nothing. A setter that waits passes however long it lasts; one that
  // doesn't would be ready by the check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a chance to overtake, if it could
  EXPECT_FALSE(clear.ready());
  // The flag must be set before the wake-up, because the sleeper tests it again when it wakes and
  // would otherwise go back to sleep.
  __atomic_store_n(&w.release, true, __ATOMIC_RELEASE);
  wake_up_all(&w.wq);
  EXPECT_EQ(blocked.get(), 0);
  EXPECT_EQ(clear.get(), 1L);
  long r = second.get();  // ran before or after the clear
  EXPECT_TRUE(r == 0 || r == -ENOPKG) << r;
  EXPECT_EQ(w.most, 1);
  EXPECT_FALSE(w.unlocked_call);
  for (Proc *t : {&t1, &t2, &t3}) t->exit(0);
  p.exit(0);
}

TEST_F(Iil2, ImportsAreCheckedAgainstTheExportTable) {
  Proc p = Proc::spawn("insmod");
  EXPECT_EQ(p.run([] { return (long)request_module("oldiil2"); }), -EINVAL);
  EXPECT_TRUE(Kernel::logged("oldiil2: disagrees about version of symbol iil2ioctl_set"));
  EXPECT_EQ(p.run([] { return (long)request_module("unexported"); }), -ENOENT);
  EXPECT_TRUE(Kernel::logged("unexported: Unknown symbol find_module"));
  // A refused module must leave nothing behind in the module list.
  EXPECT_EQ(find_module("oldiil2"), nullptr);
  EXPECT_EQ(find_module("unexported"), nullptr);
  EXPECT_EQ(p.run([] { return (long)request_module("importer"); }), 0);
  // The values are in the order of the importer's printk: zent_version, the three pf_eth variables
  // and tcp_debug.
  EXPECT_TRUE(Kernel::logged("importer: 6.0.0 0 0 0 1460"));
  // A module with valid imports still loads after the two refusals.
  EXPECT_EQ(p.run([] { return (long)request_module("tarnmod"); }), 0);
  p.exit(0);
}
}  // namespace
