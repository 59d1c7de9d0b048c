// One counter over the ordinary allocations of both firmware tools, so that
// a test can make the Nth one fail. Only model builds and tests arm it.
#pragma once

#include <cstdint>

namespace fw {

struct AllocCounter {
  uint64_t count = 0;   // allocations made so far
  uint64_t failAt = 0;  // the allocation that fails (1 = the first); 0: none

  // Counts one allocation; true when it is the one to fail.
  bool next() { return ++count == failAt; }
  void arm(uint64_t n) {
    count = 0;
    failAt = n;
  }
};

inline AllocCounter& Allocations() {
  static AllocCounter counter;
  return counter;
}

}  // namespace fw
