#pragma once
// Byte-exact encoders of the event queue's user records, in the native and the 32-bit
// form, and wrappers that make a process call kqueue() and kevent().
#include <cstdint>
#include <optional>
#include <vector>

#include "drivers/staging/tolva/kqueue/kqueue_uapi.h"
#include "testing/abi.h"
#include "testing/harness.h"

namespace kqt {

constexpr unsigned NR_kqueue = 315;
constexpr unsigned NR_kevent = 316;

struct Kev {
  uint64_t ident = 0;
  int16_t filter = 0;
  uint16_t flags = 0;
  uint32_t fflags = 0;
  int64_t data = 0;
  uint64_t udata = 0;
  bool operator==(const Kev &) const = default;
};

inline Kev kev(uint64_t ident, int16_t filter, uint16_t flags, uint32_t fflags = 0, int64_t data = 0,
               uint64_t udata = 0) {
  return Kev{ident, filter, flags, fflags, data, udata};
}

constexpr size_t ARGS_SIZE = 56, ARGS32_SIZE = 28;
constexpr size_t TIMESPEC_SIZE = 16, TIMESPEC32_SIZE = 8;

std::vector<uint8_t> encode_kevent(const Kev &k);
std::vector<uint8_t> encode_kevent32(const Kev &k);  // keeps the low 32 bits of wide fields
Kev decode_kevent(const uint8_t *p);
Kev decode_kevent32(const uint8_t *p);

struct Args {
  int fd = -1;
  uint64_t changelist = 0;
  int nchanges = 0;
  uint64_t eventlist = 0;
  int nevents = 0;
  uint64_t timeout = 0;
  uint64_t nprocessed = 0;
};
std::vector<uint8_t> encode_args(const Args &a);
std::vector<uint8_t> encode_args32(const Args &a);
std::vector<uint8_t> encode_timespec(int64_t sec, int64_t nsec);
std::vector<uint8_t> encode_timespec32(int32_t sec, int32_t nsec);

// The call's options; a timeout of nullopt waits without limit.
struct Call {
  std::vector<Kev> changes;
  int nevents = 0;
  std::optional<long> timeout_ms = 0;
  std::optional<int> nprocessed;  // value written before the call, read back after
  bool compat = false;            // the 32-bit gate with buffers below 4 GiB
};
struct Result {
  long ret = 0;
  std::vector<Kev> events;  // ret of them when ret > 0
  int nprocessed = 0;
};

long kqueue(ktest::Proc &p, bool compat = false);
Result kevent(ktest::Proc &p, int kq, const Call &c);
// kevent with a raw argument block already in user memory.
long kevent_raw(ktest::Proc &p, uint64_t args, bool compat = false);

// A UNIX-domain socket pair of the given type (1 stream, 2 datagram, 5 seqpacket); 0 or
// the negative errno.
long socketpair(ktest::Proc &p, int type, int sv[2]);
// Writes n bytes of 'x' to fd.
long write_bytes(ktest::Proc &p, int fd, size_t n);
long shutdown(ktest::Proc &p, int fd, int how);
// TCP on 127.0.0.1: a socket (type flags as socket(2) takes them), bind and listen, connect.
long tcp_socket(ktest::Proc &p, int type_flags = 0);
long tcp_listen(ktest::Proc &p, int fd, uint16_t port, int backlog = 8);
long tcp_connect(ktest::Proc &p, int fd, uint16_t port);
long tcp_accept(ktest::Proc &p, int fd);
long udp_socket(ktest::Proc &p);
long inet_bind(ktest::Proc &p, int fd, uint16_t port);

// Shorthands.
Result change(ktest::Proc &p, int kq, const Kev &k);  // one change, nevents 0
Result collect(ktest::Proc &p, int kq, int nevents = 16, std::optional<long> timeout_ms = 0);

}  // namespace kqt
