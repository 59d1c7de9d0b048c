#pragma once
// A sender s and a receiver r (forked from s) on an envoy pair of protocol 0: s keeps sv[0],
// r keeps sv[1]. Base is the datamover fixture to build on (plain or real-time).
#include "common/datamover_abi.h"
#include "drivers/staging/tolva/kqueue/envoy_uapi.h"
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
};
