// The image's init step `netmap`: init opens the device, asks for the region's size with an
// empty name, asks for a pool of 1000 buffers and reads /proc/netmap/interfaces.
#include <string>

#include "drivers/net/netmap/netmap_mem2.h"
#include "drivers/net/netmap/tests/netmap/netmap_user.h"
#include "linux/fs.h"
#include "testing/init_steps.h"

namespace {

ktest::InitStepRegistrar netmap_step("netmap", [](ktest::Proc &init, const auto &say) -> std::string {
  nmt::NetmapUser u(init);
  if (u.open() < 0) return "open /dev/netmap gave " + std::to_string(u.fd);
  nmt::NmReq info;
  long rc = u.ioctl(nmt::NIOCGETINFO, &info);
  if (rc) return "NIOCGETINFO gave " + std::to_string(rc);
  say("NIOCGETINFO with an empty name: memsize " + std::to_string(info.memsize));
  nmt::NmReq pool;
  pool.pool_count = 1000;
  rc = u.ioctl(nmt::NIOCPOOLREQ, &pool);
  if (rc) return "NIOCPOOLREQ of 1000 gave " + std::to_string(rc);
  say("NIOCPOOLREQ of 1000 buffers: memsize " + std::to_string(pool.memsize) + ", buffer size " +
      std::to_string(pool.buf_size) + ", offset " + std::to_string(pool.offset));
  u.close();
  long fd = init.open("/proc/netmap/interfaces", O_RDONLY);
  if (fd < 0) return "open /proc/netmap/interfaces gave " + std::to_string(fd);
  uint64_t buf = init.alloc(64);
  long n = init.read((int)fd, buf, 64);
  init.close((int)fd);
  if (n < 0) return "read of /proc/netmap/interfaces gave " + std::to_string(n);
  std::string text(n, '\0');
  init.read_mem(buf, text.data(), n);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  say("/proc/netmap/interfaces: " + text);
  // The pool outlives every descriptor; it goes here so that the halt finds a clean kernel.
  init.run([] {
    netmap_memory_pool_fini();
    return 0L;
  });
  return "";
});

}  // namespace
