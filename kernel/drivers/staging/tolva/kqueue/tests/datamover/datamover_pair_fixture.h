#pragma once
// A sender s and a receiver r (forked from s) on an envoy pair of protocol 0: s keeps sv[0],
// r keeps sv[1], with helpers over regions. Base is the datamover fixture to build on (plain or
// real-time).
#include <vector>

#include "common/datamover_abi.h"
#include "drivers/staging/tolva/kqueue/envoy_uapi.h"
#include "datamover_region_helpers.h"
#include "envoy/envoy_af_probe.h"
#include "testing/harness.h"

template <class Base>
class EnvoyPairFixture : public Base {
 protected:
  ktest::Proc s, r;
  int sv[2] = {-1, -1};
  void SetUp() override {
    Base::SetUp();
    s = ktest::Proc::spawn("sender");
    ASSERT_EQ(dmt::envoy_pair(s, ENVOY_PROTO_CONTAINER, sv), 0);
    r = s.fork();
    ASSERT_EQ(s.close(sv[1]), 0);
    ASSERT_EQ(r.close(sv[0]), 0);
  }
  void TearDown() override {
    for (ktest::Proc *p : {&s, &r})
      if (!p->exited()) p->exit(0);
    s = ktest::Proc();
    r = ktest::Proc();
    Base::TearDown();
  }
  // A region of s holding data at its start.
  dmt::Region region_with(ktest::Proc &p, const std::vector<uint8_t> &data, int capacity = 0) {
    dmt::Result a = dmt::cs_alloc(p, capacity ? capacity : (int)data.size(), 1);
    EXPECT_EQ(a.ret, 1);
    if (a.ret != 1) return {};
    EXPECT_TRUE(p.write_mem(a.regions[0].addr, data.data(), data.size()));
    dmt::Region d = a.regions[0];
    d.length = (uint32_t)data.size();
    return d;
  }
  std::vector<uint8_t> read_regions(ktest::Proc &p, const std::vector<dmt::Region> &v) {
    std::vector<uint8_t> out;
    for (const dmt::Region &d : v) {
      std::vector<uint8_t> b = dmt::get_data(p, d.addr + d.offset, d.length);
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  }
  std::vector<int> ids(const std::vector<dmt::Region> &v) {
    std::vector<int> out;
    for (const dmt::Region &d : v) out.push_back(d.id);
    return out;
  }
  long frame(ktest::Proc &p, uint64_t addr) {
    return p.run([&] { return dm_user_frame(addr); });
  }
  long charged(ktest::Proc &p, int fd) {
    return p.run([&] { return envaf_charged(fd); });
  }
};
