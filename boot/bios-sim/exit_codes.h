// Exit codes of a loader-sim run. Service 0 of the monitor gives the loader's own code;
// every other way a run ends has a code of its own, above 199.
#pragma once

namespace bsim {

constexpr int EXIT_LEAVE_REAL = 201;       // monitor service 2
constexpr int EXIT_INPUT_EXHAUSTED = 202;  // key script used up and the idle limit reached
constexpr int EXIT_SEAM_VIOLATION = 203;   // a call or buffer the stand-in does not model
constexpr int EXIT_CONFIG_ERROR = 204;     // bad configuration, keys file or command line

}  // namespace bsim
