// The devices step: the board's PCI functions (slot, ids, model, interrupt mode) and wires.
#include "testing/init_steps.h"
#include "linux/khost_board.h"

namespace {
ktest::InitStepRegistrar devices("devices", [](ktest::Proc &, const auto &say) -> std::string {
  if (khost_board_name().empty()) {
    say("no board: skipped");
    return "";
  }
  say("board " + khost_board_name());
  for (auto &line : khost_board_devices()) say("pci " + line);
  for (auto &line : khost_board_wires()) say("wire " + line);
  return "";
});
}  // namespace
