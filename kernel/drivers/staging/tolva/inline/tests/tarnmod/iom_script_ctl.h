#pragma once
// The test's side of the interface-module script (see iom_script.h).
#include <functional>
#include <vector>
#include "iom_script.h"

namespace iomtest {

struct Call {
  int op;
  int ifindex;
  int arg;
  bool operator==(const Call &) const = default;
};

// An answer: (port, argument, out-argument or null) -> result.
using Answer = std::function<int(int ifindex, int arg, int *out)>;

// The copper module with four bypass ports: 14 to 17 are bypass ports, masters 15 -> 14 and
// 16 -> 17; the relays are out of bypass, every set succeeds, the watchdog reads 1000 ms
// with 500 ms left and a 500 ms reset period. type: 2 Marbo, 0 unknown.
void script_copper4(int type = 2);
void script_detect(int ifindex, int answer);
void script_on(int op, Answer answer);
std::vector<Call> calls();
void clear_calls();
// Whether every operation ran with iil2_ioctl_mutex held, and the most that ran at once.
bool all_under_ioctl_mutex();
int most_at_once();

}  // namespace iomtest
