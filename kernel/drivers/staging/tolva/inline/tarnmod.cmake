# tarnmod.ko in the image's module folder, loaded on demand through the inline ioctl route.
set(tarnmod_sources iil2.cc iil2_ioctl.cc iom_vector.cc)
zent_kernel_module(tarnmod SOURCES ${tarnmod_sources} iom_lib.cc DIRECTORY ${ZENT_KERNEL_IMAGE_MODULE_DIR}
                   DEFINES MODULE)

# The test build: the same module on the scripted interface-module layer, whose script the
# test's image exports (the probe, with its checksums).
zent_kernel_probe(tarnmod_script SOURCES tests/tarnmod/iom_script.cc)
zent_kernel_symvers(tarnmod_script SOURCES tests/tarnmod/iom_script.cc)
set(tarnmod_scripted_dir ${CMAKE_CURRENT_BINARY_DIR}/scripted_modules)
zent_kernel_module(tarnmod-scripted MODNAME tarnmod SOURCES ${tarnmod_sources} tests/tarnmod/iom_scripted.cc
                   DIRECTORY ${tarnmod_scripted_dir} INCLUDES . tests DEFINES MODULE)

zent_kernel_initstep(inline-config SOURCES tests/tarnmod/inline_initstep.cc)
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
