/*
 * Turns test values into the byte layouts the event queue reads from user memory, makes a test
 * process issue the system calls, and turns returned records back into values. Most of it meets in
 * kevent(), which places the buffers in the process, calls, and decodes the events; change() and
 * collect() are short forms of it. The compat flag has to switch record size, encoder, buffer
 * placement and system call entry together. The socket wrappers supply descriptors to watch and
 * pass on the raw result of their calls.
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

// The 32-bit data field is widened without its sign: data of -1 is encoded as 0xffffffff and
// decodes to 4294967295.
Kev decode_kevent32(const uint8_t *p) {
  RecordReader r(p, KEVENT32_SIZE);
  return Kev{r.u32(0), r.i16(4), r.u16(6), r.u32(8), (int64_t)r.u32(12), r.u32(16)};
}

// Each 4-byte integer is followed by a 4-byte gap (at 4, 20 and 36) that keeps the next 8-byte
// field aligned; the last field ends at 56, which is ARGS_SIZE.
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

// Seven 4-byte fields without gaps make 28 bytes. Addresses are cut to 32 bits, so the buffers
// must already lie below 4 GiB.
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

// An empty vector still gets one byte allocated, so the result is an address the process owns.
static uint64_t put_bytes(ktest::Proc &p, const std::vector<uint8_t> &b, bool low) {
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
  // nevents is passed on unchanged even when it is zero or negative; only the buffer is left out
  // then, with a null address.
  a.eventlist = c.nevents > 0 ? p.alloc((size_t)c.nevents * rec, low) : 0;
  // Without a value a.timeout stays 0, a null pointer. A value of 0 still writes a timespec, one
  // of zero length, so the two cases stay distinct.
  if (c.timeout_ms) {
    long ms = *c.timeout_ms;
    a.timeout = put_bytes(p,
                          c.compat ? encode_timespec32((int32_t)(ms / 1000), (int32_t)(ms % 1000) * 1000000)
                                   : encode_timespec(ms / 1000, (ms % 1000) * 1000000),
                          low);
  }
  if (c.nprocessed) {
    a.nprocessed = p.alloc(4, low);
    p.put<int32_t>(a.nprocessed, *c.nprocessed);
  }
  // The argument block is written last because it carries the addresses of the other buffers.
  uint64_t args = put_bytes(p, c.compat ? encode_args32(a) : encode_args(a), low);
  Result r;
  r.ret = kevent_raw(p, args, c.compat);
  // An error is negative and skips the loop; the second bound keeps the reads inside the event
  // buffer whatever the call returned.
  for (long i = 0; i < r.ret && i < c.nevents; i++) {
    std::vector<uint8_t> b(rec);
    p.read_mem(a.eventlist + i * rec, b.data(), rec);
    r.events.push_back(c.compat ? decode_kevent32(b.data()) : decode_kevent(b.data()));
  }
  // Read back even after a failed call, so a test can see what the kernel left there.
  if (c.nprocessed) r.nprocessed = p.get<int32_t>(a.nprocessed);
  return r;
}

long socketpair(ktest::Proc &p, int type, int sv[2]) {
  uint64_t u = p.alloc(8);
  long r = p.syscall(53 /* socketpair */, 1 /* AF_UNIX */, (unsigned long)type, 0, u);
  // On failure sv keeps what the caller had in it.
  if (r == 0) {
    sv[0] = p.get<int32_t>(u);
    sv[1] = p.get<int32_t>(u + 4);
  }
  return r;
}

long write_bytes(ktest::Proc &p, int fd, size_t n) {
  std::vector<uint8_t> b(n, 'x');
  uint64_t u = p.alloc(n ? n : 1);
  if (n) p.write_mem(u, b.data(), n);
  return p.write(fd, u, n);
}

long shutdown(ktest::Proc &p, int fd, int how) {
  return p.syscall(48 /* shutdown */, (unsigned long)fd, (unsigned long)how);
}

static uint64_t loopback(ktest::Proc &p, uint16_t port) {
  auto a = ktest::RecordWriter(16)
               .u16(0, 2 /* AF_INET */)
               .u16(2, (uint16_t)((port >> 8) | (port << 8)))
               .u32(4, 0x0100007f /* 127.0.0.1 */)
               .data();
  uint64_t u = p.alloc(16);
  p.write_mem(u, a.data(), a.size());
  return u;
}

long tcp_socket(ktest::Proc &p, int type_flags) {
  return p.syscall(41 /* socket */, 2 /* AF_INET */, 1 /* SOCK_STREAM */ | (unsigned long)type_flags, 0);
}

long tcp_listen(ktest::Proc &p, int fd, uint16_t port, int backlog) {
  long r = p.syscall(49 /* bind */, (unsigned long)fd, loopback(p, port), 16);
  // A bind error is returned as it is and listen is not tried.
  return r ? r : p.syscall(50 /* listen */, (unsigned long)fd, (unsigned long)backlog);
}

long tcp_connect(ktest::Proc &p, int fd, uint16_t port) {
  return p.syscall(42 /* connect */, (unsigned long)fd, loopback(p, port), 16);
}

long udp_socket(ktest::Proc &p) { return p.syscall(41 /* socket */, 2 /* AF_INET */, 2 /* SOCK_DGRAM */, 0); }

long inet_bind(ktest::Proc &p, int fd, uint16_t port) {
  return p.syscall(49 /* bind */, (unsigned long)fd, loopback(p, port), 16);
}

// Null address and length: the peer's address is not asked for.
long tcp_accept(ktest::Proc &p, int fd) { return p.syscall(43 /* accept */, (unsigned long)fd, 0, 0); }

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
