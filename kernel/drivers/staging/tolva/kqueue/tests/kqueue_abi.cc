/*
 * Lays out kevent records, argument blocks and timeouts byte by byte, in native and 32-bit form,
 * and issues the queue calls on behalf of a test process. kevent() ties it together: it copies a
 * Call's changes, timeout and count into the process's memory, stores their addresses in an
 * argument block, makes the call and decodes the records that came back. The compat flag has to
 * pick the same width for addresses, record size, encoder, call entry and decoder.
 */
#include "kqueue_abi.h"

#include <cstring>

namespace kqt {

using ktest::RecordReader;
using ktest::RecordWriter;

std::vector<uint8_t> encode_kevent(const Kev &k) {
  return RecordWriter(KEVENT_SIZE)
      .u64(0, k.ident)
      .i16(8, k.filter)
      .u16(10, k.flags)
      .u32(12, k.fflags)
      .i64(16, k.data)
      .u64(24, k.udata)
      .data();
}

// ident, data and udata keep just their low 32 bits here, so 0x100000005 is sent as 5.
std::vector<uint8_t> encode_kevent32(const Kev &k) {
  return RecordWriter(KEVENT32_SIZE)
      .u32(0, (uint32_t)k.ident)
      .i16(4, k.filter)
      .u16(6, k.flags)
      .u32(8, k.fflags)
      .u32(12, (uint32_t)k.data)
      .u32(16, (uint32_t)k.udata)
      .data();
}

Kev decode_kevent(const uint8_t *p) {
  RecordReader r(p, KEVENT_SIZE);
  return Kev{r.u64(0), r.i16(8), r.u16(10), r.u32(12), r.i64(16), r.u64(24)};
}

Kev decode_kevent32(const uint8_t *p) {
  RecordReader r(p, KEVENT32_SIZE);
  // data is read unsigned and then widened, so the 32-bit pattern of -1 decodes as 4294967295.
  return Kev{r.u32(0), r.i16(4), r.u16(6), r.u32(8), (int64_t)r.u32(12), r.u32(16)};
}

// Each int at 0, 16 and 32 is followed by a 4-byte gap, because the 64-bit address after it starts
// at a multiple of 8.
std::vector<uint8_t> encode_args(const Args &a) {
  return RecordWriter(ARGS_SIZE)
      .i32(0, a.fd)
      .u64(8, a.changelist)
      .i32(16, a.nchanges)
      .u64(24, a.eventlist)
      .i32(32, a.nevents)
      .u64(40, a.timeout)
      .u64(48, a.nprocessed)
      .data();
}

std::vector<uint8_t> encode_args32(const Args &a) {
  return RecordWriter(ARGS32_SIZE)
      .i32(0, a.fd)
      .u32(4, (uint32_t)a.changelist)
      .i32(8, a.nchanges)
      .u32(12, (uint32_t)a.eventlist)
      .i32(16, a.nevents)
      .u32(20, (uint32_t)a.timeout)
      .u32(24, (uint32_t)a.nprocessed)
      .data();
}

std::vector<uint8_t> encode_timespec(int64_t sec, int64_t nsec) {
  return RecordWriter(TIMESPEC_SIZE).i64(0, sec).i64(8, nsec).data();
}

std::vector<uint8_t> encode_timespec32(int32_t sec, int32_t nsec) {
  return RecordWriter(TIMESPEC32_SIZE).i32(0, sec).i32(4, nsec).data();
}

long kqueue(ktest::Proc &p, bool compat) { return compat ? p.syscall32(NR_kqueue) : p.syscall(NR_kqueue); }

long kevent_raw(ktest::Proc &p, uint64_t args, bool compat) {
  return compat ? p.syscall32(NR_kevent, args) : p.syscall(NR_kevent, args);
}

static uint64_t put_bytes(ktest::Proc &p, const std::vector<uint8_t> &b, bool low) {
  // An empty vector still gets one byte, so the caller receives an address of its own.
  uint64_t a = p.alloc(b.empty() ? 1 : b.size(), low);
  if (!b.empty()) p.write_mem(a, b.data(), b.size());
  return a;
}

Result kevent(ktest::Proc &p, int kq, const Call &c) {
  const bool low = c.compat;
  const size_t rec = c.compat ? KEVENT32_SIZE : KEVENT_SIZE;
  std::vector<uint8_t> changes;
  for (auto &k : c.changes) {
    auto e = c.compat ? encode_kevent32(k) : encode_kevent(k);
    changes.insert(changes.end(), e.begin(), e.end());
  }
  Args a;
  a.fd = kq;
  a.changelist = c.changes.empty() ? 0 : put_bytes(p, changes, low);
  a.nchanges = (int)c.changes.size();
  a.nevents = c.nevents;
  // A zero or negative nevents still goes out unchanged in the block, but with a null eventlist
  // and no allocation.
  a.eventlist = c.nevents > 0 ? p.alloc((size_t)c.nevents * rec, low) : 0;
  if (c.timeout_ms) {
    long ms = *c.timeout_ms;
    // 1500 ms becomes 1 s and 500 * 1000000 = 500000000 ns; the remainder keeps nanoseconds below
    // one second.
    a.timeout = put_bytes(p, c.compat ? encode_timespec32((int32_t)(ms / 1000), (int32_t)(ms % 1000) * 1000000)
                                      : encode_timespec(ms / 1000, (ms % 1000) * 1000000),
                          low);
  }
  if (c.nprocessed) {
    a.nprocessed = p.alloc(4, low);
    p.put<int32_t>(a.nprocessed, *c.nprocessed);
  }
  uint64_t args = put_bytes(p, c.compat ? encode_args32(a) : encode_args(a), low);
  Result r;
  r.ret = kevent_raw(p, args, c.compat);
  // A negative result runs the loop zero times, and the nevents bound keeps reads inside the
  // buffer allocated above.
  for (long i = 0; i < r.ret && i < c.nevents; i++) {
    std::vector<uint8_t> b(rec);
    p.read_mem(a.eventlist + i * rec, b.data(), rec);
    r.events.push_back(c.compat ? decode_kevent32(b.data()) : decode_kevent(b.data()));
  }
  if (c.nprocessed) r.nprocessed = p.get<int32_t>(a.nprocessed);
  return r;
}

Result change(ktest::Proc &p, int kq, const Kev &k) {
  Call c;
  c.changes = {k};
  return kevent(p, kq, c);
}

Result collect(ktest::Proc &p, int kq, int nevents, std::optional<long> timeout_ms) {
  Call c;
  c.nevents = nevents;
  c.timeout_ms = timeout_ms;
  return kevent(p, kq, c);
}

}  // namespace kqt
