#pragma once
// The byte-exact request block of call 323 and a wrapper that makes a process call it.
#include <cstdint>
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

std::vector<uint8_t> encode_req(const Req &r);
long sendsocket(ktest::Proc &p, const Req &r);

}  // namespace sst
