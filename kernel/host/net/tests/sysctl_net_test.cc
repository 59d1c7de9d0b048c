// net.core.somaxconn: its bounds, one value per namespace, and the listen backlog it caps.
#include <gtest/gtest.h>
#include "net_test_util.h"
#include "linux/err.h"
#include "net/net_namespace.h"

namespace {
// Drives net.core.somaxconn through its proc file and checks the outcome in init_net and in the
// sk_max_ack_backlog of a freshly listening socket. The steps build on each other: the default
// caps the first listen, the table leaves 131072 behind, and the later checks rely on that value.
class Somaxconn : public nettest::SockProcTest {
 protected:
  long write_value(const std::string &text) { return s->write_file("/proc/sys/net/core/somaxconn", text); }
  unsigned listen_backlog(int backlog) {
    int fd = (int)s->socket(AF_INET, SOCK_STREAM);
    EXPECT_EQ(s->inet(nettest::NR_bind, fd, 0), 0);
    EXPECT_EQ(p.syscall(nettest::NR_listen, fd, backlog), 0);
    unsigned v = s->sk_of(fd)->sk_max_ack_backlog;
    p.close(fd);
    return v;
  }
};

TEST_F(Somaxconn, BoundsEachNamespaceAndTheListenBacklog) {
  EXPECT_EQ(init_net.core.sysctl_somaxconn, 128);
  EXPECT_EQ(listen_backlog(100000), 128u);
  // A good write returns the length of its text, so "131072" gives 6. A refused one must leave the
  // previous row's value standing.
  struct Row {
    const char *text;
    long ret;
    int value;
  } rows[] = {{"0", 1, 0}, {"131072", 6, 131072}, {"-1", -EINVAL, 131072}, {"131073", -EINVAL, 131072}};
  for (auto &r : rows) {
    EXPECT_EQ(write_value(r.text), r.ret) << r.text;
    EXPECT_EQ(init_net.core.sysctl_somaxconn, r.value) << r.text;
  }
  EXPECT_EQ(listen_backlog(100000), 100000u);  // above 16 bits' reach of the old field: kept whole
  struct net *ns = (struct net *)p.run([] { return (long)copy_net_ns(0, &init_net); });
  ASSERT_FALSE(IS_ERR(ns));
  EXPECT_EQ(ns->core.sysctl_somaxconn, 128);
  // Set to 5 only here, so init_net keeping 131072 shows separate storage.
  ns->core.sysctl_somaxconn = 5;
  EXPECT_EQ(init_net.core.sysctl_somaxconn, 131072);
  p.run([ns] {
    put_net(ns);
    return 0L;
  });
}
}  // namespace
