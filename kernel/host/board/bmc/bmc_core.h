#pragma once
// The board's management controller as far as the interface module's OEM commands go
// (network function 0x3A): the bypass relay mask, the mode byte, the shut-down status and
// the bypass watchdog. Plain C++ with a clock interface, shared by the in-process back end
// and the simulator plugin.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bmc {

constexpr uint8_t kNetfn = 0x3A;
constexpr uint8_t kCcOk = 0x00, kCcInvalidCommand = 0xC1, kCcBadLength = 0xC7, kCcOutOfRange = 0xCC;
constexpr uint32_t kTimeoutMs[8] = {6, 25, 100, 400, 1600, 6400, 25600, 102400};

struct Clock {
  virtual uint64_t now_ms() = 0;
  virtual ~Clock() = default;
};

struct State {
  uint8_t mask = 0x00;  // bit set: that pair is not in bypass
  uint8_t mode = 0x00;
  uint8_t status = 0;  // shut-down status: non-zero puts every pair in bypass
  uint8_t wd_index = 0;
  bool wd_enabled = false;
  uint64_t wd_last_reset_ms = 0;
  unsigned expiries = 0;
};

class Core {
 public:
  explicit Core(Clock &clock, uint8_t power_on_mask = 0x00);
  // One command: the answer's data, completion code first.
  std::vector<uint8_t> handle(uint8_t netfn, uint8_t cmd, const uint8_t *data, size_t len);
  // The state after a check of the watchdog.
  State state();
  void set_status(uint8_t status);

 private:
  void check_expiry();
  Clock &clock_;
  State s_;
};

}  // namespace bmc
