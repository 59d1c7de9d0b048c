#pragma once
// The step trace: stand-in drivers and models append the steps of their operations to the
// trace of a device (any object pointer names one), and tests compare the order with what
// they expect. No platform kernel has it.
#include <string>
#include <vector>

void khost_trace(const void *dev, const char *step);
std::vector<std::string> khost_trace_get(const void *dev);
void khost_trace_clear(const void *dev);  // nullptr: every device's trace
// "" when the trace is exactly the sequence, or holds it in order with other steps between
// (subsequence); otherwise what differs, with the trace.
std::string khost_trace_expect_sequence(const void *dev, const std::vector<std::string> &steps);
std::string khost_trace_expect_subsequence(const void *dev, const std::vector<std::string> &steps);
