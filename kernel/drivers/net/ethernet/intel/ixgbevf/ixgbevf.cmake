# ixgbevf: the stand-in driver with its hook points and its build of the ixgbe netmap adapter.
zent_kernel_component(ixgbevf
  SOURCES
    ${ZENT_INTEL_HOST}/ixgbevf/ixgbevf_main.cc
    ${CMAKE_CURRENT_LIST_DIR}/ixgbevf_netmap.cc)
target_include_directories(ixgbevf PRIVATE ${ZENT_KERNEL_DIR})

zent_kernel_test(ixgbevf_netmap_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ixgbevf_netmap_test.cc
  PROBES netmap_user
  COMPONENTS netmap intel_common e1000 e1000e igb ixgbe ixgbevf)
