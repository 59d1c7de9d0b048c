// Netlink: kernel sockets per protocol, group subscriptions under CAP_NET_ADMIN, broadcast
// with the sender's address, and the records' layouts.
#include <gtest/gtest.h>
#include <cstddef>
#include <vector>
#include "net/tests/net_test_util.h"
#include "testing/abi.h"
#include "linux/khost.h"
#include "linux/khost_net.h"
#include "linux/netlink.h"
#include "net/netlink.h"
#include "net/net_namespace.h"

namespace {
using namespace nettest;
using ktest::Kernel;
// Plays both ends of netlink: the kernel side creates a socket and broadcasts through p.run, the
// user side opens, binds and receives through system calls. A test first stores the kernel socket
// in ksk, then binds user sockets to group masks, and notify sends one message that receive takes
// apart with its sender's address. TearDown releases ksk, so a test that releases it itself must
// clear the pointer. The last test compares the record layouts with fixed offsets.
constexpr int kUnit = 22;

class Netlink : public SockProcTest {
 protected:
  Netlink() : SockProcTest("nl") {}
  // The release runs inside the process p, so it has to come before the base class tears down.
  void TearDown() override {
    if (ksk)
      p.run([&] {
        netlink_kernel_release(ksk);
        return 0L;
      });
    SockProcTest::TearDown();
  }
  // Returns null when creation fails; the pointer travels through p.run as a long. The caller
  // stores it in ksk if TearDown is to release it.
  struct sock *create(struct net *net, int unit, unsigned groups = 1) {
    return (struct sock *)p.run([&] {
      struct netlink_kernel_cfg cfg = {};
      cfg.groups = groups;
      return (long)netlink_kernel_create(net, unit, &cfg);
    });
  }
  // The family can be overridden to send a wrong one. The groups argument is a bit mask, so 3
  // means groups 1 and 2.
  long bind(int fd, uint32_t pid, uint32_t groups, uint16_t family = AF_NETLINK) {
    auto a = ktest::encode_sockaddr_nl(pid, groups, family);
    uint64_t u = p.alloc(a.size());
    p.write_mem(u, a.data(), a.size());
    return p.syscall(NR_bind, fd, u, a.size());
  }
  // A 20-byte notice of one int to group 1 from the kernel socket.
  long notify(int value) {
    return p.run([&] {
      struct sk_buff *skb = nlmsg_new(sizeof(int), GFP_KERNEL);
      if (!skb) return (long)-ENOMEM;
      // The header takes 16 bytes and the int 4, hence the 20. Port 0, sequence 7 and type 3 are
      // the values the receiving test looks for.
      struct nlmsghdr *nlh = nlmsg_put(skb, 0, 7, 3, sizeof(int), 0);
      memcpy(nlmsg_data(nlh), &value, sizeof(int));
      // The broadcast takes over the message whether or not anyone receives it, so nothing is
      // freed here.
      return (long)netlink_broadcast(ksk, skb, 0, 1, GFP_KERNEL);
    });
  }
  // A message with its sender's address; the length, or the error.
  long receive(int fd, std::vector<uint8_t> *msg, ktest::RecordReader **from) {
    uint64_t a = p.alloc(ktest::kSockaddrNlSize), l = p.alloc(4);
    // The address length goes in and comes out through the same int: it offers the full size, and
    // the check below wants the same size back.
    p.put<int>(l, ktest::kSockaddrNlSize);
    long r = p.syscall(NR_recvfrom, fd, s->buf, 256, MSG_DONTWAIT, a, l);
    // On an error the caller's message and reader are left untouched.
    if (r < 0) return r;
    msg->resize((size_t)r);
    p.read_mem(s->buf, msg->data(), (size_t)r);
    addr_.resize(ktest::kSockaddrNlSize);
    p.read_mem(a, addr_.data(), addr_.size());
    EXPECT_EQ(p.get<int>(l), (int)ktest::kSockaddrNlSize);
    // The reader belongs to the fixture, so the pointer handed out is good only until the next
    // successful receive.
    reader_ = std::make_unique<ktest::RecordReader>(addr_);
    *from = reader_.get();
    return r;
  }
  struct sock *ksk = nullptr;

