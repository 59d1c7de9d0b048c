zent_kernel_component(pwr_button SOURCES pwr_button.cc)

# Only the driver among the components: its start-up's fault injection meets no other.
zent_kernel_test(pwr_button_tests SOURCES tests/pwr_button/pwr_button_test.cc COMPONENTS pwr_button)

add_test(NAME zent_kernel_board_step_on_sm COMMAND zent-kernel --cmdline plat=sm --board appliance-ich9 --steps board)
set_tests_properties(zent_kernel_board_step_on_sm PROPERTIES TIMEOUT 60
  PASS_REGULAR_EXPRESSION "platform_is_sm 1.*status before a press: 0.*irq 16 push_button: handled.*after a press and release: 1.*init: board: ok.*halt: clean")
