/*
 * Gives socket tests short calls for the socket system calls, made by a harness process so that
 * arguments and results pass through its user memory. Each helper allocates or reuses a buffer
 * there, writes the arguments, issues the call and copies back what the kernel left. The kernel's
 * result is mostly returned as it is, with errors as negative numbers, and nothing is asserted
 * here. The fixture at the end boots the process and ties the helper's lifetime to it.
 */
#pragma once
// Helpers for socket tests on the stand-in: system calls through a harness process.
#include <cstring>
#include <memory>
#include <string>
#include "testing/fixture.h"
#include "linux/net.h"
#include "linux/sockios.h"
#include "linux/un.h"
#include "linux/in.h"
#include "net/sock.h"

namespace nettest {
using ktest::Proc;
// The values count up from 41 in the order of the x86-64 table, ending at 55 for NR_getsockopt, so
// a name may not be inserted or moved. NR_accept4 lies apart and has its own number.
enum : unsigned {
  NR_socket = 41,
  NR_connect,
  NR_accept,
  NR_sendto,
  NR_recvfrom,
  NR_sendmsg,
  NR_recvmsg,
  NR_shutdown,
  NR_bind,
  NR_listen,
  NR_getsockname,
  NR_getpeername,
  NR_socketpair,
  NR_setsockopt,
  NR_getsockopt,
  NR_accept4 = 288
};

// Keeps a reference to the process, so it must be destroyed before the process object is.
struct Sock {
  Proc &p;
  // One buffer of 1 MiB serves both send and recv. Each overwrites what the other left, and a
  // single transfer must fit in it.
  uint64_t buf;
  explicit Sock(Proc &proc) : p(proc), buf(proc.alloc(1 << 20)) {}
  // Writes text to a file (a sysctl entry) in one write; the write's result.
  long write_file(const std::string &path, const std::string &text) {
    int fd = (int)p.open(path, O_WRONLY);
    if (fd < 0) return fd;
    long r = p.write(fd, p.alloc_str(text), text.size());
    p.close(fd);
    return r;
  }
  long socket(int family, int type, int proto = 0) { return p.syscall(NR_socket, family, type, proto); }
  bool pair(int family, int type, int fds[2]) {
    uint64_t v = p.alloc(8);
    if (p.syscall(NR_socketpair, family, type, 0, v) != 0) return false;
    p.read_mem(v, fds, 8);
    return true;
  }
  long send(int fd, const std::string &s, int flags = 0) {
    p.write_mem(buf, s.data(), s.size());
    return p.syscall(NR_sendto, fd, buf, s.size(), flags, 0, 0);
  }
  long recv(int fd, std::string *out, size_t n, int flags = 0) {
    long r = p.syscall(NR_recvfrom, fd, buf, n, flags, 0, 0);
    // The text is cut to the bytes received and becomes empty on an error or at end of stream.
    // Without out the data stays in buf.
    if (out) {
      out->assign(r > 0 ? (size_t)r : 0, '\0');
      if (r > 0) p.read_mem(buf, out->data(), (size_t)r);
    }
    return r;
  }
  long ioctl_int(int fd, unsigned cmd, int *val) {
    uint64_t a = p.alloc(4);
    long r = p.ioctl(fd, cmd, a);
    *val = p.get<int>(a);
    return r;
  }
  long setopt(int fd, int level, int opt, int val, int len = 4) {
    // The buffer has 8 bytes although only an int is stored, so a test can pass a len other than
    // 4.
    uint64_t a = p.alloc(8);
    p.put<int>(a, val);
    return p.syscall(NR_setsockopt, fd, level, opt, a, len);
  }
  long getopt(int fd, int level, int opt, int *val, int *len) {
    uint64_t a = p.alloc(8), l = p.alloc(4);
    // The pattern shows a test which bytes the kernel left alone: after a failed call, or one that
    // wrote less than an int, some of it is still in val.
    p.put<int>(a, 0x5a5a5a5a);
    p.put<int>(l, *len);
    long r = p.syscall(NR_getsockopt, fd, level, opt, a, l);
    *val = p.get<int>(a);
    *len = p.get<int>(l);
    return r;
  }
  long bind_unix(int fd, const std::string &name) {
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, name.data(), name.size());
    uint64_t u = p.alloc(sizeof(a));
    p.write_mem(u, &a, sizeof(a));
    // The length covers the family and the name without a terminator, so a name starting with a
    // zero byte, which Linux treats as abstract, works too. The name has to fit into sun_path, as
    // it is copied unchecked.
    return p.syscall(NR_bind, fd, u, sizeof(short) + name.size());
  }
  long connect_unix(int fd, const std::string &name) {
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, name.data(), name.size());
    uint64_t u = p.alloc(sizeof(a));
    p.write_mem(u, &a, sizeof(a));
    return p.syscall(NR_connect, fd, u, sizeof(short) + name.size());
  }
  // nr selects the call that takes the address, such as NR_bind or NR_connect. The port and the
  // address are given in host order and converted here.
  long inet(unsigned nr, int fd, uint16_t port, uint32_t addr = INADDR_LOOPBACK) {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(addr);
    uint64_t u = p.alloc(sizeof(a));
    p.write_mem(u, &a, sizeof(a));
    return p.syscall(nr, fd, u, sizeof(a));
  }
  // Finds the port the kernel chose after a bind to port 0, or gives -1 if the call fails.
  int port_of(int fd) {
    uint64_t u = p.alloc(sizeof(sockaddr_in)), l = p.alloc(4);
    p.put<int>(l, sizeof(sockaddr_in));
    if (p.syscall(NR_getsockname, fd, u, l)) return -1;
    return ntohs(p.get<sockaddr_in>(u).sin_port);
  }
  struct sock *sk_of(int fd) {
    return (struct sock *)p.run([&] {
      int err;
      struct socket *s = sockfd_lookup(fd, &err);
      if (!s) return 0L;
      struct sock *sk = s->sk;
      // The file reference is dropped before the pointer is returned, so the sock may be used only
      // while the descriptor stays open.
      sockfd_put(s);
      return (long)sk;
    });
  }
};

// A booted kernel with one process and its socket helper; the clean-kernel check at the end.
class SockProcTest : public ProcessTest {
 protected:
  explicit SockProcTest(const char *comm = "socktest") : ProcessTest(comm) {}
  void SetUp() override {
    ProcessTest::SetUp();
    // The helper allocates its buffer in the process, so the base class must have started it
    // first.
    s = std::make_unique<Sock>(p);
  }
  void TearDown() override {
    s.reset();
    ProcessTest::TearDown();
  }
  std::unique_ptr<Sock> s;
};
}  // namespace nettest
