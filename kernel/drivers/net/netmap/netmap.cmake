# netmap: the core, the shared region with its object pools, the device and the host rings.
zent_kernel_component(netmap SOURCES netmap.cc netmap_mem2.cc netmap_dev.cc netmap_host.cc netmap_init.cc)

# The user side (request encoder, shared-record readers, a process driving a session) and the
# loopback test adapter, shared with the adapters' tests and the init step.
zent_kernel_probe(netmap_user SOURCES tests/netmap/netmap_user.cc)
zent_kernel_probe(netmap_loop SOURCES tests/netmap/netmap_loop.cc)

# The image's init step `netmap`.
zent_kernel_initstep(netmap SOURCES tests/netmap/netmap_initstep.cc PROBES netmap_user)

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
    tests/netmap/netmap_road_test.cc
  PROBES netmap_user netmap_loop
  COMPONENTS netmap)

# The hostile process (a fixed seed and round count here) and the real-time races.
zent_kernel_test(netmap_stress_tests
  SOURCES
    tests/netmap/netmap_hostile_test.cc
    tests/netmap/netmap_concurrency_test.cc
  PROBES netmap_user netmap_loop
  COMPONENTS netmap)

# Benchmark: rates through the loopback adapter's ring and the host ring against UDP sockets.
zent_kernel_probe(netmap_benchprobe SOURCES bench/netmap_bench_probe.cc)
zent_kernel_bench(netmap_bench SOURCES bench/netmap_bench.cc PROBES netmap_benchprobe netmap_user netmap_loop)

# The host rings with the punt handler and its sockets.
zent_kernel_test(netmap_punt_tests
  SOURCES tests/netmap/netmap_punt_test.cc
  PROBES netmap_user netmap_loop envoy_af_probe envoy_probe
  COMPONENTS kqueue envoy envoy_af punt punt_skb netmap)

# The NIC drivers' netmap benchmarks (the drivers' bench programs link it): netmap, the skb
# path and a punt socket per family on nic-lab, beside the engine-only baseline.
zent_kernel_probe(netmap_nicbench SOURCES bench/nic_netmap_bench.cc)