 private:
  std::vector<uint8_t> addr_;
  std::unique_ptr<ktest::RecordReader> reader_;
};

TEST_F(Netlink, UserSocketsNeedTheProtocolsKernelSocket) {
  EXPECT_EQ(s->socket(AF_NETLINK, SOCK_RAW, kUnit), -EPROTONOSUPPORT);
  int route = (int)s->socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);  // registered at boot
  EXPECT_GE(route, 0);
  // MAX_LINKS is one past the last valid protocol number.
  EXPECT_EQ(s->socket(AF_NETLINK, SOCK_RAW, MAX_LINKS), -EPROTONOSUPPORT);
  ksk = create(&init_net, kUnit);
  ASSERT_NE(ksk, nullptr);
  EXPECT_EQ(create(&init_net, kUnit), nullptr);  // one per protocol and namespace
  // Both SOCK_RAW and SOCK_DGRAM are accepted once the kernel socket exists.
  int fd = (int)s->socket(AF_NETLINK, SOCK_DGRAM, kUnit);
  EXPECT_GE(fd, 0);
  p.close(fd);
  p.close(route);
}

TEST_F(Netlink, KernelSocketCreationHasItsFaultKind) {
  Kernel::fail_nth("netlink", 1);
  EXPECT_EQ(create(&init_net, kUnit), nullptr);
  EXPECT_TRUE(Kernel::injected());
  Kernel::fail_clear();
  // The failed creation must not leave the protocol registered, so a user socket is still refused.
  EXPECT_EQ(s->socket(AF_NETLINK, SOCK_RAW, kUnit), -EPROTONOSUPPORT);
}

TEST_F(Netlink, BindChecksTheAddressAndGroupsNeedNetAdmin) {
  ksk = create(&init_net, kUnit);
  int fd = (int)s->socket(AF_NETLINK, SOCK_RAW, kUnit);
  EXPECT_EQ(bind(fd, 0, 1, AF_UNIX), -EINVAL);
  // Eight bytes are fewer than the 12 of a sockaddr_nl, so the length alone is enough to refuse
  // it.
  uint64_t shortaddr = p.alloc(8);
  EXPECT_EQ(p.syscall(NR_bind, fd, shortaddr, 8), -EINVAL);
  // A forked child gives up the capabilities, so p keeps its own for the binds further down.
  Proc q = p.fork();
  q.drop_caps();
  int qfd = (int)q.syscall(NR_socket, AF_NETLINK, SOCK_RAW, kUnit);
  auto a = ktest::encode_sockaddr_nl(0, 1);
  uint64_t u = q.alloc(a.size());
  q.write_mem(u, a.data(), a.size());
  EXPECT_EQ(q.syscall(NR_bind, qfd, u, a.size()), -EPERM);
  a = ktest::encode_sockaddr_nl(4242, 0);  // a port without groups needs nothing
  q.write_mem(u, a.data(), a.size());
  EXPECT_EQ(q.syscall(NR_bind, qfd, u, a.size()), 0);
  // The child's socket still holds port 4242. The refused bind must leave fd without a port, or
  // the next one would not succeed.
  EXPECT_EQ(bind(fd, 4242, 1), -EADDRINUSE);
  // Port 0 lets the kernel choose one.
  EXPECT_EQ(bind(fd, 0, 1), 0);
  EXPECT_EQ(bind(fd, 99, 1), -EINVAL);  // the port stays
  q.exit(0);
  p.wait(q.pid());
  p.close(fd);
}

TEST_F(Netlink, BroadcastReachesEachSubscriberWithTheSendersAddress) {
  ksk = create(&init_net, kUnit);
  EXPECT_EQ(p.run([&] { return (long)netlink_has_listeners(ksk, 1); }), 0);
  // With no subscriber the broadcast reports -ESRCH rather than success.
  EXPECT_EQ(notify(5), -ESRCH);
  int a = (int)s->socket(AF_NETLINK, SOCK_RAW, kUnit), b = (int)s->socket(AF_NETLINK, SOCK_RAW, kUnit);
  int other = (int)s->socket(AF_NETLINK, SOCK_RAW, kUnit);
  ASSERT_EQ(bind(a, 0, 1), 0);
  // Mask 3 subscribes to groups 1 and 2, yet a message to group 1 must arrive here only once.
  ASSERT_EQ(bind(b, 0, 3), 0);
  ASSERT_EQ(bind(other, 0, 2), 0);  // group 2 only
  EXPECT_EQ(p.run([&] { return (long)netlink_has_listeners(ksk, 1); }), 1);
  unsigned long calls = khost_nlmsg_new_calls();
  EXPECT_EQ(notify(77), 0);
  // One message is built for both subscribers; the count does not grow with the number of
  // receivers.
  EXPECT_EQ(khost_nlmsg_new_calls(), calls + 1);
  for (int fd : {a, b}) {
    std::vector<uint8_t> msg;
    ktest::RecordReader *from;
    ASSERT_EQ(receive(fd, &msg, &from), 20);
    ktest::RecordReader m(msg);
    EXPECT_EQ(m.u32(0), 20u);
    EXPECT_EQ(m.u16(4), 3);
    EXPECT_EQ(m.u32(8), 7u);
    // The payload starts right after the 16-byte header.
    EXPECT_EQ(m.i32(16), 77);
    EXPECT_EQ(from->u16(0), AF_NETLINK);
    EXPECT_EQ(from->u32(4), 0u);  // the kernel
    EXPECT_EQ(from->u32(8), 1u);  // group 1's bit
  }
  std::vector<uint8_t> msg;
  ktest::RecordReader *from;
  EXPECT_EQ(receive(other, &msg, &from), -EAGAIN);
  EXPECT_EQ(receive(a, &msg, &from), -EAGAIN);  // one copy each
  for (int fd : {a, b, other}) p.close(fd);
  // Closing the sockets ends their subscriptions, so the listener check falls back to 0.
  EXPECT_EQ(p.run([&] { return (long)netlink_has_listeners(ksk, 1); }), 0);
}

