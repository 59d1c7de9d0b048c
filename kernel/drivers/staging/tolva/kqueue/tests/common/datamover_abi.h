#pragma once
// Byte-exact encoders of the datamover's user records (region descriptors in the native and
// the 32-bit form, the control block) and wrappers that make a process call its system calls.
#include <cstdint>
#include <vector>

#include "drivers/staging/tolva/kqueue/datamover_uapi.h"
#include "testing/abi.h"
#include "testing/harness.h"

namespace dmt {

struct Region {
  int32_t id = 0;
  uint64_t addr = 0;
  uint32_t size = 0, offset = 0, length = 0;
  bool operator==(const Region &) const = default;
};

std::vector<uint8_t> encode_region(const Region &r);
std::vector<uint8_t> encode_region32(const Region &r);  // keeps the low 32 bits of addr
Region decode_region(const uint8_t *p);
Region decode_region32(const uint8_t *p);

// A control block: its flags word and the bytes after it.
std::vector<uint8_t> encode_ctl(uint16_t flags, uint8_t fill);

// One call's descriptor array in user memory, in the layout of the gate used (below 4 GiB
// for the 32-bit gate).
class Descs {
 public:
  Descs(ktest::Proc &p, const std::vector<Region> &in, size_t count, bool compat);
  uint64_t addr() const { return addr_; }
  std::vector<Region> read(size_t n) const;  // the first n records as the process sees them
  std::vector<uint8_t> raw() const;          // the whole array's bytes

 private:
  ktest::Proc &p_;
  uint64_t addr_;
  size_t count_;
  bool compat_;
};

struct Result {
  long ret = 0;
  std::vector<Region> regions;  // ret of them when ret > 0 (alloc, recv)
};

// cs_alloc(bytes, array, regions): the regions delivered. The array is fresh memory, or buf
// when given (room for the regions, already faulted in: a fault sweep's allocations are the
// call's own).
Result cs_alloc(ktest::Proc &p, int bytes, int regions, bool compat = false, uint64_t buf = 0);
// cs_free / cs_clone of the ids given (0 entries skipped, as the kernel does).
long cs_free(ktest::Proc &p, const std::vector<int> &ids, bool compat = false);
long cs_clone(ktest::Proc &p, const std::vector<int> &ids, bool compat = false);
long cs_init(ktest::Proc &p, unsigned long size, bool compat = false);

// cs_send(fd, entries, flags, control block): the result; the entries as written back after
// the call in *after when given.
long cs_send(ktest::Proc &p, int fd, const std::vector<Region> &entries, int flags = 0,
             const std::vector<uint8_t> *ctl = nullptr, bool compat = false, std::vector<Region> *after = nullptr);

struct Recv {
  long ret = 0;
  std::vector<Region> regions;  // ret of them when ret > 0
  std::vector<uint8_t> ctl;     // the control block area after the call (140 bytes), when asked
  std::vector<uint8_t> raw;     // the whole descriptor array after the call
};
struct RecvArgs {
  int count = 1;
  int flags = 0;
  int limit = 0;
  bool want_ctl = false;
  bool compat = false;
  std::vector<Region> in = {};  // descriptors written before the call (headroom)
};
Recv cs_recv(ktest::Proc &p, int fd, const RecvArgs &a);

// An envoy socket pair of the given protocol: 0 or the negative errno.
long envoy_pair(ktest::Proc &p, int protocol, int sv[2]);
// Bytes of user memory holding data; read back n bytes at addr.
uint64_t put_data(ktest::Proc &p, const std::vector<uint8_t> &data, bool compat = false);
std::vector<uint8_t> get_data(ktest::Proc &p, uint64_t addr, size_t n);
// n bytes of a pattern that differs per seed.
std::vector<uint8_t> pattern(size_t n, int seed);

// Raw forms on an array already in user memory.
long cs_alloc_raw(ktest::Proc &p, int bytes, uint64_t desc, int regions, bool compat = false);
long cs_free_raw(ktest::Proc &p, uint64_t desc, int count, bool compat = false);
long cs_clone_raw(ktest::Proc &p, uint64_t desc, int count, bool compat = false);

}  // namespace dmt
