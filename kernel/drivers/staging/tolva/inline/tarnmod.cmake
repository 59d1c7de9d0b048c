# tarnmod.ko in the image's module folder, loaded on demand through the inline ioctl route.
set(tarnmod_sources iil2.cc iil2_ioctl.cc iom_vector.cc iom_pair.cc)
set(tarnmod_marbo_sources iom_lib.cc marbo_bplib.cc bypass_wd.cc ipmi_access_lib.cc)
zent_kernel_module(tarnmod SOURCES ${tarnmod_sources} ${tarnmod_marbo_sources} DIRECTORY ${ZENT_KERNEL_IMAGE_MODULE_DIR}
                   DEFINES MODULE)

# The test build: the same module on the scripted interface-module layer, whose script the
# test's image exports (the probe, with its checksums).
zent_kernel_probe(tarnmod_script SOURCES tests/tarnmod/iom_script.cc)
zent_kernel_symvers(tarnmod_script SOURCES tests/tarnmod/iom_script.cc)
set(tarnmod_scripted_dir ${CMAKE_CURRENT_BINARY_DIR}/scripted_modules)
zent_kernel_module(tarnmod-scripted MODNAME tarnmod SOURCES ${tarnmod_sources} tests/tarnmod/iom_scripted.cc
                   DIRECTORY ${tarnmod_scripted_dir} INCLUDES . tests DEFINES MODULE)

zent_kernel_initstep(inline-config SOURCES tests/tarnmod/inline_initstep.cc)
zent_kernel_initstep(road-of-one-inline-request SOURCES tests/tarnmod/road_initstep.cc)
target_include_directories(road-of-one-inline-request_initstep PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${ZENT_KERNEL_DIR}/host)
add_test(NAME zent_kernel_runs_inline_road
         COMMAND zent-kernel --board appliance-ich9 --cmdline testnic.count=16 --steps road-of-one-inline-request)
set_tests_properties(zent_kernel_runs_inline_road PROPERTIES TIMEOUT 60
  PASS_REGULAR_EXPRESSION "OEM 0x06 \\{ 04 aa \\}.*reply retval 0.*relay mask 0x04.*tarnmod unloaded.*init: road-of-one-inline-request: ok.*halt: clean")
add_test(NAME zent_kernel_runs_inline_config COMMAND zent-kernel --steps inline-config)
set_tests_properties(zent_kernel_runs_inline_config PROPERTIES TIMEOUT 60
  PASS_REGULAR_EXPRESSION "tarnmod: module license 'BSD' taints kernel.*init: inline-config: ok.*halt: clean")

zent_kernel_test(tarnmod_tests
  SOURCES
    tests/tarnmod/tarnmod_rig.cc
    tests/tarnmod/tarnmod_road_test.cc
    tests/tarnmod/tarnmod_commands_test.cc
    tests/tarnmod/tarnmod_ports_test.cc
    tests/tarnmod/tarnmod_concurrency_test.cc
  PROBES tarnmod_script
  COMPONENTS NONE)
add_dependencies(tarnmod_tests tarnmod-scripted)
target_include_directories(tarnmod_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${ZENT_KERNEL_DIR}/host)
target_compile_definitions(tarnmod_tests PRIVATE TARNMOD_SCRIPTED_DIR="${tarnmod_scripted_dir}")

zent_kernel_bench(inline_bench SOURCES bench/inline_bench.cc COMPONENTS NONE)
add_dependencies(inline_bench tarnmod)
target_compile_definitions(inline_bench PRIVATE TARNMOD_MODULE_DIR="${ZENT_KERNEL_IMAGE_MODULE_DIR}")

zent_kernel_test(tarnmod_marbo_tests
  SOURCES
    tests/tarnmod/tarnmod_rig.cc
    tests/tarnmod/marbo_rig.cc
    tests/tarnmod/marbo_oem_table.cc
    tests/tarnmod/marbo_ports_test.cc
    tests/tarnmod/marbo_oem_test.cc
    tests/tarnmod/marbo_wd_test.cc
    tests/tarnmod/marbo_teardown_test.cc
  PROBES tarnmod_script
  COMPONENTS NONE)
add_dependencies(tarnmod_marbo_tests tarnmod tarnmod-scripted)
target_include_directories(tarnmod_marbo_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${ZENT_KERNEL_DIR}/host)
target_compile_definitions(tarnmod_marbo_tests PRIVATE TARNMOD_SCRIPTED_DIR="${tarnmod_scripted_dir}"
                           TARNMOD_MODULE_DIR="${ZENT_KERNEL_IMAGE_MODULE_DIR}")

# The module against the IPMI simulator's BMC (real time): ipmi_sim with the BMC model as its
# plugin, ipmitool out of band. A missing peer fails the tests with the reason.
zent_kernel_test(tarnmod_sim_tests
  SOURCES
    tests/tarnmod/tarnmod_rig.cc
    tests/tarnmod/marbo_rig.cc
    tests/tarnmod/marbo_oem_table.cc
    tests/tarnmod/ipmi_sim.cc
    tests/tarnmod/ipmi_sim_rig.cc
    tests/tarnmod/marbo_sim_test.cc
  PROBES tarnmod_script
  COMPONENTS NONE
  LABELS ipmi-sim)
add_dependencies(tarnmod_sim_tests tarnmod tarnmod-scripted)
target_include_directories(tarnmod_sim_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${ZENT_KERNEL_DIR}/host)
set(bmc_sim_plugin "")
if(TARGET bmc_ipmi_sim_plugin)
  add_dependencies(tarnmod_sim_tests bmc_ipmi_sim_plugin)
  set(bmc_sim_plugin $<TARGET_FILE:bmc_ipmi_sim_plugin>)
endif()
target_compile_definitions(tarnmod_sim_tests PRIVATE TARNMOD_SCRIPTED_DIR="${tarnmod_scripted_dir}"
                           TARNMOD_MODULE_DIR="${ZENT_KERNEL_IMAGE_MODULE_DIR}" BMC_SIM_PLUGIN="${bmc_sim_plugin}")

# The commands that reach the BMC, on the in-process model and on ipmi_sim over TCP.
zent_kernel_bench(inline_bmc_bench SOURCES bench/inline_bmc_bench.cc tests/tarnmod/ipmi_sim.cc COMPONENTS NONE)
add_dependencies(inline_bmc_bench tarnmod)
target_include_directories(inline_bmc_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${ZENT_KERNEL_DIR}/host)
target_compile_definitions(inline_bmc_bench PRIVATE TARNMOD_MODULE_DIR="${ZENT_KERNEL_IMAGE_MODULE_DIR}"
                           BMC_SIM_PLUGIN="${bmc_sim_plugin}")
if(TARGET bmc_ipmi_sim_plugin)
  add_dependencies(inline_bmc_bench bmc_ipmi_sim_plugin)
endif()
