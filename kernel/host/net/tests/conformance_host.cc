// The host back end: the machine's own kernel, on 127.0.0.1 only.
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include "net/tests/conformance.h"

namespace conformance {
namespace {
// Runs each neutral socket call on the machine's own kernel through the matching system call.
// Where the result is a number, err turns the library's -1 into -errno, so a refused connect comes
// back as -ECONNREFUSED. It must be applied straight to the call's result, before anything else
// can overwrite errno. HostApi keeps no state: descriptors belong to the caller, who closes them.
long err(long r) { return r < 0 ? -errno : r; }

class HostApi : public SockApi {
 public:
  int socket(int family, int type) override { return (int)err(::socket(family, type, 0)); }
  bool pair(int family, int type, int fds[2]) override { return ::socketpair(family, type, 0, fds) == 0; }
  long send(int fd, const std::string &d, int flags) override {
    // Without MSG_NOSIGNAL, writing to a stream whose peer is gone would raise SIGPIPE and end the
    // test process instead of returning -EPIPE.
    return err(::send(fd, d.data(), d.size(), flags | MSG_NOSIGNAL));
  }
  long recv(int fd, size_t n, int flags) override {
    std::string buf(n, '\0');
    return err(::recv(fd, buf.data(), n, flags));
  }
  long fionread(int fd) override {
    int v = -1;
    long r = err(::ioctl(fd, FIONREAD, &v));
    // ioctl itself returns 0 on success; the byte count arrives through v.
    return r < 0 ? r : v;
  }
  long set_sndbuf(int fd, int v) override { return err(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof(v))); }
  long get_sndbuf(int fd) override {
    int v = -1;
    socklen_t l = sizeof(v);
    long r = err(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &l));
    return r < 0 ? r : v;
  }
  static sockaddr_in lo(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  long bind_lo(int fd, int port) override {
    sockaddr_in a = lo(port);
    return err(::bind(fd, (sockaddr *)&a, sizeof(a)));
  }
  long listen(int fd, int b) override { return err(::listen(fd, b)); }
  long connect_lo(int fd, int port) override {
    sockaddr_in a = lo(port);
    return err(::connect(fd, (sockaddr *)&a, sizeof(a)));
  }
  long accept(int fd, int *peer) override {
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    long r = err(::accept(fd, (sockaddr *)&a, &l));
    if (peer) *peer = ntohs(a.sin_port);
    return r;
  }
  int local_port(int fd) override {
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    if (getsockname(fd, (sockaddr *)&a, &l)) return -1;
    return ntohs(a.sin_port);
  }
  long shutdown(int fd, int how) override { return err(::shutdown(fd, how)); }
  int wait(int fd, int events, int ms) override {
    // A timeout yields 0. POLLERR and POLLHUP can come back even when not asked for, so callers
    // mask the result.
    pollfd p{fd, (short)events, 0};
    if (::poll(&p, 1, ms) < 0) return -errno;
    return p.revents;
  }
  void close(int fd) override { ::close(fd); }
};
}  // namespace
std::unique_ptr<SockApi> make_host_api() { return std::make_unique<HostApi>(); }
}  // namespace conformance
