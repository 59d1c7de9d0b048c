// Who built the loader, where and when: the banner's build line. The definitions are
// generated at build time (gen/build_info.cpp) whenever another object of the loader changes.
#pragma once

namespace ldr {

extern const char build_who[];
extern const char build_date[];

}  // namespace ldr
