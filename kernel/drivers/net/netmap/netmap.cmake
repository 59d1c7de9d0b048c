# netmap: the core, the shared region with its object pools, the device and the host rings.
zent_kernel_component(netmap SOURCES netmap.cc netmap_mem2.cc netmap_dev.cc netmap_host.cc netmap_init.cc)

# The user side (request encoder, shared-record readers, a process driving a session) and the
# loopback test adapter, shared with the adapters' tests and the init step.
zent_kernel_probe(netmap_user SOURCES tests/netmap/netmap_user.cc)
zent_kernel_probe(netmap_loop SOURCES tests/netmap/netmap_loop.cc)

zent_kernel_test(netmap_tests
  SOURCES
    tests/netmap/netmap_core_test.cc
    tests/netmap/netmap_mem_test.cc
  COMPONENTS netmap)

zent_kernel_test(netmap_device_tests
  SOURCES
    tests/netmap/netmap_device_test.cc
    tests/netmap/netmap_poll_test.cc
    tests/netmap/netmap_host_test.cc
    tests/netmap/netmap_proc_test.cc
  PROBES netmap_user netmap_loop
  COMPONENTS netmap)
