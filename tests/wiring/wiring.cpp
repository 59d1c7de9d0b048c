/*
 * Supplies the build name as one fixed string, returned by value.
 */
#include "wiring.h"

std::string zent_build_name() { return "Zent platform 0.1"; }
