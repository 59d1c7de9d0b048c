zent_kernel_component(amd_imc SOURCES amd_imc.cc)

# A loadable module that imports the six board exports (the scratch-RAM pair GPL-only); the
# BSD-licensed build is refused the pair.
set(amd_imc_modules ${CMAKE_CURRENT_BINARY_DIR}/modules)
zent_kernel_module(boardmod SOURCES tests/amd_imc/boardmod.cc DIRECTORY ${amd_imc_modules}
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR} DEFINES BOARDMOD_LICENSE="GPL")
zent_kernel_module(boardmod_bsd SOURCES tests/amd_imc/boardmod.cc DIRECTORY ${amd_imc_modules} MODNAME boardmod_bsd
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR} DEFINES BOARDMOD_LICENSE="BSD")

# Only the driver among the components: its start-up's fault injection meets no other.
zent_kernel_test(amd_imc_tests SOURCES tests/amd_imc/amd_imc_test.cc COMPONENTS amd_imc)
add_dependencies(amd_imc_tests boardmod boardmod_bsd)
target_compile_definitions(amd_imc_tests PRIVATE BOARDMOD_DIR="${amd_imc_modules}")

# Power button, bnx2 and AMD IMC start in this order (link order within the device level).
add_test(NAME zent_kernel_board_initcall_order COMMAND zent-kernel --cmdline initcall_debug --steps board)
set_tests_properties(zent_kernel_board_initcall_order PROPERTIES TIMEOUT 60
  PASS_REGULAR_EXPRESSION "calling  tolva_pwr_button_init.*calling  bnx2_init.*calling  amd_imc_init_module")
