#pragma once
// The IPMI simulator (openipmi's ipmi_sim) with the BMC model plugin, as the board's BMC:
// free loopback ports for its LAN channel, its VM serial port and its console, fresh files
// and state directory, started and stopped by its pid. ipmitool reads the BMC out of band
// (lanplus); the console sets and shows the model's state.
#include <sys/types.h>
#include <cstdint>
#include <string>
#include <vector>
#include "board/bmc/bmc_core.h"

namespace tarnmodtest {

class IpmiSim {
 public:
  // Why the simulator cannot run here ("" when it can): a missing tool or plugin.
  static std::string missing();
  IpmiSim();  // starts it and waits (bounded) until the serial port takes a client
  ~IpmiSim();
  bool running() const { return pid_ > 0; }
  const std::string &error() const { return error_; }
  unsigned short serial_port() const { return serial_; }
  // ipmitool -I lanplus ... raw 0x3a cmd data: its exit status, the answer's data bytes.
  int raw(uint8_t cmd, const std::vector<uint8_t> &data, std::vector<uint8_t> *answer, std::string *out = nullptr);
  // A console command's output.
  std::string console(const std::string &command);
  // The model's state as "bmc_state" prints it; false (with the text) when it did not.
  bool state(bmc::State *s, std::string *text);

 private:
  std::string dir_, error_, password_;
  unsigned short lan_ = 0, serial_ = 0, console_ = 0;
  pid_t pid_ = -1;
  int console_fd_ = -1;
};

}  // namespace tarnmodtest
