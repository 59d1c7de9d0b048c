# The envoy socket family, started right after the event queue: the protocol switch,
# queues and command channel (envoy), and the family on the socket layer (envoy_af).
zent_kernel_component(envoy SOURCES envoy.cc envoy_core.cc)
zent_kernel_component(envoy_af SOURCES envoy_af.cc envoy_sk.cc)
