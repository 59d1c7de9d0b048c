# ixgbe: the stand-in driver with its hook points and the netmap adapter.
zent_kernel_component(ixgbe
  SOURCES
    ${ZENT_INTEL_HOST}/ixgbe/ixgbe_main.cc
    ${CMAKE_CURRENT_LIST_DIR}/ixgbe_netmap.cc)
target_include_directories(ixgbe PRIVATE ${ZENT_KERNEL_DIR})

zent_kernel_test(ixgbe_netmap_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ixgbe_netmap_test.cc
  PROBES netmap_user
  COMPONENTS netmap intel_common e1000 e1000e igb ixgbe)
