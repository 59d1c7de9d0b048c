zent_kernel_component(iptable_acl_out SOURCES iptable_acl_out.cc)

zent_kernel_test(iptable_acl_out_tests
  SOURCES tests/iptable_acl_out/iptable_acl_out_test.cc
  PROBES acl_rig
  COMPONENTS iptable_acl_out)
