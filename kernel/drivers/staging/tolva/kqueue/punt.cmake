# The punt handler, the subsystem's last component.
zent_kernel_component(punt SOURCES punt.cc punt_net.cc)
# Frames under the punt handler on sk_buff (the model tests bring their own).
zent_kernel_component(punt_skb SOURCES punt_skb.cc)

# Configuration and frames on the envoy model.
zent_kernel_test(punt_tests
  SOURCES
    tests/punt/punt_config_test.cc
    tests/punt/punt_frame_test.cc
  PROBES envoy_probe envoy_model
  COMPONENTS kqueue envoy punt)
