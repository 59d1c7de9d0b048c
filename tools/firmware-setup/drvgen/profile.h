// Everything that differs between the two tools that share the access-driver
// code: how messages are printed, how /dev/mem and the node are opened, and
// the per-tool details of the generated driver sources.
#pragma once

#include <functional>
#include <string>

#include "platform.h"

namespace fw {

enum class Tool { Tavlnx, Qtvlnx };

struct ToolProfile {
  Tool tool = Tool::Tavlnx;
  // TAVLNX_64 writes all console text as wide text; QTVLNX has a print hook.
  std::function<void(const std::wstring&)> wide;
  std::function<void(const std::string&)> hook;
  MemForm memForm = MemForm::Stream;
  int nodeOpenFlags = 0;           // flags of the final open of the node
  bool unalignedWarnings = false;  // MapPhyMem warns about unaligned requests
  bool freeChecksResult = true;    // FreePhyMem tests the CMD_FREE result
  bool ownNewlines = false;        // loader messages carry their own "\n"
  bool wrapperComment = false;     // comment block at the top of orvwrap.c/.h
  bool wrapPrintk = false;         // orvwrap.h declares wrap_printk
  bool omitFramePointer = true;    // 2.4 CFLAGS carry -fomit-frame-pointer
};

// Default printers write to standard output (wide for TAVLNX_64).
ToolProfile TavlnxProfile(std::function<void(const std::wstring&)> wide = {});
ToolProfile QtvlnxProfile(std::function<void(const std::string&)> hook = {});

}  // namespace fw
