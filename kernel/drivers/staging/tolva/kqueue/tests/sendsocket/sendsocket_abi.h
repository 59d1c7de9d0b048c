#pragma once
// The byte-exact request block of call 323, a wrapper that makes a process call it, and a
// reader of the record the hook table's dump fills (kernel-side tests only: the record
// never reaches user space).
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "testing/abi.h"
#include "testing/harness.h"

namespace sst {

constexpr unsigned NR_sendsocket = 323;
constexpr size_t REQ_SIZE = 48;

struct Req {
  int32_t src_fd = -1, dst_fd = -1, kq_fd = -1, flags = 0, size = 0;
  uint64_t value = 0, ctl = 0, udata = 0;
};

// The request's fields by offset and size.
extern const std::initializer_list<ktest::Field> REQ_FIELDS;

std::vector<uint8_t> encode_req(const Req &r);
long sendsocket(ktest::Proc &p, const Req &r);

// A statistics file under /proc/sys/tolva/sendsocket read whole ("" when it cannot be
// opened), or written: the write's result.
std::string stat_read(ktest::Proc &p, const char *name);
long stat_write(ktest::Proc &p, const char *name, const std::string &text);

// The dump record: bytes moved and limit 64-bit, the flow flags a long, the rest ints.
constexpr size_t DUMP_SIZE = 88;
extern const std::initializer_list<ktest::Field> DUMP_FIELDS;

struct Dump {
  long ret = 0;          // what the dump operation returned
  bool written = false;  // whether it wrote any byte of the record
  bool overrun = false;  // whether it wrote past the record
  uint64_t done = 0;
  int64_t limit = 0;
  int32_t size = 0, type = 0, waits_on = 0, inuse = 0;
  int64_t flags = 0;
  int32_t result = 0, reserved = 0;
  int32_t src_rcvbuf = 0, src_rmem_alloc = 0, src_forward_alloc = 0;
  int32_t dst_sndbuf = 0, dst_wmem_queued = 0, dst_wmem_alloc = 0, dst_forward_alloc = 0, dst_space = 0,
          dst_has_space = 0;
};

Dump decode_dump(const std::vector<uint8_t> &raw);
// The dump of the sock behind fd, through sendsocket_hook, in p's context.
Dump read_dump(ktest::Proc &p, int fd);

}  // namespace sst
