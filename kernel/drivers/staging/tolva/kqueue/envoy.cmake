# The envoy socket family, started right after the event queue: the protocol switch,
# queues and command channel (envoy), and the family on the socket layer (envoy_af).
zent_kernel_component(envoy SOURCES envoy.cc envoy_core.cc)
zent_kernel_component(envoy_af SOURCES envoy_af.cc envoy_sk.cc)

# Probes shared with the punt tests: the protocol switch (envoy_probe) and model socks that
# stand for the socket layer (envoy_model); the family on the socket layer (envoy_af_probe).
zent_kernel_probe(envoy_probe SOURCES tests/common/envoy_probe.cc)
zent_kernel_probe(envoy_model SOURCES tests/common/envoy_model.cc)
zent_kernel_probe(envoy_af_probe SOURCES tests/envoy/envoy_af_probe.cc)

# The image's init step `road-of-one-event`, where kevent reaches socket filters.
zent_kernel_initstep(envoy SOURCES tests/envoy/envoy_initstep.cc PROBES kqueue_abi envoy_af_probe)
add_test(NAME envoy_road_of_one_event COMMAND zent-kernel --steps road-of-one-event)
set_tests_properties(envoy_road_of_one_event PROPERTIES PASS_REGULAR_EXPRESSION "init: road-of-one-event: ok")

# Envoy on model socks.
zent_kernel_test(envoy_tests
  SOURCES
    tests/envoy/envoy_proto_test.cc
    tests/envoy/envoy_queue_test.cc
    tests/envoy/envoy_pair_test.cc
    tests/envoy/envoy_stress_test.cc
  PROBES envoy_probe envoy_model
  COMPONENTS kqueue envoy punt)

# The road of one punt frame on the model (model build: suffix).
add_executable(envoy-road-model tests/envoy/envoy_road_model.cc $<TARGET_OBJECTS:envoy_probe>
               $<TARGET_OBJECTS:envoy_model>)
zent_kernel_link(envoy-road-model COMPONENTS kqueue envoy punt)
target_include_directories(envoy-road-model PRIVATE ${ZENT_KERNEL_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/tests)
add_test(NAME envoy_road_model COMMAND envoy-road-model)

# The family and the punt handler through the system calls, on the socket layer.
zent_kernel_test(envoy_af_tests
  SOURCES
    tests/envoy/envoy_af_test.cc
    tests/envoy/envoy_af_stress_test.cc
  PROBES envoy_af_probe envoy_probe
  COMPONENTS kqueue envoy envoy_af punt punt_skb)

# Readiness through kevent, with the event queue's socket filters.
zent_kernel_test(envoy_kevent_tests
  SOURCES tests/envoy/envoy_kevent_test.cc
  PROBES envoy_af_probe envoy_probe kqueue_abi
  COMPONENTS kqueue envoy envoy_af punt punt_skb)
