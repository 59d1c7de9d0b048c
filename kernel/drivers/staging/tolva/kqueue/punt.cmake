# The punt handler, the subsystem's last component.
zent_kernel_component(punt SOURCES punt.cc punt_net.cc)
# Frames under the punt handler on sk_buff (the model tests bring their own).
zent_kernel_component(punt_skb SOURCES punt_skb.cc)

# Tests of envoy and punt on the model; kernel-side helpers are compiled apart from the
# test files.
add_library(envoy_testprobe OBJECT tests/envoy_probe.cc tests/envoy_model.cc)
target_link_libraries(envoy_testprobe PUBLIC khost_headers)
set_target_properties(envoy_testprobe PROPERTIES POSITION_INDEPENDENT_CODE ON)
zent_kernel_test(envoy_tests
  SOURCES
    tests/envoy_proto_test.cc
    tests/punt_config_test.cc
    tests/envoy_queue_test.cc
    tests/punt_frame_test.cc
    tests/envoy_pair_test.cc
    tests/envoy_stress_test.cc
    $<TARGET_OBJECTS:envoy_testprobe>
  COMPONENTS kqueue envoy punt)

# The road of one punt frame on the model, for the demonstration (model build: suffix).
add_executable(envoy-road-model tests/envoy_road_model.cc $<TARGET_OBJECTS:envoy_testprobe>)
zent_kernel_link(envoy-road-model COMPONENTS kqueue envoy punt)
target_include_directories(envoy-road-model PRIVATE ${ZENT_KERNEL_DIR})
add_test(NAME envoy_road_model COMMAND envoy-road-model)

# The family and the punt handler through the system calls, on the socket layer.
add_library(envoy_afprobe OBJECT tests/envoy_af_probe.cc tests/envoy_probe.cc)
target_link_libraries(envoy_afprobe PUBLIC khost_headers)
set_target_properties(envoy_afprobe PROPERTIES POSITION_INDEPENDENT_CODE ON)
zent_kernel_test(envoy_af_tests
  SOURCES
    tests/envoy_af_test.cc
    tests/envoy_af_stress_test.cc
    $<TARGET_OBJECTS:envoy_afprobe>)

# Readiness through kevent needs the event queue's socket filters (filt_sock.cc looks
# socket kqfilters up by their operations); built where they are.
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/filt_sock.cc ENVOY_FILT_SOCK)
if(ENVOY_FILT_SOCK MATCHES "kqueue_find_sock_kqfilter")
  zent_kernel_test(envoy_kevent_tests
    SOURCES
      tests/envoy_kevent_test.cc
      tests/kqueue_abi.cc
      $<TARGET_OBJECTS:envoy_afprobe>)
endif()

# The image's init step `road-of-one-event`, where kevent reaches socket filters.
if(ENVOY_FILT_SOCK MATCHES "kqueue_find_sock_kqfilter")
  zent_kernel_component(envoy_initstep SOURCES tests/envoy_initstep.cc tests/envoy_af_probe.cc)
  target_include_directories(envoy_initstep PRIVATE ${ZENT_KERNEL_DIR})
  add_test(NAME envoy_road_of_one_event COMMAND zent-kernel --steps road-of-one-event)
  set_tests_properties(envoy_road_of_one_event PROPERTIES PASS_REGULAR_EXPRESSION "init: road-of-one-event: ok")
endif()
