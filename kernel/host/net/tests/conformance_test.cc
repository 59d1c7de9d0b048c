// Conformance: each scenario runs on the host kernel's sockets and on the models, and both
// must observe the same.
#include <gtest/gtest.h>
#include "net/tests/conformance.h"
#include "net/tests/net_test_util.h"

namespace {
using namespace nettest;

// Runs every scenario on the host sockets and on the modelled ones, then checks the two result
// vectors. ModelApi carries each neutral call into a Proc, through Sock helpers or direct
// syscalls, with structures placed in process memory where a syscall needs an address. The
// fixture's same compares host with model first and model with a fixed vector second, so a
// difference between the back ends shows apart from a wrong expectation.
class ModelApi : public conformance::SockApi {
 public:
  explicit ModelApi(Proc &p) : p_(p), s_(p) {}
  int socket(int family, int type) override { return (int)s_.socket(family, type); }
  bool pair(int family, int type, int fds[2]) override { return s_.pair(family, type, fds); }
  long send(int fd, const std::string &d, int flags) override { return s_.send(fd, d, flags); }
  long recv(int fd, size_t n, int flags) override { return s_.recv(fd, nullptr, n, flags); }
  long fionread(int fd) override {
    int v = -1;
    long r = s_.ioctl_int(fd, FIONREAD, &v);
    return r < 0 ? r : v;
  }
  long set_sndbuf(int fd, int v) override { return s_.setopt(fd, SOL_SOCKET, SO_SNDBUF, v); }
  long get_sndbuf(int fd) override {
    int v, len = 4;
    long r = s_.getopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &len);
    return r < 0 ? r : v;
  }
  long bind_lo(int fd, int port) override { return s_.inet(NR_bind, fd, (uint16_t)port); }
  long listen(int fd, int b) override { return p_.syscall(NR_listen, fd, b); }
  long connect_lo(int fd, int port) override { return s_.inet(NR_connect, fd, (uint16_t)port); }
  long accept(int fd, int *peer) override {
    // The syscall takes process addresses, so the peer address and its length live there. The
    // length is read as well as written, hence the 16, the size of sockaddr_in, stored beforehand.
    uint64_t u = p_.alloc(16), l = p_.alloc(4);
    p_.put<int>(l, 16);
    long r = p_.syscall(NR_accept, fd, u, l);
    if (peer) *peer = ntohs(p_.get<sockaddr_in>(u).sin_port);
    return r;
  }
  int local_port(int fd) override { return s_.port_of(fd); }
  long shutdown(int fd, int how) override { return p_.syscall(NR_shutdown, fd, how); }
  int wait(int fd, int events, int ms) override {
    uint64_t u = p_.alloc(8);
    struct pollfd pf = {fd, (short)events, 0};
    // A pollfd is 8 bytes: a 4-byte descriptor and two 2-byte masks. The result is read back from
    // process memory, as pf itself is not updated.
    p_.write_mem(u, &pf, 8);
    long r = p_.poll(u, 1, ms);
    if (r < 0) return (int)r;
    return p_.get<struct pollfd>(u).revents;
  }
  void close(int fd) override { p_.close(fd); }

 private:
  Proc &p_;
  Sock s_;
};

class Conformance : public ProcessTest {
 protected:
  Conformance() : ProcessTest("conform") {}
  void SetUp() override {
    // The base set-up comes first because ModelApi is built on p.
    ProcessTest::SetUp();
    model = std::make_unique<ModelApi>(p);
    host = conformance::make_host_api();
  }
  void TearDown() override {
    // The model refers to p, so it goes before the base class tears the process down.
    model.reset();
    ProcessTest::TearDown();
  }
  void same(std::vector<long> (*scenario)(conformance::SockApi &), const std::vector<long> &want) {
    std::vector<long> h = scenario(*host), m = scenario(*model);
    EXPECT_EQ(h, m) << "host and model differ";
    EXPECT_EQ(m, want);
  }
  std::unique_ptr<ModelApi> model;
  std::unique_ptr<conformance::SockApi> host;
};

TEST_F(Conformance, UnixStreamFionreadAndEndOfFile) {
  same(conformance::unix_stream_fionread_and_eof, {7, 9, 16, 10, 6, 6, 0});
}
// Four values for each type: two sends, the count, one read. Only the count differs, 7 against 16.
TEST_F(Conformance, UnixDgramFirstSeqpacketAll) { same(conformance::unix_record_fionread, {7, 9, 7, 7, 7, 9, 16, 7}); }
TEST_F(Conformance, SndbufDoubling) { same(conformance::sndbuf_doubling, {0, 10000, 0, 10000}); }
TEST_F(Conformance, UnixWriterRefusedThenWritable) {
  // The 0 in third place means POLLOUT is absent while the buffer is full; it returns once
  // everything is drained.
  same(conformance::unix_writer_refused_then_writable, {-EAGAIN, 1, 0, 1, POLLOUT});
}
TEST_F(Conformance, TcpFinExcludedFromFionread) {
  // The last two zeros differ in meaning: first no bytes left to count, then end of file from
  // recv.
  same(conformance::tcp_fin_and_fionread, {0, 10, 0, 1, 10, 10, 0, 0});
}
TEST_F(Conformance, TcpConnectToClosedPortIsRefused) { same(conformance::tcp_refused, {-ECONNREFUSED}); }
TEST_F(Conformance, TcpCloseWithUnreadDataResets) {
  // The 1 stands for an error or hang-up seen by poll; the read after it reports the reset.
  same(conformance::tcp_reset_after_unread_close, {0, 10, POLLIN, 1, -ECONNRESET});
}
TEST_F(Conformance, TcpAcceptOrderIsFifo) { same(conformance::tcp_accept_fifo, {0, 0, 0, 0, 1, 1, 1, 1}); }
TEST_F(Conformance, UdpFionreadIsTheFirstDatagram) { same(conformance::udp_fionread, {0, 7, 9, POLLIN, 7, 7, 9}); }
}  // namespace
