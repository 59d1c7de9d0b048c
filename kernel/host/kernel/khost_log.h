#pragma once
// The log ring as the harness reads it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace khost {
struct log_record {
  uint64_t seq;
  uint64_t ts_ns;
  int level;
  std::string text;
};
std::vector<log_record> log_snapshot();
// The console: where lines below console_loglevel go (default: standard output).
void set_console(std::function<void(const std::string &)> sink);
std::string console_line(const log_record &r);
}  // namespace khost
