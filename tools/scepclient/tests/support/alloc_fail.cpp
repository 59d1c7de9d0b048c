/*
 * Counts the crypto library's allocations and makes a chosen one return null, so tests can reach
 * its out-of-memory paths. The installed hooks ask fail_now before they allocate, and arm resets
 * the count and picks the number to fail. The state is plain globals without locking.
 */
#include "alloc_fail.h"

#include <execinfo.h>

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

namespace sceptest::allocfail {
namespace {

unsigned long g_count = 0;
unsigned long g_fail_at = 0;
bool g_fired = false;

const char* g_spared = nullptr;

// Whether a function named g_spared is on the stack.
bool in_spared() {
  if (!g_spared) return false;
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  bool found = false;
  for (int i = 0; names && i < n && !found; ++i) found = std::strstr(names[i], g_spared) != nullptr;
  std::free(names);
  return found;
}

// True when this allocation is the one to fail.
bool fail_now() {
  ++g_count;
  // The stack walk comes last because it is slow, so it runs just for the chosen allocation. If
  // that one is spared, the count has moved past it and nothing fails until the next arm.
  if (g_fail_at == 0 || g_count != g_fail_at || in_spared()) return false;
  g_fired = true;
  return true;
}

void* hook_malloc(size_t n, const char*, int) {
  if (n == 0 || fail_now()) return nullptr;
  return std::malloc(n);
}

void* hook_realloc(void* p, size_t n, const char*, int) {
  if (!p) return hook_malloc(n, nullptr, 0);
  if (n == 0) {
    std::free(p);
    return nullptr;
  }
  // As with a real failed realloc, the old block stays valid and owned by the caller.
  if (fail_now()) return nullptr;
  return std::realloc(p, n);
}

void hook_free(void* p, const char*, int) { std::free(p); }

}  // namespace

void spare(const char* function) { g_spared = function; }

bool install() { return CRYPTO_set_mem_functions(hook_malloc, hook_realloc, hook_free) == 1; }

void arm(unsigned long nth) {
  g_count = 0;
  g_fail_at = nth;
  g_fired = false;
}

unsigned long count() { return g_count; }
bool fired() { return g_fired; }

}  // namespace sceptest::allocfail
