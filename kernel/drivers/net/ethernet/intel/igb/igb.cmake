# igb: the stand-in driver with its hook points and the netmap adapter.
zent_kernel_component(igb
  SOURCES
    ${ZENT_INTEL_HOST}/igb/igb_main.cc
    ${CMAKE_CURRENT_LIST_DIR}/igb_netmap.cc)
target_include_directories(igb PRIVATE ${ZENT_KERNEL_DIR})

zent_kernel_test(igb_netmap_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/igb_netmap_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/igb_setup_test.cc
  PROBES netmap_user
  COMPONENTS netmap intel_common e1000 e1000e igb)

# Real packets: the port's wire is a TAP of the host kernel in the test's own network namespace
# (root and /dev/net/tun, else the test fails with the reason).
zent_kernel_test(igb_tap_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/igb_tap_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/igb_tap_host.cc
  PROBES netmap_user
  COMPONENTS netmap intel_common e1000 e1000e igb)
