// The step trace of devices: ordered step names per device, and the two matchers.
#include <map>
#include <mutex>
#include "linux/khost_trace.h"

namespace {
// Not recursive: the two matchers lock it through khost_trace_get, which hands back a copy, so
// they compare and format with it released.
std::mutex trace_mutex;
std::map<const void *, std::vector<std::string>> traces;

std::string joined(const std::vector<std::string> &v) {
  std::string s;
  for (auto &x : v) s += (s.empty() ? "" : ", ") + x;
  return "[" + s + "]";
}
}  // namespace

void khost_trace(const void *dev, const char *step) {
  std::lock_guard lk(trace_mutex);
  traces[dev].emplace_back(step);
}

std::vector<std::string> khost_trace_get(const void *dev) {
  std::lock_guard lk(trace_mutex);
  // A lookup with find, unlike operator[], leaves no empty entry behind for a device that was
  // never traced.
  auto it = traces.find(dev);
  return it == traces.end() ? std::vector<std::string>{} : it->second;
}

void khost_trace_clear(const void *dev) {
  std::lock_guard lk(trace_mutex);
  if (dev)
    traces.erase(dev);
  else
    traces.clear();
}

std::string khost_trace_expect_sequence(const void *dev, const std::vector<std::string> &steps) {
  std::vector<std::string> t = khost_trace_get(dev);
  if (t == steps) return "";
  // Ends at the first mismatch, or at the shorter length when one list is a prefix of the other:
  // steps a, b against trace a gives 1.
  size_t i = 0;
  while (i < t.size() && i < steps.size() && t[i] == steps[i]) i++;
  return "trace differs at step " + std::to_string(i) + ": expected " + joined(steps) + ", trace " + joined(t);
}

std::string khost_trace_expect_subsequence(const void *dev, const std::vector<std::string> &steps) {
  std::vector<std::string> t = khost_trace_get(dev);
  size_t i = 0;
  // Each trace entry satisfies at most one step, and unrelated entries are skipped: steps a, a
  // match trace a, b, a but not a, b.
  for (const auto &s : t)
    if (i < steps.size() && s == steps[i]) i++;
  if (i == steps.size()) return "";
  return "step \"" + steps[i] + "\" (" + std::to_string(i) + ") not found in order: expected " + joined(steps) +
         " within trace " + joined(t);
}
