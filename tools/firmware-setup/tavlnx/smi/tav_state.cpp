/*
 * Holds the layer's shared state in one object built on first use and reset by assignment, and
 * passes allocations through a counter that can make a chosen one fail.
 */
#include "tav_errors.h"
#include "tav_state.h"

#include "alloc_counter.h"

namespace fw::tav {

TavState& Tav() {
  static TavState state;
  return state;
}

void ResetTavState() { Tav() = TavState{}; }

bool IsVerbose() { return Tav().gVerbose; }

FwSession& Session() { return *Tav().session; }

void* TavAlloc(size_t size) {
  if (Allocations().next()) throw MemoryAllocationFailure();
  void* p = std::calloc(1, size == 0 ? 1 : size);
  if (p == nullptr) throw MemoryAllocationFailure();
  return p;
}

}  // namespace fw::tav
