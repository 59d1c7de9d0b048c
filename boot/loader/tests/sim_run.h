// Runs loader-sim as a child process with a host timeout and collects what it left.
#pragma once

#include <string>
#include <vector>

namespace ldrtest {

struct sim_result {
    int exit_code = -1;  // -1: killed by the timeout or a signal
    std::string transcript, serial, report, trace, stderr_text;
    std::string report_value(const std::string &key) const;
};

// extra_args go to loader-sim after the output options (e.g. --dump).
sim_result run_sim(const std::string &config, const std::string &keys, int timeout_s = 60,
                   const std::vector<std::string> &extra_args = {});

// True when every pattern (ECMAScript regex, matched against whole lines) matches a
// line, in order; other lines may come between. Sets *why on failure.
bool lines_in_order(const std::string &text, const std::vector<std::string> &patterns, std::string *why);

}  // namespace ldrtest
