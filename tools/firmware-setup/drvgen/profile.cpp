/*
 * Sets up the behaviour of each tool and replaces an empty printer with one for standard output,
 * so FwSession::print can call it untested.
 */
#include "profile.h"

#include <fcntl.h>

#include <cstdio>
#include <cwchar>

namespace fw {

ToolProfile TavlnxProfile(std::function<void(const std::wstring&)> wide) {
  ToolProfile p;
  p.tool = Tool::Tavlnx;
  p.wide = wide ? std::move(wide) : [](const std::wstring& s) {
    // Wide output orients stdout to wide characters, so byte output should not be mixed into it.
    std::fputws(s.c_str(), stdout);
    std::fflush(stdout);
  };
  p.memForm = MemForm::Stream;
  p.nodeOpenFlags = O_RDWR;
  p.unalignedWarnings = false;
  p.freeChecksResult = true;
  p.ownNewlines = false;
  p.wrapperComment = true;
  p.wrapPrintk = false;
  p.omitFramePointer = true;
  return p;
}

ToolProfile QtvlnxProfile(std::function<void(const std::string&)> hook) {
  ToolProfile p;
  p.tool = Tool::Qtvlnx;
  p.hook = hook ? std::move(hook) : [](const std::string& s) {
    std::fputs(s.c_str(), stdout);
    std::fflush(stdout);
  };
  p.memForm = MemForm::FdSync;
  // These flags apply to the open after insmod; earlier tries in FLASH_LoadDriver use plain
  // O_RDWR.
  p.nodeOpenFlags = O_RDWR | O_SYNC;
  p.unalignedWarnings = true;
  p.freeChecksResult = false;
  p.ownNewlines = true;
  p.wrapperComment = false;
  p.wrapPrintk = true;
  p.omitFramePointer = false;
  return p;
}

}  // namespace fw
