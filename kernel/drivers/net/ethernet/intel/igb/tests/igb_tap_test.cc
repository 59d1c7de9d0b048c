// Real packets: igb's wire (eth4) is a TAP of the host kernel in the test's own network
// namespace. A host UDP socket sends 1000 datagrams to a neighbour address; the netmap user on
// eth4 answers the ARP request through the transmit ring, receives every payload in order and
// echoes each back; the socket receives the 1000 echoes.
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>

#include "drivers/net/ethernet/intel/igb/tests/igb_tap_host.h"
#include "drivers/net/ethernet/intel/tests/intel_fixture.h"
#include "linux/khost_wire.h"

namespace {

constexpr int kDatagrams = 1000;
constexpr uint16_t kEchoPort = 9999;
const char kHostAddr[] = "10.9.7.1", kNeighbour[] = "10.9.7.2";
const uint8_t kNeighbourBytes[4] = {10, 9, 7, 2};

uint16_t get16(const std::vector<uint8_t> &f, size_t at) { return (uint16_t)(f[at] << 8 | f[at + 1]); }

// The ARP reply to a request for the neighbour's address, from mac.
std::vector<uint8_t> arp_reply(const std::vector<uint8_t> &req, const uint8_t *mac) {
  std::vector<uint8_t> r(60, 0);
  memcpy(&r[0], &req[6], 6);  // to the asker
  memcpy(&r[6], mac, 6);
  r[12] = 0x08, r[13] = 0x06;
  const uint8_t head[] = {0, 1, 8, 0, 6, 4, 0, 2};  // Ethernet, IPv4, reply
  memcpy(&r[14], head, sizeof(head));
  memcpy(&r[22], mac, 6);        // sender: us
  memcpy(&r[28], &req[38], 4);   // with the address asked for
  memcpy(&r[32], &req[22], 10);  // target: the asker's MAC and address
  return r;
}

// The same UDP datagram sent back: addresses and ports swapped, which leaves both checksums valid.
std::vector<uint8_t> echo(const std::vector<uint8_t> &f) {
  std::vector<uint8_t> e = f;
  size_t ip = 14, udp = ip + 4 * (f[ip] & 0xF);
  for (int i = 0; i < 6; i++) std::swap(e[i], e[6 + i]);
  for (int i = 0; i < 4; i++) std::swap(e[ip + 12 + i], e[ip + 16 + i]);
  std::swap(e[udp], e[udp + 2]);
  std::swap(e[udp + 1], e[udp + 3]);
  return e;
}

class IgbTap : public IntelNicTest {};

TEST_F(IgbTap, ThousandDatagramsFromTheHostStackAreReceivedAndEchoed) {
  int err = igb_tap::enter_own_netns();
  ASSERT_EQ(err, 0) << "a private network namespace needs root: " << strerror(-err);
  ASSERT_EQ(up("eth4"), 0);
  nmt::NetmapUser u(p);
  session(u, "eth4");
  ASSERT_EQ(u.enable(), 0);
  settle();
  // eth4's wire is the TAP from here on (eth5, the other end of its cable, stays down).
  struct khost_link *wire = khost_link_create("igb-tap");
  khost_nic_attach(khost_board_port(4), wire, 0);
  struct khost_tap *tap = khost_tap_attach(wire, 1, "ktap0", kHostAddr, 24, &err);
  ASSERT_NE(tap, nullptr) << "cannot make a TAP (/dev/net/tun, root): " << strerror(-err);
  uint8_t mac[6];
  memcpy(mac, dev("eth4")->dev_addr, 6);

  int s = igb_tap::udp_open(kHostAddr);
  ASSERT_GE(s, 0) << strerror(-s);
  auto payload = [](int seq) {
    std::string p = "datagram " + std::to_string(seq) + " ";
    p.resize(64 + seq % 400, (char)('a' + seq % 26));
    return p;
  };

  int sent = 0, received = 0, echoed = 0, arp_replies = 0;
  std::vector<std::string> out_of_order;
  std::deque<std::vector<uint8_t>> replies;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (echoed < kDatagrams && std::chrono::steady_clock::now() < until) {
    // A few datagrams ahead of what came back: the neighbour queue and the TAP queue hold them.
    while (sent < kDatagrams && sent - echoed < (arp_replies ? 32 : 1)) {
      std::string d = payload(sent);
      if (igb_tap::udp_send(s, kNeighbour, kEchoPort, d)) break;
      sent++;
    }
    settle();
    ASSERT_EQ(u.rxsync(), 0);
    for (const auto &f : u.take_frames(false, 0)) {
      if (f.size() >= 42 && get16(f, 12) == 0x0806 && get16(f, 20) == 1 && memcmp(&f[38], kNeighbourBytes, 4) == 0) {
        replies.push_back(arp_reply(f, mac));
        arp_replies++;
      } else if (f.size() >= 42 && get16(f, 12) == 0x0800 && f[23] == 17 &&
                 get16(f, 14 + 4 * (f[14] & 0xF) + 2) == kEchoPort) {
        size_t data = 14 + 4 * (f[14] & 0xF) + 8;
        std::string got(f.begin() + (long)data, f.begin() + (long)data + get16(f, 14 + 4 * (f[14] & 0xF) + 4) - 8);
        if (got != payload(received)) out_of_order.push_back(got.substr(0, 16));
        received++;
        replies.push_back(echo(f));
      }
    }
    while (!replies.empty()) {
      uint32_t n = send(u, {replies.front()});
      if (!n) break;  // the ring is full until the next reclaim
      replies.pop_front();
    }
    ASSERT_EQ(u.txsync(), 0);
    settle();
    std::string got, peer;
    uint16_t peer_port;
    while (igb_tap::udp_recv(s, &got, &peer, &peer_port)) {
      EXPECT_EQ(got, payload(echoed));
      EXPECT_EQ(peer, kNeighbour);
      EXPECT_EQ(peer_port, kEchoPort);
      echoed++;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_GE(arp_replies, 1);
  EXPECT_EQ(received, kDatagrams);
  EXPECT_TRUE(out_of_order.empty()) << out_of_order.size() << " out of order, first " << out_of_order[0];
  EXPECT_EQ(echoed, kDatagrams);
  igb_tap::udp_close(s);
  khost_tap_free(tap);
  u.close();
}

}  // namespace
