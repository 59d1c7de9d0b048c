# The event queue: core, filters and kqfs, built into the kernel.
zent_kernel_component(kqueue
  SOURCES
    kqueue.cc
    kevent.cc
    filt_file.cc
    filt_timer.cc
    filt_proc.cc
    filt_sock.cc
    kqfs.cc)
zent_kernel_counters(kqueue SOURCES tests/kqueue/kqueue_counters.cc)

# The system-call encoders, shared with the envoy tests, and the queue's own probe.
zent_kernel_probe(kqueue_abi SOURCES tests/common/kqueue_abi.cc)
zent_kernel_probe(kqueue_probe SOURCES tests/kqueue/kqueue_probe.cc)

# The image's init step `kqueue`.
zent_kernel_initstep(kqueue SOURCES tests/kqueue/kqueue_initstep.cc PROBES kqueue_abi)

zent_kernel_test(kqueue_tests
  SOURCES
    tests/kqueue/kqueue_abi_test.cc
    tests/kqueue/kqueue_core_test.cc
    tests/kqueue/kqueue_init_test.cc
    tests/kqueue/filt_test.cc
    tests/kqueue/filt_sock_test.cc
    tests/kqueue/kqueue_fault_test.cc
    tests/kqueue/kqueue_stress_test.cc
    tests/kqueue/filt_timer_period_test.cc
  PROBES kqueue_probe kqueue_abi)

# Seeded hostile-process sequences over the queue, envoy, UNIX and TCP sockets, judged by the
# clean-kernel check and the lock checker.
zent_kernel_test(kqueue_hostile_tests
  SOURCES tests/kqueue/kqueue_hostile_test.cc
  PROBES envoy_af_probe envoy_probe kqueue_abi
  COMPONENTS kqueue envoy envoy_af punt punt_skb)

# Benchmark of the event queue against host epoll and poll.
zent_kernel_probe(kqueue_benchprobe SOURCES bench/kqueue_bench_probe.cc)
zent_kernel_bench(kqueue_bench SOURCES bench/kqueue_bench.cc PROBES kqueue_benchprobe kqueue_abi)
