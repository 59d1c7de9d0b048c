// Text of the generated driver: core, wrapper and the two Makefile forms,
// each in a build and a package variant.
#pragma once

#include <string>

#include "profile.h"

namespace fw {

enum class KernelForm { K24, K26 };  // 2.4 Makefile and includes, or kbuild

struct RemapChoice {
  bool pfn = true;       // 2.6 branch: remap_pfn_range, else remap_page_range
  bool fourArg = false;  // pre-2.6 branch: four-argument remap_page_range
};

std::string VeduriruH();
std::string VeduriruC();
std::string OrvwrapH(const ToolProfile& prof);
std::string OrvwrapC(const ToolProfile& prof, KernelForm form, RemapChoice remap);
// package = the Makefile of a driver package, else the build Makefile.
std::string Makefile24(const ToolProfile& prof, bool package, bool redhat);
std::string MakefileKbuild(bool package);

}  // namespace fw
