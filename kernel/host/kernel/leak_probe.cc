// Component leak probes, read by the clean-kernel check.
#include <mutex>
#include "kernel/khost_internal.h"
#include "linux/khost.h"

// Collects named probe functions as components register them and hands out copies of the list,
// with both sides under probe_mutex.
static std::mutex probe_mutex;
static std::vector<std::pair<std::string, long (*)(void)>> *probes;

void khost_register_leak_probe(const char *name, long (*fn)(void)) {
  std::lock_guard lk(probe_mutex);
  // Created on first use, so registering works even from a static constructor.
  if (!probes) probes = new std::vector<std::pair<std::string, long (*)(void)>>;
  probes->push_back({name, fn});
}

namespace khost {
std::vector<std::pair<std::string, long (*)(void)>> leak_probes() {
  std::lock_guard lk(probe_mutex);
  return probes ? *probes : std::vector<std::pair<std::string, long (*)(void)>>{};
}
}  // namespace khost
