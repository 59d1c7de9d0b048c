// Wires and boards: links between endpoints, a NIC port cabled to a test queue, the pcap
// writer checked with tcpdump, and the nic-lab profile at boot.
#include <gtest/gtest.h>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <unistd.h>
#include "testing/fixture.h"
#include "linux/khost_board.h"
#include "linux/khost_dev.h"
#include "linux/khost_wire.h"
#include "linux/netdevice.h"
#include "net/net_namespace.h"
#include "tests/nic_rig.h"

namespace {
using namespace nicrig;
using ktest::Kernel;
using Frames = std::vector<std::vector<u8>>;

class Wires : public KernelTest {};

TEST_F(Wires, ALinkDeliversBothWaysAndDropsWhatNobodyHolds) {
  khost_link *l = khost_link_create("t");
  // From here on side 0 has a holder and side 1 does not, so the next send has no receiver.
  khost_test_queue *a = khost_test_queue_attach(l, 0);
  khost_link_send(l, 0, frame_of(60, 1));  // side 1 is free: gone
  khost_test_queue *b = khost_test_queue_attach(l, 1);
  khost_test_queue_send(a, frame_of(60, 2));
  khost_test_queue_send(b, frame_of(70, 3));
  // Comparing the whole queue shows that the frame sent while side 1 was free was not kept for the
  // queue that attached later.
  EXPECT_EQ(khost_test_queue_take(b), Frames{frame_of(60, 2)});
  EXPECT_EQ(khost_test_queue_take(a), Frames{frame_of(70, 3)});
  EXPECT_EQ(khost_links(), std::vector<std::string>{"t: test queue <-> test queue"});
  khost_test_queue_free(a);
  khost_test_queue_free(b);
  khost_link_destroy(l);
}

TEST_F(Wires, ACabledPortSendsToThePeerAndReceivesFromIt) {
  khost_link *l = khost_link_create("cable");
  {
    // The inner scope ends the rig's life before khost_link_destroy, so the link is still there
    // while the rig exists.
    Rig rig(KHOST_NIC_IGB);
    khost_nic_attach(rig.nic, l, 0);
    khost_test_queue *peer = khost_test_queue_attach(l, 1);
    rig.tx_up();
    rig.post_tx(0, frame_of(64, 4), TXD_CMD_EOP | TXD_CMD_RS, true);
    // Tail 1 is one past descriptor 0, so this write hands exactly that descriptor to the port.
    // The peer is checked straight after it, while the receive half below runs the devices first.
    rig.w(queue_block(true, 0) + Q_TAIL, 1);
    EXPECT_EQ(khost_test_queue_take(peer), Frames{frame_of(64, 4)});
    rig.rx_up(4);
    khost_test_queue_send(peer, frame_of(90, 5));
    khost_run_devices();
    EXPECT_EQ(rig.rx_len(0, false), 90);
    EXPECT_EQ(memcmp(rig.buf(0), frame_of(90, 5).data(), 90), 0);
    khost_test_queue_free(peer);
  }
  khost_link_destroy(l);
}

// The bytes of each frame as "tcpdump -xx" prints them.
std::vector<std::vector<u8>> tcpdump_frames(const std::string &path, std::string *text) {
  // Standard error is merged into the output, so a tcpdump failure shows up in the text that the
  // assertions print.
  std::string cmd = "tcpdump -r " + path + " -nn -e -xx 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  std::vector<std::vector<u8>> frames;
  if (!p) return frames;
  char line[512];
  while (fgets(line, sizeof(line), p)) {
    *text += line;
    std::string s = line;
    // Hex dump lines start with a tab and an offset. Other lines only matter when they start with
    // a digit, which opens a new frame; a banner line is kept in the text and otherwise skipped.
    if (s.rfind("\t0x", 0) != 0) {
      if (!s.empty() && isdigit((unsigned char)s[0])) frames.emplace_back();  // a frame's timestamp line
      continue;
    }
    // The offset before the colon is dropped. From "0x0000:  0102 0304" the loop reads the words
    // 0102 and 0304 and appends the bytes 01, 02, 03, 04. Hex seen before any timestamp line is
    // ignored, because there is no frame to append to.
    std::istringstream in(s.substr(s.find(':') + 1));
    std::string word;
    while (in >> word && !frames.empty())
      for (size_t i = 0; i + 1 < word.size(); i += 2)
        frames.back().push_back((u8)std::stoul(word.substr(i, 2), nullptr, 16));
  }
  pclose(p);
  return frames;
}

TEST_F(Wires, ThePcapWritersFileDecodesWithTheSameBytes) {
  ASSERT_EQ(system("command -v tcpdump >/dev/null"), 0) << "tcpdump is not installed (scripts/deps.d/board.txt)";
  char path[] = "/tmp/khost-pcap-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed here, since the pcap writer takes a path and not a descriptor.
  close(fd);
  khost_link *l = khost_link_create("tap");
  ASSERT_EQ(khost_link_pcap(l, path), 0);
  khost_test_queue *a = khost_test_queue_attach(l, 0), *b = khost_test_queue_attach(l, 1);
  std::vector<u8> f1 = frame_of(60, 0x10), f2 = frame_of(130, 0x20);
  f1[12] = 0x95, f1[13] = 0x00;  // an ethertype of no protocol tcpdump decodes further
  f2[12] = 0x95, f2[13] = 0x00;
  khost_test_queue_send(a, f1);
  Kernel::advance(1500);
  khost_test_queue_send(b, f2);
  std::string text;
  // The file is read while the link still exists, so both frames must already be in it before the
  // link is torn down.
  EXPECT_EQ(tcpdump_frames(path, &text), (Frames{f1, f2})) << text;
  EXPECT_NE(text.find("ethertype Unknown (0x9500)"), std::string::npos) << text;
  khost_test_queue_free(a);
  khost_test_queue_free(b);
  khost_link_destroy(l);
  unlink(path);
}

class NicLab : public ProcessTest {
 protected:
  ktest::BootConfig boot_config() override {
    ktest::BootConfig cfg = ProcessTest::boot_config();
    cfg.board = "nic-lab";
    return cfg;
  }
};

TEST_F(NicLab, ItsPortsAreOnTheBusInSlotOrderAndTheTestNicStepsAside) {
  std::vector<std::string> seen;
  // pci_get_device drops the reference on the device passed in and takes one on the device it
  // returns. Running the loop until it returns null therefore leaves no reference held; an early
  // break would leak one.
  for (struct pci_dev *d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr); d;
       d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d))
    seen.push_back(pci_name(d));
  // Twelve ports fill slots 1 to 12, and slot 12 prints as 0c in the last name.
  ASSERT_EQ(seen.size(), 12u);
  EXPECT_EQ(seen.front(), "0000:00:01.0");
  EXPECT_EQ(seen.back(), "0000:00:0c.0");
  // The device pointer travels back as a long, so 0 means that no eth0 exists.
  EXPECT_EQ(p.run([] { return (long)__dev_get_by_name(&init_net, "eth0"); }), 0);
  EXPECT_EQ(khost_board_wires().size(), 6u);
  EXPECT_STREQ(khost_nic_family_name(khost_board_port(0)), "e1000");
  EXPECT_STREQ(khost_nic_family_name(khost_board_port(7)), "ixgbe-82598");
}

class NicLabWithTestNic : public NicLab {
  ktest::BootConfig boot_config() override {
    // Starting from NicLab's configuration keeps the nic-lab board, so only the command line
    // differs from the test above.
    ktest::BootConfig cfg = NicLab::boot_config();
    cfg.cmdline = "testnic.count=1";
    return cfg;
  }
};

TEST_F(NicLabWithTestNic, TheCommandLineStillSetsTheTestNicCount) {
  // A count of 1 gives eth0 and nothing more, so eth1 must be missing.
  EXPECT_NE(p.run([] { return (long)__dev_get_by_name(&init_net, "eth0"); }), 0);
  EXPECT_EQ(p.run([] { return (long)__dev_get_by_name(&init_net, "eth1"); }), 0);
}
}  // namespace
