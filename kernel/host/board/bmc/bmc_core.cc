// The OEM commands and the watchdog. The watchdog is checked at every command and state
// read: enabled and past its last reset by its time-out, it clears every relay bit (every
// pair in bypass), which stays so until the host sets the mask; it then counts from the
// moment it fired.
#include "board/bmc/bmc_core.h"

namespace bmc {

Core::Core(Clock &clock, uint8_t power_on_mask) : clock_(clock) {
  s_.mask = power_on_mask;
  s_.wd_last_reset_ms = clock_.now_ms();
}

void Core::check_expiry() {
  if (!s_.wd_enabled) return;
  uint64_t due = s_.wd_last_reset_ms + kTimeoutMs[s_.wd_index];
  if (clock_.now_ms() < due) return;
  s_.mask = 0;
  s_.expiries++;
  s_.wd_last_reset_ms = due;
}

State Core::state() {
  check_expiry();
  return s_;
}

void Core::set_status(uint8_t status) { s_.status = status; }

std::vector<uint8_t> Core::handle(uint8_t netfn, uint8_t cmd, const uint8_t *d, size_t len) {
  if (netfn != kNetfn) return {kCcInvalidCommand};
  check_expiry();
  auto want = [&](size_t n) { return len == n; };
  switch (cmd) {
    case 0x03:  // reset the watchdog
      if (!want(0)) return {kCcBadLength};
      s_.wd_last_reset_ms = clock_.now_ms();
      return {kCcOk};
    case 0x04:  // get the watchdog
      if (!want(0)) return {kCcBadLength};
      return {kCcOk, 0, s_.wd_index, (uint8_t)s_.wd_enabled};
    case 0x05:  // set the watchdog: index, index, enabled
      if (!want(3)) return {kCcBadLength};
      if (d[0] > 7 || d[1] != d[0] || d[2] > 1) return {kCcOutOfRange};
      s_.wd_index = d[0];
      if (d[2] && !s_.wd_enabled) s_.wd_last_reset_ms = clock_.now_ms();
      s_.wd_enabled = d[2] != 0;
      return {kCcOk};
    case 0x06:  // set the relay mask: mask, mode
      if (!want(2)) return {kCcBadLength};
      s_.mask = d[0];
      s_.mode = d[1];
      return {kCcOk};
    case 0x08:  // get the relay mask
      if (!want(0)) return {kCcBadLength};
      return {kCcOk, s_.mask};
    case 0x13:  // get the shut-down status
      if (!want(0)) return {kCcBadLength};
      return {kCcOk, s_.status};
    default:
      return {kCcInvalidCommand};
  }
}

}  // namespace bmc
