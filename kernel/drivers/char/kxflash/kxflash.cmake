# The ICH9 SPI back end sets up before the device that uses it.
zent_kernel_component(kxflash SOURCES ich9_spi.cc kxflash.cc)

zent_kernel_initstep(kxflash SOURCES tests/kxflash/kxflash_initstep.cc)

zent_kernel_test(kxflash_tests
  SOURCES
    tests/kxflash/kxflash_device_test.cc
    tests/kxflash/kxflash_spi_test.cc
    tests/kxflash/kxflash_setup_test.cc
    tests/kxflash/kxflash_wait_test.cc
    tests/kxflash/kxflash_rig.cc)

# The image on the ICH9 board: the back end keeps its PCI reference for the kernel's life, and
# the halt is still clean.
add_test(NAME zent_kernel_kxflash_on_ich9 COMMAND zent-kernel --board appliance-ich9 --steps kxflash)
set_tests_properties(zent_kernel_kxflash_on_ich9 PROPERTIES TIMEOUT 120
  PASS_REGULAR_EXPRESSION "init: kxflash: cycles: 1024.*written and read back: same.*init: kxflash: ok.*halt: clean")

zent_kernel_bench(kxflash_bench SOURCES bench/kxflash_bench.cc)
