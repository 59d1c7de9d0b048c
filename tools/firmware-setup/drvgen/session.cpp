/*
 * Sends text to the printer that the profile's tool selects and builds printf-style strings.
 */
#include "session.h"

#include <cstdarg>
#include <cstdio>

namespace fw {

void FwSession::print(const std::string& text) const {
  if (prof.tool == Tool::Tavlnx) {
    std::wstring w;
    w.reserve(text.size());
    // Through unsigned char, byte 0xE9 stays 0xE9 instead of turning negative.
    for (unsigned char c : text) w.push_back(static_cast<wchar_t>(c));
    prof.wide(w);
  } else {
    prof.hook(text);
  }
}

void FwSession::message(const std::string& text) const { print(text + "\n"); }

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The measuring pass uses up ap, so the writing pass needs a copy.
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  va_end(ap2);
  return out;
}

}  // namespace fw
