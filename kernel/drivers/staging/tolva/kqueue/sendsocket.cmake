# sendsocket, started after the datamover: flows between envoy sockets, the completion
# filter, the statistics sysctls and the hook table of envoy release.
zent_kernel_component(sendsocket SOURCES sendsocket.cc sendsocket_flow.cc sendsocket_work.cc)
zent_kernel_counters(sendsocket SOURCES tests/sendsocket/sendsocket_counters.cc)

zent_kernel_test(sendsocket_init_test
  SOURCES tests/sendsocket/sendsocket_init_test.cc tests/sendsocket/sendsocket_abi.cc
  PROBES kqueue_abi)

zent_kernel_test(sendsocket_flow_test
  SOURCES tests/sendsocket/sendsocket_flow_test.cc tests/sendsocket/sendsocket_abi.cc tests/common/datamover_abi.cc
  PROBES kqueue_abi)

zent_kernel_test(sendsocket_setup_test
  SOURCES tests/sendsocket/sendsocket_setup_test.cc tests/sendsocket/sendsocket_abi.cc tests/common/datamover_abi.cc
  PROBES kqueue_abi)
