// The MSS of handshake segments: the route's, lowered to the user MSS, and on SYN-ACKs capped
// by /proc/sys/tolva/tcp/max_native_mss; active opens keep the route's.
#include <gtest/gtest.h>
#include "net_test_util.h"
#include "linux/khost_net.h"
#include "linux/sysctl.h"
#include "net/net_namespace.h"
#include "net/tcp.h"

namespace {
using namespace nettest;

class Mss : public SockProcTest {
 protected:
  // The result is the number of bytes written or the entry's negative error, so a test can check
  // refusals through it as well.
  long write_cap(const std::string &text) { return s->write_file("/proc/sys/tolva/tcp/max_native_mss", text); }
  // The MSS is the value of the first TCP option, high byte first, right behind the 20-byte header
  // and the option's kind and length. For example 0x05 and 0xb4 give 5 * 256 + 180 = 1460.
  static unsigned mss_of(const khost_tcp_segment &s) { return s.bytes[22] << 8 | s.bytes[23]; }
  static unsigned window_of(const khost_tcp_segment &s) { return s.bytes[14] << 8 | s.bytes[15]; }
  // One connection over loopback; the SYN and the SYN-ACK it built.
  std::vector<khost_tcp_segment> handshake(int user_mss) {
    int l = (int)s->socket(AF_INET, SOCK_STREAM);
    EXPECT_EQ(s->inet(NR_bind, l, 0), 0);
    // The user MSS is set on the listener and not on the client, so it can lower the SYN-ACK but
    // leaves the SYN alone.
    if (user_mss) {
      EXPECT_EQ(s->setopt(l, SOL_TCP, TCP_MAXSEG, user_mss), 0);
    }
    EXPECT_EQ(p.syscall(NR_listen, l, 8), 0);
    int c = (int)s->socket(AF_INET, SOCK_STREAM);
    EXPECT_EQ(s->inet(NR_connect, c, (uint16_t)s->port_of(l)), 0);
    p.close(c);
    p.close(l);
    return khost_tcp_segments(&init_net);
  }
};

TEST_F(Mss, SynAckCapFollowsRouteUserMssAndTheEntry) {
  struct Row {
    unsigned mtu;  // 0: loopback's
    int user_mss;  // 0: none
    int cap;
    unsigned synack, syn;
  } rows[] = {{1500, 0, 1460, 1460, 1460},
              {1500, 0, 1200, 1200, 1460},
              {1500, 1000, 1200, 1000, 1460},
              {0, 0, 1460, 1460, 65495}};
  // The SYN-ACK carries the smallest of the limits: in the third row the route gives 1500 - 40 =
  // 1460, the user 1000 and the cap 1200, so 1000 wins. In the last row the SYN's 65495 is 40 less
  // than 65535, the largest IPv4 packet, although the MTU is 65536.
  for (const Row &r : rows) {
    khost_route_set_mtu(htonl(INADDR_LOOPBACK), r.mtu ? r.mtu : 65536);
    // 65535 is the highest value the entry takes and is above every MSS here, so this handshake
    // gives the window to compare with.
    ASSERT_GT(write_cap("65535"), 0);
    auto uncapped = handshake(r.user_mss);
    ASSERT_GT(write_cap(std::to_string(r.cap)), 0);
    auto segs = handshake(r.user_mss);
    ASSERT_EQ(segs.size(), 2u);
    ASSERT_EQ(uncapped.size(), 2u);
    EXPECT_FALSE(segs[0].ack);
    EXPECT_TRUE(segs[1].ack);
    EXPECT_EQ(mss_of(segs[0]), r.syn) << r.mtu << " " << r.cap;
    EXPECT_EQ(mss_of(segs[1]), r.synack) << r.mtu << " " << r.cap;
    // 0x12 is SYN and ACK together. The header is 6 words, or 24 bytes, so the only option is the
    // 4-byte MSS, with kind 2 and length 4.
    EXPECT_EQ(segs[1].bytes[13], 0x12);
    EXPECT_EQ(segs[1].bytes[12] >> 4, 6);
    EXPECT_EQ(segs[1].bytes[20], 2);
    EXPECT_EQ(segs[1].bytes[21], 4);
    EXPECT_EQ(window_of(segs[1]), window_of(uncapped[1])) << "the window is the route's";
  }
}

TEST_F(Mss, TheEntryRefusesValuesNoSegmentCanCarryAndSharesTolva) {
  // The refused values lie just outside 88 to 65535, besides zero and a negative one.
  for (const char *bad : {"0", "87", "65536", "-1"}) EXPECT_EQ(write_cap(bad), -EINVAL) << bad;
  // The refused writes have left the value at 1460.
  EXPECT_EQ(tcp_debug, 1460);
  EXPECT_EQ(write_cap("88"), 2);
  static int thing = 3;
  // The table is static because the kernel keeps using it until it is unregistered; the empty
  // element ends it.
  static struct ctl_table mine[] = {{"other", &thing, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr}, {}};
  static const struct ctl_path tolva[] = {{"tolva"}, {nullptr}};
  auto *h = (struct ctl_table_header *)p.run([] { return (long)register_sysctl_paths(tolva, mine); });
  ASSERT_NE(h, nullptr);
  int fd = (int)p.open("/proc/sys/tolva/tcp/max_native_mss", O_RDONLY);
  EXPECT_GE(fd, 0);
  p.close(fd);
  fd = (int)p.open("/proc/sys/tolva/other", O_RDONLY);
  EXPECT_GE(fd, 0);
  p.close(fd);
  p.run([h] {
    unregister_sysctl_table(h);
    return 0L;
  });
  // Removing the second table must take only its own entry out of the shared directory.
  EXPECT_EQ(p.open("/proc/sys/tolva/tcp/max_native_mss", O_RDONLY) >= 0, true);
  EXPECT_TRUE(ktest::Kernel::logged("TCP: Hash tables configured (established 512 bind 512)"));
}
}  // namespace
