// Allocation failures for tests: routes the crypto library's allocations through a counter that
// can fail the n-th one.
#pragma once

#include <cstddef>

namespace sceptest::allocfail {

// Installs the hooks; only possible before the library allocates anything (first in main).
bool install();
// Fails the nth allocation from now on (1: the next one), then lets every later one through;
// 0 fails none. Both reset the count.
void arm(unsigned long nth);
// Allocations since the last arm.
unsigned long count();
// Leaves alone the allocations made while the named library function runs (nullptr: none).
void spare(const char* function);
// Whether the armed failure has happened.
bool fired();

}  // namespace sceptest::allocfail
