# The punt handler, the subsystem's last component.
zent_kernel_component(punt SOURCES punt.cc)

# Tests of envoy and punt; kernel-side helpers are compiled apart from the test files.
add_library(envoy_testprobe OBJECT tests/envoy_probe.cc tests/envoy_model.cc envoy_core.cc)
target_link_libraries(envoy_testprobe PUBLIC khost_headers)
set_target_properties(envoy_testprobe PROPERTIES POSITION_INDEPENDENT_CODE ON)
zent_kernel_test(envoy_tests
  SOURCES
    tests/envoy_proto_test.cc
    tests/punt_config_test.cc
    tests/envoy_queue_test.cc
    $<TARGET_OBJECTS:envoy_testprobe>)
