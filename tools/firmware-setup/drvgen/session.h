// The per-process state of the access-driver code, shared by the memory
// manager, the generator and the loader.
#pragma once

#include <string>

#include "platform.h"
#include "profile.h"

namespace fw {

struct FwSession {
  FwSession(Platform& p, ToolProfile pr) : os(p), prof(std::move(pr)) {}

  Platform& os;
  ToolProfile prof;

  std::string drvnode;          // "orvfl", "/dev/orvfl" or "/orvfl"
  int fd = 0;                   // 0: the node was never opened
  void* VirtualAddr = nullptr;  // user mapping of the current driver buffer
  std::string gendir = ".";     // output directory of a driver package
  bool generatedrv = false;     // set while a package is generated
  std::string tempdir;          // build directory of the running generation

  // Prints through the profile: wide text for TAVLNX_64, the hook for QTVLNX.
  void print(const std::string& text) const;
  // A loader message: TAVLNX_64 adds the newline, QTVLNX's texts carry it.
  void message(const std::string& text) const;
};

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace fw
