// The envoy protocol switch: registration, lookup with the owner reference, message ids.
#include <gtest/gtest.h>

#include "drivers/staging/tolva/kqueue/envoy_uapi.h"
#include "common/envoy_probe.h"
#include "testing/fixture.h"

using ktest::Proc;

// Fixture for the protocol table, which the probe functions address by slot index. Tests may leave
// slots registered: TearDown unregisters every slot, used or not, so the next test starts with
// none of them taken.
class EnvoyProto : public ProcessTest {
 protected:
  EnvoyProto() : ProcessTest("envoy") {}
  void SetUp() override { ProcessTest::SetUp(); }
  void TearDown() override {
    p.run([] {
      for (int i = 0; i < ENVT_NPROTO; i++) envt_proto_unregister(i);
      return 0L;
    });
    ProcessTest::TearDown();
  }
  long run(const std::function<long()> &fn) { return p.run(fn); }
};

TEST_F(EnvoyProto, RegisterLookupUnregister) {
  EXPECT_EQ(run([] { return envt_proto_register(0, 100); }), 0);
  // Arguments are slot and protocol number. Slot 1 is free, but number 100 already belongs to slot
  // 0, so the number decides.
  EXPECT_EQ(run([] { return envt_proto_register(1, 100); }), -EEXIST);
  EXPECT_EQ(run([] { return envt_proto_register(2, 101); }), 0);
  // The punt handler's number is taken at start-up.
  EXPECT_EQ(run([] { return envt_proto_register(3, ENVOY_PROTO_PUNT); }), -EEXIST);
  EXPECT_TRUE(run([] { return (long)envt_punt_registered(); }));
  EXPECT_TRUE(run([] { return (long)envt_proto_find(100); }));
  EXPECT_TRUE(run([] { return (long)envt_proto_find(101); }));
  EXPECT_FALSE(run([] { return (long)envt_proto_find(102); }));
  // A lookup's reference is given back.
  EXPECT_EQ(run([] { return envt_proto_owner_refs(0); }), 0);
  run([] {
    envt_proto_unregister(0);
    return 0L;
  });
  EXPECT_FALSE(run([] { return (long)envt_proto_find(100); }));
  // Slot 1 was refused above and works now, so a failed registration leaves its slot usable.
  EXPECT_EQ(run([] { return envt_proto_register(1, 100); }), 0);  // the number is free again
}

TEST_F(EnvoyProto, MessageIdsAreDistinctAndNeverZero) {
  // Starting from 0 is harmless because 0 is never a valid id; afterwards each id is compared with
  // the one just before it.
  uint32_t prev = 0;
  for (int i = 0; i < 100; i++) {
    uint32_t id = (uint32_t)run([] { return (long)envt_msgid(); });
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, prev);
    prev = id;
  }
}

TEST_F(EnvoyProto, CommandTableLookup) {
  // A hit returns the command's own number and a miss returns 0. 3 lies in the gap between known
  // commands 2 and 7; 0 and -1 probe below the table.
  struct {
    int cmd, found;
  } cases[] = {{1, 1}, {2, 2}, {7, 7}, {3, 0}, {0, 0}, {-1, 0}};
  for (auto c : cases) EXPECT_EQ(run([&] { return (long)envt_cmd_lookup(c.cmd); }), c.found) << c.cmd;
}
