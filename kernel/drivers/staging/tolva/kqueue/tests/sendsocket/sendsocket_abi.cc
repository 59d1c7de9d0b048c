// The request block of call 323, laid out as a native process does.
#include "sendsocket_abi.h"

namespace sst {

std::vector<uint8_t> encode_req(const Req &r) {
  ktest::RecordWriter w(REQ_SIZE);
  w.i32(0, r.src_fd).i32(4, r.dst_fd).i32(8, r.kq_fd).i32(12, r.flags).i32(16, r.size);
  w.u64(24, r.value).u64(32, r.ctl).u64(40, r.udata);
  return w.data();
}

long sendsocket(ktest::Proc &p, const Req &r) {
  std::vector<uint8_t> b = encode_req(r);
  uint64_t a = p.alloc(b.size());
  p.write_mem(a, b.data(), b.size());
  return p.syscall(NR_sendsocket, a);
}

}  // namespace sst
