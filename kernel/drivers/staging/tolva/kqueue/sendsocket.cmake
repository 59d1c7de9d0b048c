# sendsocket, started after the datamover: flows between envoy sockets, the completion
# filter, the statistics sysctls and the hook table of envoy release.
zent_kernel_component(sendsocket SOURCES sendsocket.cc sendsocket_flow.cc sendsocket_work.cc)
zent_kernel_counters(sendsocket SOURCES tests/sendsocket/sendsocket_counters.cc)

# Tests share one fixture (two envoy pairs, a queue, the value word) and the request
# encoder; each program boots its own kernels.
set(SS_TEST_HELPERS tests/sendsocket/sendsocket_abi.cc tests/common/datamover_abi.cc)
foreach(t sendsocket_init sendsocket_flow sendsocket_setup sendsocket_sched sendsocket_stress)
  zent_kernel_test(${t}_test SOURCES tests/sendsocket/${t}_test.cc ${SS_TEST_HELPERS} PROBES kqueue_abi)
endforeach()

# The image's init step `sendsocket`: a flow with a byte limit, run by scripts/run.d.
zent_kernel_initstep(sendsocket SOURCES tests/sendsocket/sendsocket_initstep.cc tests/sendsocket/sendsocket_abi.cc
  PROBES kqueue_abi)
add_test(NAME sendsocket_init_step COMMAND zent-kernel --steps sendsocket)
set_tests_properties(sendsocket_init_step PROPERTIES PASS_REGULAR_EXPRESSION "init: sendsocket: ok.*halt: clean")

# A flow against copying and region pumps (built, not run by make test).
zent_kernel_bench(sendsocket_bench SOURCES bench/sendsocket_bench.cc tests/sendsocket/sendsocket_abi.cc
  tests/common/datamover_abi.cc PROBES kqueue_abi)
