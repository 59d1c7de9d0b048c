# The ICH9 SPI back end sets up before the device that uses it.
zent_kernel_component(kxflash SOURCES ich9_spi.cc kxflash.cc)

zent_kernel_initstep(kxflash SOURCES tests/kxflash/kxflash_initstep.cc)

zent_kernel_test(kxflash_tests
  SOURCES
    tests/kxflash/kxflash_device_test.cc
    tests/kxflash/kxflash_spi_test.cc
    tests/kxflash/kxflash_rig.cc)