TEST_F(Netlink, BroadcastStaysInTheKernelSocketsNamespace) {
  struct net *ns = (struct net *)p.run([] { return (long)copy_net_ns(0, &init_net); });
  ksk = create(ns, kUnit);
  ASSERT_NE(ksk, nullptr);
  int fd = (int)s->socket(AF_NETLINK, SOCK_RAW, kUnit);  // in init_net
  ASSERT_EQ(bind(fd, 0, 1), 0);
  // The subscriber has the right protocol and group but sits in init_net, so the broadcast finds
  // nobody.
  EXPECT_EQ(notify(1), -ESRCH);
  p.close(fd);
  // The kernel socket goes before the reference on its namespace is dropped. Clearing ksk
  // afterwards keeps TearDown from releasing it a second time.
  p.run([&] {
    netlink_kernel_release(ksk);
    put_net(ns);
    return 0L;
  });
  ksk = nullptr;
}

TEST_F(Netlink, ACopyThatCannotBeMadeIsReported) {
  ksk = create(&init_net, kUnit);
  int fd = (int)s->socket(AF_NETLINK, SOCK_RAW, kUnit);
  ASSERT_EQ(bind(fd, 0, 1), 0);
  // Allocated before the fault is armed; otherwise building the message would use up the failure
  // meant for the subscriber's copy.
  struct sk_buff *skb = (struct sk_buff *)p.run([] { return (long)nlmsg_new(sizeof(int), GFP_KERNEL); });
  Kernel::fail_nth("slab:skbuff_head_cache", 1);
  long r = p.run([&] { return (long)netlink_broadcast(ksk, skb, 0, 1, GFP_KERNEL); });
  Kernel::fail_clear();
  // A subscriber exists but could not be served, which is told apart from the -ESRCH of having
  // none.
  EXPECT_EQ(r, -ENOBUFS);
  p.close(fd);
}

TEST(NetlinkRecords, Layout) {
  std::string why;
  // The first list holds the fixed offsets, the second what the compiler chose. The port sits at
  // 4, not 2, because two bytes of padding follow the family.
  EXPECT_TRUE(ktest::check_layout("sockaddr_nl", sizeof(struct sockaddr_nl),
                                  {{"nl_family", 0, 2}, {"nl_pid", 4, 4}, {"nl_groups", 8, 4}},
                                  {{"nl_family", offsetof(sockaddr_nl, nl_family), 2},
                                   {"nl_pid", offsetof(sockaddr_nl, nl_pid), 4},
                                   {"nl_groups", offsetof(sockaddr_nl, nl_groups), 4}},
                                  &why))
      << why;
  EXPECT_TRUE(ktest::check_layout(
      "nlmsghdr", sizeof(struct nlmsghdr),
      {{"nlmsg_len", 0, 4}, {"nlmsg_type", 4, 2}, {"nlmsg_flags", 6, 2}, {"nlmsg_seq", 8, 4}, {"nlmsg_pid", 12, 4}},
      {{"nlmsg_len", offsetof(nlmsghdr, nlmsg_len), 4},
       {"nlmsg_type", offsetof(nlmsghdr, nlmsg_type), 2},
       {"nlmsg_flags", offsetof(nlmsghdr, nlmsg_flags), 2},
       {"nlmsg_seq", offsetof(nlmsghdr, nlmsg_seq), 4},
       {"nlmsg_pid", offsetof(nlmsghdr, nlmsg_pid), 4}},
      &why))
      << why;
  // The fields fill 4+2+2+4+4 = 16 bytes without padding, so the raw struct can be compared byte
  // for byte with the encoder's output.
  struct nlmsghdr h = {20, 1, 0xD0, 3, 4};
  EXPECT_EQ(ktest::encode_nlmsghdr(20, 1, 0xD0, 3, 4), std::vector<uint8_t>((uint8_t *)&h, (uint8_t *)(&h + 1)));
}
}  // namespace
