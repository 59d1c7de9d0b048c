#pragma once
// One socket scenario, two back ends: the host kernel's sockets and the stand-in's models.
// Only plain integers cross this interface (the platform numbers, identical on both).
#include <memory>
#include <string>
#include <vector>

namespace conformance {
enum : int {
  kUnix = 1,
  kInet = 2,
  kStream = 1,
  kDgram = 2,
  kSeqpacket = 5,
  kDontWait = 0x40,
  kShutWr = 1,
  kFionread = 0x541B,
  kPollIn = 0x1,
  kPollOut = 0x4,
  kPollErr = 0x8,
  kPollHup = 0x10,
  kPollRdHup = 0x2000,
};

class SockApi {
 public:
  virtual ~SockApi() = default;
  virtual int socket(int family, int type) = 0;
  virtual bool pair(int family, int type, int fds[2]) = 0;
  virtual long send(int fd, const std::string &data, int flags = 0) = 0;
  virtual long recv(int fd, size_t n, int flags = 0) = 0;  // bytes read or -errno
  virtual long fionread(int fd) = 0;
  virtual long set_sndbuf(int fd, int v) = 0;
  virtual long get_sndbuf(int fd) = 0;
  virtual long bind_lo(int fd, int port) = 0;  // 127.0.0.1
  virtual long listen(int fd, int backlog) = 0;
  virtual long connect_lo(int fd, int port) = 0;
  virtual long accept(int fd, int *peer_port) = 0;
  virtual int local_port(int fd) = 0;
  virtual long shutdown(int fd, int how) = 0;
  // Waits up to ms for any of the events (the host delivers FINs and resets asynchronously).
  virtual int wait(int fd, int events, int ms) = 0;
  virtual void close(int fd) = 0;
};
std::unique_ptr<SockApi> make_host_api();

// Scenarios: each returns what it observed, to be compared between the back ends.
std::vector<long> unix_stream_fionread_and_eof(SockApi &a);
std::vector<long> unix_record_fionread(SockApi &a);
std::vector<long> sndbuf_doubling(SockApi &a);
std::vector<long> unix_writer_refused_then_writable(SockApi &a);
std::vector<long> tcp_fin_and_fionread(SockApi &a);
std::vector<long> tcp_refused(SockApi &a);
std::vector<long> tcp_reset_after_unread_close(SockApi &a);
std::vector<long> tcp_accept_fifo(SockApi &a);
std::vector<long> udp_fionread(SockApi &a);
}  // namespace conformance
