# netmap: the core and the shared region with its object pools.
zent_kernel_component(netmap SOURCES netmap.cc netmap_mem2.cc)

zent_kernel_test(netmap_tests
  SOURCES
    tests/netmap/netmap_core_test.cc
    tests/netmap/netmap_mem_test.cc
  COMPONENTS netmap)
