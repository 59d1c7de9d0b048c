# The envoy socket family, started right after the event queue.
zent_kernel_component(envoy SOURCES envoy.cc envoy_core.cc)
