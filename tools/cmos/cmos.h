// access-calderine-CMOS: peeks and pokes CMOS bytes, sets and shows the firmware boot
// order (keeping the CMOS checksum right) and stores and shows a 25-byte result record.
#pragma once

#include <cstdio>

#include "ports/cmos_ports.h"

namespace cmos {

inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 1;
inline constexpr int kExitNoPorts = 255;

// Runs one command line and returns the exit status; nothing here calls exit.
int cmos_run(int argc, char** argv, CmosPorts& ports, std::FILE* out, std::FILE* err);

}  // namespace cmos
