# ixgbe: the stand-in driver with its hook points and the netmap adapter.
zent_kernel_component(ixgbe
  SOURCES
    ${ZENT_INTEL_HOST}/ixgbe/ixgbe_main.cc
    ${ZENT_INTEL_HOST}/ixgbe/ixgbe_phy.cc
    ${ZENT_INTEL_HOST}/ixgbe/ixgbe_ethtool.cc
    ${CMAKE_CURRENT_LIST_DIR}/ixgbe_netmap.cc)
target_include_directories(ixgbe PRIVATE ${ZENT_KERNEL_DIR})

zent_kernel_test(ixgbe_netmap_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ixgbe_netmap_test.cc
  PROBES netmap_user
  COMPONENTS netmap intel_common e1000 e1000e igb ixgbe)

# The SFP+ module data, the new-SFP notice, the SFP requests and the notice socket's life.
zent_kernel_test(ixgbe_sfp_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/ixgbe_sfp_identify_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/ixgbe_sfp_notice_test.cc
  COMPONENTS netmap intel_common ixgbe)

# The image's init step `sfp`: the maker's module on the ixgbe-sfp board and its notice.
zent_kernel_initstep(sfp SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sfp_initstep.cc)
add_test(NAME zent_kernel_runs_sfp COMMAND zent-kernel --board ixgbe-sfp --steps sfp)
set_tests_properties(zent_kernel_runs_sfp PROPERTIES TIMEOUT 60
  PASS_REGULAR_EXPRESSION "init: sfp: ok.*halt: clean")
add_test(NAME zent_kernel_skips_sfp_elsewhere COMMAND zent-kernel --steps sfp)
set_tests_properties(zent_kernel_skips_sfp_elsewhere PROPERTIES TIMEOUT 60
  PASS_REGULAR_EXPRESSION "skipped.*init: sfp: ok.*halt: clean")
