zent_kernel_component(iptable_acl_in SOURCES iptable_acl_in.cc)

# The tables' shared test rig: a NIC with an address, packets in and out, probe hooks.
zent_kernel_probe(acl_rig SOURCES tests/common/acl_rig.cc)

zent_kernel_test(iptable_acl_in_tests
  SOURCES tests/iptable_acl_in/iptable_acl_in_test.cc
  PROBES acl_rig
  COMPONENTS iptable_acl_in)
