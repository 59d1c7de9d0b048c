#pragma once
// The scripted inline module on a kernel with twenty test NICs (eth0..eth19 at ifindex 2..21,
// all up): a process with a UDP socket issues the inline ioctls, and every test ends with
// the module unloaded and no inline record left.
#include <string>
#include <vector>
#include "testing/abi.h"
#include "testing/fixture.h"
#include "tarnmod/iom_script_ctl.h"

struct net_device;

namespace tarnmodtest {

constexpr unsigned kGet = 0x89a4, kSet = 0x89a5;

class Tarnmod : public KernelTest {
 protected:
  ktest::BootConfig boot_config() override;
  void SetUp() override;
  void TearDown() override;

  // The ioctl with a 528-byte request; the buffer afterwards in *reply.
  long ioctl(unsigned cmd, const std::vector<uint8_t> &req, std::vector<uint8_t> *reply = nullptr);
  // The reply's retval of a command that must succeed as an ioctl.
  int set(int command, std::initializer_list<int32_t> body);
  int get(int command, std::initializer_list<int32_t> body, std::vector<uint8_t> *reply = nullptr);
  // A word of the last reply.
  int32_t word(size_t off) const { return ktest::RecordReader(last_).i32(off); }
  std::string name_at(size_t off) const;

  // Loads the module (a get 6) and forgets the calls made so far.
  void load();
  long unload();
  bool loaded() const;
  static struct net_device *dev(int ifindex);
  // The module's port table and a symbol of it (the module is loaded).
  static struct net_device *table(int ifindex);
  static void *module_symbol(const char *name);
  static bool is_up(int ifindex);

  ktest::Proc p;
  int fd = -1;
  uint64_t ubuf = 0;
  std::vector<uint8_t> last_;
};

}  // namespace tarnmodtest
