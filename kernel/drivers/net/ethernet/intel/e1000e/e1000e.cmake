# e1000e: the stand-in driver with its hook points and the netmap adapter.
zent_kernel_component(e1000e
  SOURCES
    ${ZENT_INTEL_HOST}/e1000e/netdev.cc
    ${CMAKE_CURRENT_LIST_DIR}/e1000e_netmap.cc)
target_include_directories(e1000e PRIVATE ${ZENT_KERNEL_DIR})

zent_kernel_test(e1000e_netmap_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/e1000e_netmap_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/e1000e_msix_test.cc
  PROBES netmap_user
  COMPONENTS netmap intel_common e1000 e1000e)
