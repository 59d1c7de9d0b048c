// ethtool string sets through SIOCETHTOOL, the MII requests' capability, the kernel's
// character classes and the records' layouts.
#include <gtest/gtest.h>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>
#include "net/tests/net_test_util.h"
#include "testing/abi.h"
#include "linux/ctype.h"
#include "linux/ethtool.h"
#include "linux/mii.h"
#include "linux/netdevice.h"
#include "net/net_namespace.h"

namespace {
using namespace nettest;

// Two statistics strings; no other set.
int test_sset_count(struct net_device *, int sset) { return sset == ETH_SS_STATS ? 2 : -EOPNOTSUPP; }
// Each string gets a slot of ETH_GSTRING_LEN bytes, so the second starts at the slot boundary and
// not after the first one's terminator. Two slots are written, which has to agree with the 2 that
// test_sset_count reports.
void test_strings(struct net_device *, u32, u8 *data) {
  strcpy((char *)data, "rx_frames");
  strcpy((char *)data + ETH_GSTRING_LEN, "tx_frames");
}
// SetUp stores the address of this table in the device, so it needs static storage that outlives
// every test.
const struct ethtool_ops test_ethtool_ops = {.get_strings = test_strings, .get_sset_count = test_sset_count};

// Only eth0 is given the test operations; eth1 stays without, so a test can compare a driver's
// answer with what the core answers alone.
class Ethtool : public SockProcTest {
 protected:
  Ethtool() : SockProcTest("ethtool") {}
  void SetUp() override {
    SockProcTest::SetUp();
    fd = (int)s->socket(AF_INET, SOCK_DGRAM);
    // The device is changed inside p.run, in the kernel context of the test process.
    // dev_get_by_name takes a reference, which dev_put must give back, since a device with
    // references left can't finish unregistering.
    p.run([] {
      struct net_device *d = dev_get_by_name(&init_net, "eth0");
      d->ethtool_ops = &test_ethtool_ops;
      dev_put(d);
      return 0L;
    });
  }
  // The socket is closed before the base teardown, which ends with the clean-kernel check.
  void TearDown() override {
    p.close(fd);
    SockProcTest::TearDown();
  }
  // SIOCETHTOOL on dev with the request; the request as it came back.
  long ethtool(const char *dev, std::vector<uint8_t> *req) {
    // The call goes through two levels of user memory: the ifreq holds the device name and the
    // address of the request, and the request lies in a buffer of its own. Both must be in the
    // process before the ioctl.
    uint64_t data = p.alloc(req->size());
    p.write_mem(data, req->data(), req->size());
    auto ifr = ktest::encode_ifreq_data(dev, data);
    uint64_t u = p.alloc(ifr.size());
    p.write_mem(u, ifr.data(), ifr.size());
    long r = p.ioctl(fd, SIOCETHTOOL, u);
    // The request is copied back whatever the result, so req is overwritten after a failed call
    // too.
    p.read_mem(data, req->data(), req->size());
    return r;
  }
  int fd = -1;
};

TEST_F(Ethtool, SetInfoGivesTheCountsOfTheSetsTheDeviceHas) {
  p.drop_caps();  // a query needs no capability
  // Three sets are asked for with room for three counts, but test_sset_count refuses
  // ETH_SS_SFP_INFO. Its bit drops out of the returned mask and the counts close up: 2 at offset
  // 16 for the statistics, then 15 at offset 20 for the features, with no gap between them.
  auto req =
      ktest::encode_ethtool_sset_info((1u << ETH_SS_STATS) | (1u << ETH_SS_SFP_INFO) | (1u << ETH_SS_FEATURES), 3);
  ASSERT_EQ(ethtool("eth0", &req), 0);
  ktest::RecordReader r(req);
  EXPECT_EQ(r.u64(8), (1u << ETH_SS_STATS) | (1u << ETH_SS_FEATURES));
  EXPECT_EQ(r.u32(16), 2u);
  EXPECT_EQ(r.u32(20), 15u);  // the core's feature names
  req = ktest::encode_ethtool_sset_info(1u << ETH_SS_FEATURES, 1);
  ASSERT_EQ(ethtool("eth1", &req), 0);  // no ethtool operations: the core still answers
  EXPECT_EQ(ktest::RecordReader(req).u32(16), 15u);
}

TEST_F(Ethtool, StringsComeFromTheDriverOrTheCore) {
  auto req = ktest::encode_ethtool_gstrings(ETH_SS_STATS, 2);
  ASSERT_EQ(ethtool("eth0", &req), 0);
  EXPECT_EQ(ktest::RecordReader(req).u32(8), 2u);
  // The strings follow a 12-byte head in slots of 32 bytes, so the second begins at 12 + 32 = 44.
  EXPECT_STREQ((const char *)req.data() + 12, "rx_frames");
  EXPECT_STREQ((const char *)req.data() + 12 + 32, "tx_frames");
  req = ktest::encode_ethtool_gstrings(ETH_SS_FEATURES, 15);
  ASSERT_EQ(ethtool("eth1", &req), 0);
  EXPECT_STREQ((const char *)req.data() + 12, "tx-scatter-gather");
  // Here the driver's count callback refuses the set; in the next case eth1 has no callback to
  // ask. Both end in the same error.
  req = ktest::encode_ethtool_gstrings(ETH_SS_SFP_INFO, 1);
  EXPECT_EQ(ethtool("eth0", &req), -EOPNOTSUPP);
  req = ktest::encode_ethtool_gstrings(ETH_SS_STATS, 1);
  EXPECT_EQ(ethtool("eth1", &req), -EOPNOTSUPP);
  req = ktest::RecordWriter(8).u32(0, 0x1).data();  // another command
  EXPECT_EQ(ethtool("eth0", &req), -EOPNOTSUPP);
  // The same unsupported command on a device that doesn't exist gives -ENODEV, so the missing
  // device is reported ahead of the command.
  EXPECT_EQ(ethtool("eth9", &req), -ENODEV);
  // The ifreq itself is mapped and only the address inside it is bad, so the fault comes from
  // reaching the request and not from reading the ifreq.
  auto ifr = ktest::encode_ifreq_data("eth0", 0x10);  // an unmapped request
  uint64_t u = p.alloc(ifr.size());
  p.write_mem(u, ifr.data(), ifr.size());
  EXPECT_EQ(p.ioctl(fd, SIOCETHTOOL, u), -EFAULT);
}

TEST_F(Ethtool, MiiRequestsNeedNetAdminAndGoToTheDevice) {
  auto ifr = ktest::encode_ifreq_mii("eth0", 0, 1);
  uint64_t u = p.alloc(ifr.size());
  p.write_mem(u, ifr.data(), ifr.size());
  // With the capability the requests get as far as the device and fail there. The same three give
  // -EPERM once it is dropped, reads included, so the check comes before the device is asked.
  for (unsigned cmd : {SIOCGMIIPHY, SIOCGMIIREG, SIOCSMIIREG})
    EXPECT_EQ(p.ioctl(fd, cmd, u), -EOPNOTSUPP) << cmd;  // the test NIC has none
  p.drop_caps();
  for (unsigned cmd : {SIOCGMIIPHY, SIOCGMIIREG, SIOCSMIIREG}) EXPECT_EQ(p.ioctl(fd, cmd, u), -EPERM) << cmd;
}

TEST(KernelCtype, Latin1LettersArePrintableAndC1ControlsAreNot) {
  // The values sit on the edges of the ranges: 0x7f and 0x80 to 0x9f don't print, while 0xa0, the
  // first value after them, does.
  struct {
    unsigned char c;
    bool print;
  } cases[] = {{' ', true},   {'A', true},   {'~', true},   {0x7f, false}, {0x00, false}, {'\t', false},
               {0x80, false}, {0x85, false}, {0x9f, false}, {0xa0, true},  {0xe9, true},  {0xff, true}};
  for (auto &k : cases) EXPECT_EQ(isprint(k.c), k.print) << (int)k.c;
  // 0xc9 and 0xe9 are the two cases of one Latin-1 letter, 0x20 apart. 0xd7 is the multiplication
  // sign, which lies among the letters but counts as punctuation.
  EXPECT_TRUE(isupper(0xc9));
  EXPECT_TRUE(islower(0xe9));
  EXPECT_TRUE(ispunct(0xd7));
  EXPECT_TRUE(isxdigit('f') && !isxdigit('g'));
  EXPECT_TRUE(isspace(0xa0) && isspace('\n'));
}

TEST(EthtoolRecords, Layout) {
  std::string why;
  // check_layout is given the expected offsets and sizes first and those of the compiled structure
  // second; on a mismatch the text in why is printed.
  EXPECT_TRUE(ktest::check_layout(
      "ifreq", sizeof(struct ifreq), {{"ifr_name", 0, 16}, {"ifr_data", 16, 8}},
      {{"ifr_name", offsetof(ifreq, ifr_name), 16}, {"ifr_data", offsetof(ifreq, ifr_ifru.ifru_data), 8}}, &why))
      << why;
  EXPECT_EQ(sizeof(struct ifreq), ktest::kIfreqSize);
  EXPECT_TRUE(ktest::check_layout("mii_ioctl_data", sizeof(struct mii_ioctl_data),
                                  {{"phy_id", 0, 2}, {"reg_num", 2, 2}, {"val_in", 4, 2}, {"val_out", 6, 2}},
                                  {{"phy_id", offsetof(mii_ioctl_data, phy_id), 2},
                                   {"reg_num", offsetof(mii_ioctl_data, reg_num), 2},
                                   {"val_in", offsetof(mii_ioctl_data, val_in), 2},
                                   {"val_out", offsetof(mii_ioctl_data, val_out), 2}},
                                  &why))
      << why;
  EXPECT_TRUE(ktest::check_layout("ethtool_sset_info", sizeof(struct ethtool_sset_info),
                                  {{"cmd", 0, 4}, {"reserved", 4, 4}, {"sset_mask", 8, 8}},
                                  {{"cmd", offsetof(ethtool_sset_info, cmd), 4},
                                   {"reserved", offsetof(ethtool_sset_info, reserved), 4},
                                   {"sset_mask", offsetof(ethtool_sset_info, sset_mask), 8}},
                                  &why))
      << why;
  EXPECT_TRUE(ktest::check_layout("ethtool_gstrings", sizeof(struct ethtool_gstrings),
                                  {{"cmd", 0, 4}, {"string_set", 4, 4}, {"len", 8, 4}},
                                  {{"cmd", offsetof(ethtool_gstrings, cmd), 4},
                                   {"string_set", offsetof(ethtool_gstrings, string_set), 4},
                                   {"len", offsetof(ethtool_gstrings, len), 4}},
                                  &why))
      << why;
  // The variable part must start right where the fixed head ends: 4 + 4 + 8 = 16 bytes for the set
  // info and 4 + 4 + 4 = 12 for the strings. The tests above read their results at these offsets.
  EXPECT_EQ(offsetof(ethtool_sset_info, data), ktest::kSsetInfoSize);
  EXPECT_EQ(offsetof(ethtool_gstrings, data), ktest::kGstringsSize);
}
}  // namespace
