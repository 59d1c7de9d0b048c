# The datamover and its block allocator.
zent_kernel_component(datamover SOURCES
  alist.cc
  datamover.cc
  cm_map.cc
  cs_backing.cc
  cs_pages.cc
  cs_user.cc
  cs_bycopy.cc
  cs_send_envoy.cc
  cs_recv_envoy.cc
  cs_proto.cc)
zent_kernel_counters(datamover SOURCES tests/datamover/datamover_counters.cc)

# The image's init step `zero-copy`: a region moved between two processes without copying.
zent_kernel_initstep(datamover SOURCES tests/datamover/datamover_initstep.cc tests/common/datamover_abi.cc
  PROBES kqueue_abi)
add_test(NAME datamover_zero_copy COMMAND zent-kernel --steps zero-copy)
set_tests_properties(datamover_zero_copy PROPERTIES PASS_REGULAR_EXPRESSION "init: zero-copy: ok")

zent_kernel_test(alist_test
  SOURCES tests/datamover/alist_test.cc
  COMPONENTS kqueue envoy envoy_af datamover)

zent_kernel_bench(alist_bench SOURCES bench/alist_bench.cc COMPONENTS kqueue envoy envoy_af datamover)

set(DM_TEST_HELPERS tests/datamover/datamover_test_helpers.cc tests/datamover/datamover_region_helpers.cc
    tests/common/datamover_abi.cc)
foreach(t datamover_init datamover_objects datamover_area datamover_concurrency datamover_mapping
          datamover_faults datamover_pages_concurrency datamover_syscall)
  zent_kernel_test(${t}_test
    SOURCES tests/datamover/${t}_test.cc ${DM_TEST_HELPERS}
    COMPONENTS kqueue envoy envoy_af datamover)
endforeach()

foreach(t datamover_transfer datamover_transfer_faults)
  zent_kernel_test(${t}_test
    SOURCES tests/datamover/${t}_test.cc ${DM_TEST_HELPERS}
    PROBES envoy_af_probe kqueue_abi
    COMPONENTS kqueue envoy envoy_af datamover)
endforeach()

zent_kernel_test(datamover_transfer_concurrency_test
  SOURCES tests/datamover/datamover_transfer_concurrency_test.cc ${DM_TEST_HELPERS}
  COMPONENTS kqueue envoy envoy_af datamover)

zent_kernel_test(datamover_sockets_test
  SOURCES tests/datamover/datamover_sockets_test.cc ${DM_TEST_HELPERS}
  PROBES kqueue_abi
  COMPONENTS kqueue envoy envoy_af datamover)

# Regions against protocol-0 messages and memcpy (built, not run by make test).
zent_kernel_bench(datamover_bench SOURCES bench/datamover_bench.cc tests/common/datamover_abi.cc
  COMPONENTS kqueue envoy envoy_af datamover)

# A walk through the datamover for people (scripts/run.d/12-datamover.sh).
add_executable(datamover-demo tests/datamover/datamover_demo.cc ${DM_TEST_HELPERS})
zent_kernel_link(datamover-demo COMPONENTS kqueue envoy envoy_af datamover)
target_include_directories(datamover-demo PRIVATE ${ZENT_KERNEL_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/tests)
