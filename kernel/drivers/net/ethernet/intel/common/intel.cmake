# The drivers' shared skeleton (ring records, skb paths, probe steps); the sync template is a
# header here.
zent_kernel_component(intel_common SOURCES ${ZENT_INTEL_HOST}/common/intel_skel.cc ${ZENT_INTEL_HOST}/common/intel_mq.cc)
target_include_directories(intel_common PRIVATE ${ZENT_KERNEL_DIR})

# One netmap session, the sync edge cases and a hostile user, per family on its cabled pair.
zent_kernel_test(intel_netmap_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/intel_road_test.cc
  PROBES netmap_user
  COMPONENTS netmap intel_common e1000 e1000e igb ixgbe ixgbevf)

# Benchmark: per family, netmap against the skb path and a punt socket (every component: the
# punt handler and each family's driver).
zent_kernel_bench(intel_netmap_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../bench/intel_netmap_bench.cc
  PROBES netmap_nicbench netmap_user nic_baseline)

# The interrupt hand-off, the head register's wrap and a remove while bound, per family.
zent_kernel_test(intel_hook_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/intel_hooks_test.cc
  PROBES netmap_user
  COMPONENTS netmap intel_common e1000 e1000e igb)
