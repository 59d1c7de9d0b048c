/*
 * Converts text between wchar_t strings, 8-bit strings and UTF-16 memory. The UTF-16 helpers all
 * go through Unit and PutUnit, which copy two bytes at a time, so the address may be odd.
 * Formatted console text runs from WideVPrintf to WideOut, which picks fputws or PutMultibyte by
 * the stream's orientation. ConvertToWide, SharedWideString and freewidestr share one slot in the
 * state behind Tav(), so a pointer to the shared text is good only until the next conversion or
 * release.
 */
#include "widestr.h"

#include <algorithm>
#include <cstdarg>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "tav_state.h"

namespace fw::tav {

namespace {

uint16_t Unit(const void* utf16, size_t i) {
  uint16_t u;
  std::memcpy(&u, static_cast<const uint8_t*>(utf16) + 2 * i, 2);
  return u;
}

void PutUnit(void* utf16, size_t i, wchar_t c) {
  auto u = static_cast<uint16_t>(c);
  std::memcpy(static_cast<uint8_t*>(utf16) + 2 * i, &u, 2);
}

// Converts in two passes: the first call only counts bytes, the second fills a string of exactly
// that size. The count leaves out the terminator, which std::string supplies.
std::string Multibyte(const wchar_t* w) {
  std::mbstate_t st{};
  const wchar_t* src = w;
  size_t n = std::wcsrtombs(nullptr, &src, 0, &st);
  if (n == static_cast<size_t>(-1)) {
    // Not representable in the locale: keep the low byte of each character.
    std::string out;
    for (; *w != 0; ++w) out.push_back(static_cast<char>(*w));
    return out;
  }
  std::string out(n, '\0');
  src = w;
  st = {};
  std::wcsrtombs(out.data(), &src, n, &st);
  return out;
}

}  // namespace

std::wstring ConvertToWide(const char* text) {
  std::wstring w;
  // Going through unsigned char keeps bytes above 0x7F positive: 0xE9 becomes 0x000000E9, not
  // 0xFFFFFFE9.
  for (const char* p = text; *p != 0; ++p) w.push_back(static_cast<unsigned char>(*p));
  Tav().wideSlot = w;
  return w;
}

const wchar_t* SharedWideString() { return Tav().wideSlot.c_str(); }

// Swapping with an empty temporary gives the buffer back; clear() would keep its capacity.
void freewidestr() { std::wstring().swap(Tav().wideSlot); }

std::string Narrow(const std::wstring& w) {
  std::string out;
  for (wchar_t c : w) out.push_back(static_cast<char>(c));
  return out;
}

void PutMultibyte(FILE* file, const std::wstring& text) {
  std::string bytes;
  std::mbstate_t st{};
  char buf[MB_LEN_MAX];
  for (wchar_t c : text) {
    size_t n = std::wcrtomb(buf, c, &st);
    if (n == static_cast<size_t>(-1)) {
      // The shift state is unspecified after a failed conversion, so the next character starts
      // from a fresh one.
      st = std::mbstate_t{};
      bytes.push_back('?');
    } else {
      bytes.append(buf, n);
    }
  }
  std::fwrite(bytes.data(), 1, bytes.size(), file);
}

void WideOut(FILE* stream, const std::wstring& text) {
  if (std::fwide(stream, 0) < 0) {
    PutMultibyte(stream, text);
  } else {
    std::fputws(text.c_str(), stream);
  }
  std::fflush(stream);
}

void WideVPrintf(FILE* stream, const wchar_t* format, va_list ap) {
  std::wstring text(256, L'\0');
  for (;;) {
    // Formatting consumes the argument list, so each attempt works on its own copy.
    va_list copy;
    va_copy(copy, ap);
    int n = std::vswprintf(text.data(), text.size(), format, copy);
    va_end(copy);
    if (n >= 0) {
      text.resize(static_cast<size_t>(n));
      break;
    }
    // vswprintf reports a short buffer like an encoding error: grow, up to a bound.
    if (text.size() >= (size_t{1} << 20)) return;
    // The buffer grows from 256 in steps of four and reaches the bound of 1,048,576 after six
    // steps; if that attempt fails too, nothing is printed.
    text.resize(text.size() * 4);
  }
  WideOut(stream, text);
}

FILE* _tfopen(const wchar_t* name, const wchar_t* mode) {
  return std::fopen(Multibyte(name).c_str(), Multibyte(mode).c_str());
}

wchar_t* wcstok(wchar_t* text, const wchar_t* delimiters) {
  // The state is dropped on return, but text itself is changed: a null overwrites the delimiter
  // after the token.
  wchar_t* state = nullptr;
  return std::wcstok(text, delimiters, &state);
}

void _Nmemcpy(void* utf16, const wchar_t* wide, size_t bytes) {
  // The size is in UTF-16 bytes, so 8 bytes copy four characters, and an odd last byte is ignored.
  for (size_t i = 0; i < bytes / 2; ++i) PutUnit(utf16, i, wide[i]);
}

void _Wmemcpy(wchar_t* wide, const void* utf16, size_t bytes) {
  for (size_t i = 0; i < bytes / 2; ++i) wide[i] = Unit(utf16, i);
}

void _Nwstrcpy(wchar_t* wide, const void* utf16) {
  size_t i = 0;
  for (; Unit(utf16, i) != 0; ++i) wide[i] = Unit(utf16, i);
  wide[i] = 0;
}

void _Wnstrcpy(void* utf16, const wchar_t* wide) {
  size_t i = 0;
  for (; wide[i] != 0; ++i) PutUnit(utf16, i, wide[i]);
  PutUnit(utf16, i, 0);
}

int wnstrcmp(const wchar_t* wide, const void* utf16) {
  for (size_t i = 0;; ++i) {
    auto a = static_cast<int64_t>(wide[i]);
    auto b = static_cast<int64_t>(Unit(utf16, i));
    // The 64-bit difference cannot overflow; clamping makes it fit an int without changing its
    // sign.
    if (a != b) return static_cast<int>(std::clamp<int64_t>(a - b, INT32_MIN, INT32_MAX));
    if (a == 0) return 0;
  }
}

size_t _Wstrlen(const void* utf16) {
  size_t n = 0;
  while (Unit(utf16, n) != 0) ++n;
  return n;
}

}  // namespace fw::tav
