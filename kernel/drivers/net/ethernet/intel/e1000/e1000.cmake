# e1000: the stand-in driver with its hook points and the netmap adapter.
zent_kernel_component(e1000
  SOURCES
    ${ZENT_INTEL_HOST}/e1000/e1000_main.cc
    ${CMAKE_CURRENT_LIST_DIR}/e1000_netmap.cc)
target_include_directories(e1000 PRIVATE ${ZENT_KERNEL_DIR})

zent_kernel_test(e1000_netmap_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/e1000_netmap_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/e1000_setup_test.cc
  PROBES netmap_user
  COMPONENTS netmap intel_common e1000)
