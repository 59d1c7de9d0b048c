#pragma once
#include <string>

// The product name and version, as the build was configured.
std::string zent_build_name();
