# bnx2: the driver (the stand-in's, with its netmap hooks) and its netmap adapter, one
# component: the hooks call the netmap core.
set(BNX2_DRIVER_DIR ${ZENT_KERNEL_DIR}/host/drivers/net/ethernet/broadcom)
zent_kernel_component(bnx2 SOURCES ${BNX2_DRIVER_DIR}/bnx2.cc bnx2_netmap.cc)
target_include_directories(bnx2 PRIVATE ${BNX2_DRIVER_DIR} ${ZENT_KERNEL_DIR})

# The NIC pair of a test: a booted nic-lab board, the driver's records and a netmap session.
zent_kernel_probe(bnx2_rig SOURCES tests/bnx2/bnx2_fixture.cc)
target_include_directories(bnx2_rig PRIVATE ${BNX2_DRIVER_DIR} ${ZENT_KERNEL_DIR}/host)

zent_kernel_test(bnx2_tests
  SOURCES
    tests/bnx2/bnx2_driver_test.cc
    tests/bnx2/bnx2_netmap_test.cc
    tests/bnx2/bnx2_remove_test.cc
  PROBES bnx2_rig netmap_user
  COMPONENTS netmap bnx2)
target_include_directories(bnx2_tests PRIVATE ${BNX2_DRIVER_DIR} ${ZENT_KERNEL_DIR}/host)

# The image's init step `bnx2`: the road of one netmap session on the board's bnx2 pair.
zent_kernel_initstep(bnx2 SOURCES tests/bnx2/bnx2_initstep.cc PROBES netmap_user)
target_include_directories(bnx2_initstep PRIVATE ${BNX2_DRIVER_DIR} ${ZENT_KERNEL_DIR}/host)

# Benchmark: netmap against the skb path and a punt socket on the bnx2 model.
zent_kernel_bench(bnx2_netmap_bench SOURCES bench/bnx2_netmap_bench.cc PROBES netmap_nicbench netmap_user nic_baseline)
