#pragma once
// One kxflash request from a process: the kxreq in the process's memory, the ioctl, the record
// unmapped again. Shared by the tests, the init step and the benchmark.
#include "testing/abi.h"
#include "testing/harness.h"

namespace kxrig {
// Issues one request through fd; buf is a user address.
inline long request(ktest::Proc &p, int fd, unsigned cmd, int sector, int rw, uint64_t buf, int major = 10,
                    int minor = 145) {
  auto r = ktest::encode_kxreq(major, minor, sector, rw, buf);
  uint64_t a = p.alloc(r.size());
  p.write_mem(a, r.data(), r.size());
  long ret = p.ioctl(fd, cmd, a);
  p.munmap(a, r.size());
  return ret;
}
}  // namespace kxrig
