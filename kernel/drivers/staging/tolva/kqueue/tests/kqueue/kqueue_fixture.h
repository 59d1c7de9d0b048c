#pragma once
// The common fixture of the event queue tests: a booted kernel, the test event source
// registered, one process, and the clean-kernel check at the end.
#include <gtest/gtest.h>

#include "drivers/staging/tolva/kqueue/kqueue_uapi.h"
#include "common/kqueue_abi.h"
#include "kqueue_probe.h"
#include "testing/fixture.h"

class KqTest : public ProcessTest {
 protected:
  KqTest() : ProcessTest("kqtest") {}
  void SetUp() override {
    ProcessTest::SetUp();
    p.run([] {
      kqt_src_register();
      return 0L;
    });
  }
  // Sets the level of test source `ident` from kernel context.
  void level(unsigned ident, long lvl) {
    p.run([=] {
      kqt_src_set(ident, lvl);
      return 0L;
    });
  }
  long live_knotes() {
    return p.run([] { return kqt_live_knotes(); });
  }
};

// Kev builders.
inline kqt::Kev src(uint64_t ident, uint16_t flags, uint64_t udata = 0) {
  kqt::Kev k;
  k.ident = ident;
  k.filter = KQT_FILTER;
  k.flags = flags;
  k.udata = udata;
  return k;
}
