/*
 * Boots a kernel with test NICs and drives the scripted inline module through ioctls on a socket
 * of a spawned process. A request is copied into that process's buffer, and the buffer's contents
 * after the call are kept in last_, which set, get and name_at read. SetUp must have made the
 * process, socket and buffer before any request. TearDown unloads the module if needed, then
 * checks that no device kept a record.
 */
#include "tarnmod/tarnmod_rig.h"
#include <dlfcn.h>
#include "linux/module.h"
#include "linux/netdevice.h"
#include "net/net_namespace.h"

namespace tarnmodtest {

ktest::BootConfig Tarnmod::boot_config() {
  ktest::BootConfig cfg = KernelTest::boot_config();
  cfg.cmdline = "testnic.count=20";
  cfg.module_dir = TARNMOD_SCRIPTED_DIR;
  return cfg;
}

void Tarnmod::SetUp() {
  iomtest::script_copper4();
  KernelTest::SetUp();
  p = ktest::Proc::spawn("inlinecfg");
  fd = (int)p.syscall(41, 2 /* AF_INET */, 2 /* SOCK_DGRAM */, 0);
  ASSERT_GE(fd, 0);
  ubuf = p.alloc(4096);
}

void Tarnmod::TearDown() {
  if (loaded()) {
    EXPECT_EQ(unload(), 0);
  }
  // Covers the boot-time indexes; one whose device a test unregistered yields null and is skipped.
  for (int i = 1; i <= 21; i++) {
    if (struct net_device *d = dev(i)) {
      EXPECT_EQ(d->inline_port, nullptr) << i;
    }
  }
  if (!p.exited()) p.exit(0);
  p = ktest::Proc();
  KernelTest::TearDown();
}

long Tarnmod::ioctl(unsigned cmd, const std::vector<uint8_t> &req, std::vector<uint8_t> *reply) {
  p.write_mem(ubuf, req.data(), req.size());
  long r = p.ioctl(fd, cmd, ubuf);
  // Refilled even when the ioctl fails, so last_ never shows an earlier reply.
  last_.assign(ktest::kIil2Size, 0);
  p.read_mem(ubuf, last_.data(), last_.size());
  if (reply) *reply = last_;
  return r;
}

// A failed ioctl fails the test, while the command's own error is returned for the caller to
// compare.
int Tarnmod::set(int command, std::initializer_list<int32_t> body) {
  long r = ioctl(kSet, ktest::encode_iil2(command, body));
  EXPECT_EQ(r, 0) << "set " << command;
  return word(0);
}

int Tarnmod::get(int command, std::initializer_list<int32_t> body, std::vector<uint8_t> *reply) {
  long r = ioctl(kGet, ktest::encode_iil2(command, body), reply);
  EXPECT_EQ(r, 0) << "get " << command;
  return word(0);
}

std::string Tarnmod::name_at(size_t off) const {
  // The length is bounded because a name filling the whole field has no terminating zero.
  const char *s = (const char *)last_.data() + off;
  return std::string(s, strnlen(s, ktest::kIil2DevnameLen));
}

void Tarnmod::load() {
  get(6, {});
  ASSERT_TRUE(loaded());
  iomtest::clear_calls();
}

long Tarnmod::unload() {
  return p.run([] { return (long)delete_module("tarnmod"); });
}

bool Tarnmod::loaded() const { return find_module("tarnmod") != nullptr; }

struct net_device *Tarnmod::dev(int ifindex) {
  return __dev_get_by_index(&init_net, ifindex);
}

void *Tarnmod::module_symbol(const char *name) {
  struct module *m = find_module("tarnmod");
  return m ? dlsym(m->handle, name) : nullptr;
}

struct net_device *Tarnmod::table(int ifindex) {
  auto *arr = (struct net_device **)module_symbol("inlineifarr");
  // Null means an empty slot or a module that is not loaded.
  return arr ? arr[ifindex] : nullptr;
}

bool Tarnmod::is_up(int ifindex) {
  struct net_device *d = dev(ifindex);
  return d && (d->flags & IFF_UP);
}

}  // namespace tarnmodtest
